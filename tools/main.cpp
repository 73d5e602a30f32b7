/*
 * Starts the library only for command lines that use it, before the tool runs.
 */
#include "library_start.h"
#include "qelva_tool.h"

int main(int argc, char **argv) {
    if (qelva::tool::usesLibrary(argc, argv))
        qelva::tool::startLibrary();
    return qelva::tool::runQelvaTool(argc, argv, stdout, stderr);
}
