// The tool's commands; each takes the arguments after its name.
#pragma once

#include "arguments.h"

int runErrorCommand(const Tool &tool, int argc, char **argv);
int runEventCommand(const Tool &tool, int argc, char **argv);
int runFrameCommand(const Tool &tool, int argc, char **argv);
