// The SocketCAN error frame that stands for a controller event in a capture
// file: the error flag and the error classes in the identifier word, the
// details in the eight data bytes, as a Linux CAN driver reports the same
// condition. Bit-rate, bus-load and user events have none.
#pragma once

#include "can_frame.h"

// Fills `errorFrame` (errorFrame set, the identifier word raw) and returns
// true when the event has an error frame.
bool errorFrameOfEvent(const CanFrame &event, CanFrame &errorFrame);
