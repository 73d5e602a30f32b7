#include "qelva_tool.h"

int main(int argc, char **argv) {
    return runQelvaTool(argc, argv, stdout, stderr);
}
