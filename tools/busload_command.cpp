#include "commands.h"
int runBusloadCommand(const Tool &tool, int, char **) { return usageError(tool, "not yet"); }
