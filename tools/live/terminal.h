// What the stream a command writes to shows on.
#pragma once

#include <cstdio>

namespace qelva::tool {

// Whether a stream shows on a terminal that understands colour sequences.
bool isColourTerminal(FILE *stream);

// The terminal's width in columns, or 0 when the stream is not a terminal.
int terminalColumns(FILE *stream);

// Whether a stream is a terminal at all (progress lines, bars).
bool isTerminal(FILE *stream);

// Makes the terminal of a stream take control sequences (ESC[K and the
// like; a Windows console is switched to virtual-terminal mode); false when
// it cannot, so the caller writes plain text only.
bool enableControlSequences(FILE *stream);

// Colour unless the user asked for none: a colour terminal, NO_COLOR unset
// and TERM other than "dumb".
bool colourByDefault(FILE *stream);

} // namespace qelva::tool
