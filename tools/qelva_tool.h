// The qelva command-line tool: diagnostic texts and frame pictures from the
// library's formatting functions. main() only forwards to runQelvaTool, so
// that tests run the tool in-process.
#pragma once

#include <cstdio>

namespace qelva::tool {

int runQelvaTool(int argc, char **argv, FILE *out, FILE *err);

// Whether the command line asks for the version line (--version, -V).
bool asksForVersion(int argc, char **argv);

// Whether this command line may call the library: every command does; the
// program's own answers (--version, --help, a usage error) do not.
bool usesLibrary(int argc, char **argv);

} // namespace qelva::tool
