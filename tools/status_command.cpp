/*
 * Answers the status command with a usage error, whatever its arguments.
 */
#include "commands.h"
int runStatusCommand(const Tool &tool, int, char **) { return usageError(tool, "not yet"); }
