// The texts of the offline commands: a frame in the one grammar of the tool
// (can_frame.h: cansend's, exactly), classic frames only, as a record;
// events take any identifier of up to 8 hex digits, and their length byte
// is the number of data bytes given: 40000001#0200004020A10700.
#pragma once

#include "qelva.h"

namespace qelva::tool {

enum class IdentifierForm { FRAME, EVENT };

// Fills frame from text; returns nullptr or the reason the text is refused.
const char *parseFrameText(const char *text, IdentifierForm form, FrameRecord &frame);

} // namespace qelva::tool
