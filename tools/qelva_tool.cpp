/*
 * Turns a command line into one call of a command's run function, or into the program's own
 * answer: help, the version line or a usage error. runQelvaTool looks at the first argument, finds
 * it in COMMANDS and hands on what follows. The same table feeds the help listing, so a command
 * added there is both listed and found. Output goes to the two streams the caller passes in, which
 * reach the commands inside a Tool. asksForVersion and usesLibrary judge a command line without
 * running it.
 */
#include "qelva_tool.h"

#include "arguments.h"
#include "commands.h"
#include "gateway.h"
#include "qelva.h"
#include "version_text.h"

#include <cstring>
#include <iterator>

namespace qelva::tool {

namespace {

struct Command {
    const char *name;
    const char *summary;
    // argc and argv hold only what follows the command's name: argv[0] is already the first
    // argument, not a program name.
    int (*run)(const Tool &tool, int argc, char **argv);
};

// The commands, in the order --help lists them; a new command is one line.
const Command COMMANDS[] = {
    {"dump", "show or log the frames of nets", runDumpCommand},
    {"send", "send frames", runSendCommand},
    {"gen", "generate frames", runGenCommand},
    {"replay", "play a log back onto nets", runReplayCommand},
    {"busload", "bus load of nets, each second", runBusloadCommand},
    {"status", "versions, bit rate, queues and controller state of a net", runStatusCommand},
    {"inject", "controller states and error frames on a virtual net", runInjectCommand},
    {"bridge", "forward between a net and a SocketCAN interface", runBridgeCommand},
    {"link", "set or show a virtual net's standing bit rate and mode", runLinkCommand},
    {"error", "name and description of result codes", runErrorCommand},
    {"event", "text of controller events, with the bus load", runEventCommand},
    {"frame", "picture of a frame as it goes on the bus", runFrameCommand},
    {"gateway", "serve local nets to socketcand clients", runGatewayCommand},
};

void printHelp(FILE *out) {
    std::fputs("usage: qelva COMMAND [options] ARGUMENTS...\n"
               "       qelva --version\n\n"
               "Live nets and diagnostic texts of the QELVA CAN library.\n"
               "A net is given as qelvaN or N (0 to 255).\n\ncommands:\n",
               out);
    for (const Command &command : COMMANDS)
        std::fprintf(out, "  %-8s %s\n", command.name, command.summary);
    std::fputs("\n'qelva COMMAND --help' describes each command; 'man qelva' all of them.\n", out);
}

// Every start runs the dispatch below (hot: placed beside the program's entry
// code, so that a start touches fewer pages of code).
[[gnu::hot]] void printVersion(FILE *out) {
    std::fputs(VERSION_TEXT.text, out);
}

[[gnu::hot]] const Command *findCommand(const char *name) {
    for (const Command &command : COMMANDS)
        if (std::strcmp(command.name, name) == 0)
            return &command;
    return nullptr;
}

// Gives the command a Tool that carries its name, which usageError puts before its messages.
[[gnu::hot]] int runCommand(const Command &command, FILE *out, FILE *err, int argc, char **argv) {
    Tool tool{out, err, command.name};
    int status = command.run(tool, argc, argv);
    // Flushed before the status goes back, so that a caller who reads `out` next finds the output
    // complete.
    std::fflush(out);
    return status;
}

} // namespace

[[gnu::hot]] bool asksForVersion(int argc, char **argv) {
    return argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0);
}

[[gnu::hot]] bool usesLibrary(int argc, char **argv) {
    if (argc < 2)
        return false;
    // "help NAME" counts too, because it ends in NAME's own run function, called with --help.
    return findCommand(argv[1]) != nullptr || (argc >= 3 && std::strcmp(argv[1], "help") == 0);
}

[[gnu::hot]] int runQelvaTool(int argc, char **argv, FILE *out, FILE *err) {
    // No command is known yet: with nullptr here, messages begin with "qelva: " alone.
    Tool tool{out, err, nullptr};
    if (argc < 2)
        return usageError(tool, "no command given (see --help)");
    const char *name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
        printHelp(out);
        return 0;
    }
    if (asksForVersion(argc, argv)) {
        printVersion(out);
        return 0;
    }
    if (std::strcmp(name, "help") == 0) {
        if (argc < 3) {
            printHelp(out);
            return 0;
        }
        const Command *command = findCommand(argv[2]);
        if (command == nullptr)
            return usageError(tool, "unknown command '%s' (see --help)", argv[2]);
        // argv elements are writable char pointers, so a string literal won't do. "help send"
        // becomes "send --help": one argument, then the closing nullptr.
        char help[] = "--help";
        char *helpArgv[] = {help, nullptr};
        return runCommand(*command, out, err, 1, helpArgv);
    }
    // For "qelva send X Y" argc is 4, so the command gets 2 arguments, starting at X.
    if (const Command *command = findCommand(name))
        return runCommand(*command, out, err, argc - 2, argv + 2);
    if (name[0] == '-')
        return usageError(tool, "unknown option '%s' (see --help)", name);
    return usageError(tool, "unknown command '%s' (see --help)", name);
}

} // namespace qelva::tool
