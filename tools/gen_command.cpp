/*
 * Answers with a usage error whatever the arguments are.
 */
#include "commands.h"
int runGenCommand(const Tool &tool, int, char **) { return usageError(tool, "not yet"); }
