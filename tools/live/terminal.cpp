/*
 * Settles the colour default: the environment can refuse colour before the terminal is asked.
 */
#include "terminal.h"

#include <cstdlib>
#include <cstring>

namespace qelva::tool {

bool colourByDefault(FILE *stream) {
    const char *noColour = std::getenv("NO_COLOR");
    // A NO_COLOR that is set but empty does not count as a refusal.
    if (noColour != nullptr && noColour[0] != '\0')
        return false;
    const char *term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0)
        return false;
    return isColourTerminal(stream);
}

} // namespace qelva::tool
