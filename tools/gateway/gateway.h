// `qelva gateway`: serves local nets to socketcand clients over TCP as buses
// named qelvaN, in every mode of the protocol. Runs until interrupted.
#pragma once

#include "gateway_options.h"

#include <cstdio>

namespace qelva::gateway {

// Where the server writes and how it learns that it should stop.
struct Console {
    FILE *out;
    FILE *err;
    bool (*stopRequested)();
};

// Serves until console.stopRequested(); returns the exit status.
int serve(const Options &options, const Console &console);

} // namespace qelva::gateway

namespace qelva::tool {

struct Tool;

// The verb (argv holds the arguments after its name).
int runGatewayCommand(const Tool &tool, int argc, char **argv);
// Its arguments: -1 when the gateway should run, else the exit status (0
// after --help, 2 after a usage error, printed to tool.err).
int parseGatewayArguments(const Tool &tool, int argc, char **argv,
                          qelva::gateway::Options &options);

} // namespace qelva::tool
