#include "qelva_tool.h"

#include "arguments.h"
#include "commands.h"
#include "gateway.h"

#include <cstring>
#include <iterator>

namespace {

struct Command {
    const char *name;
    const char *summary;
    int (*run)(const Tool &tool, int argc, char **argv);
};

// The commands, in the order --help lists them.
const Command COMMANDS[] = {
    {"error", "name and description of result codes", runErrorCommand},
    {"event", "text of controller events, with the bus load", runEventCommand},
    {"frame", "picture of a frame as it goes on the bus", runFrameCommand},
    {"gateway", "serve local nets to socketcand clients",
     [](const Tool &, int c, char **v) { return runGateway(c, v); }},
};

void printHelp(FILE *out) {
    std::fputs("usage: qelva COMMAND [options] ARGUMENTS...\n\n"
               "Diagnostic texts and frame pictures of the QELVA CAN library.\n\ncommands:\n",
               out);
    for (const Command &command : COMMANDS)
        std::fprintf(out, "  %-8s %s\n", command.name, command.summary);
    std::fputs("\n'qelva COMMAND --help' describes each command.\n", out);
}

} // namespace

int runQelvaTool(int argc, char **argv, FILE *out, FILE *err) {
    Tool tool{out, err, nullptr};
    if (argc < 2)
        return usageError(tool, "no command given (see --help)");
    const char *name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
        printHelp(out);
        return 0;
    }
    for (const Command &command : COMMANDS) {
        if (std::strcmp(command.name, name) == 0) {
            tool.command = command.name;
            int status = command.run(tool, argc - 2, argv + 2);
            std::fflush(out);
            return status;
        }
    }
    return usageError(tool, "unknown command '%s' (see --help)", name);
}
