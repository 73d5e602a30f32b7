#include "qelva_tool.h"

int main(int argc, char **argv) {
    return qelva::tool::runQelvaTool(argc, argv, stdout, stderr);
}
