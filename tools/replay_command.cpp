#include "commands.h"
int runReplayCommand(const Tool &tool, int, char **) { return usageError(tool, "not yet"); }
