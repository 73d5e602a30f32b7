// The tool's commands; each takes the arguments after its name.
#pragma once

#include "arguments.h"

namespace qelva::tool {

// Gives the commands one common signature, so that a caller can treat them alike: Tool carries the
// output streams, and the result is an exit status, for instance 2 after bad usage and 1 after a
// run that failed in bridge, busload or dump.
int runErrorCommand(const Tool &tool, int argc, char **argv);
int runEventCommand(const Tool &tool, int argc, char **argv);
int runFrameCommand(const Tool &tool, int argc, char **argv);
int runDumpCommand(const Tool &tool, int argc, char **argv);
int runSendCommand(const Tool &tool, int argc, char **argv);
int runGenCommand(const Tool &tool, int argc, char **argv);
int runReplayCommand(const Tool &tool, int argc, char **argv);
int runBusloadCommand(const Tool &tool, int argc, char **argv);
int runStatusCommand(const Tool &tool, int argc, char **argv);
int runInjectCommand(const Tool &tool, int argc, char **argv);
int runBridgeCommand(const Tool &tool, int argc, char **argv);
int runLinkCommand(const Tool &tool, int argc, char **argv);

} // namespace qelva::tool
