// The qelva command-line tool: diagnostic texts and frame pictures from the
// library's formatting functions. main() only forwards to runQelvaTool, so
// that tests run the tool in-process.
#pragma once

#include <cstdio>

namespace qelva::tool {

int runQelvaTool(int argc, char **argv, FILE *out, FILE *err);

} // namespace qelva::tool
