#include "library_start.h"
#include "qelva_tool.h"

int main(int argc, char **argv) {
    if (usesLibrary(argc, argv))
        startLibrary();
    return runQelvaTool(argc, argv, stdout, stderr);
}
