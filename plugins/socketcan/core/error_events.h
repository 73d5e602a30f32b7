// The kernel's error frames (linux/can/error.h) as the library's controller
// events, and back, as docs/error-frames.md defines them for every qelva
// reader and writer (logs, captures, this plug-in, the bridge):
//
//   EVENT_CAN_ERROR        byte 1 the error capture byte, byte 2 the receive
//                          and byte 3 the transmit error counter
//   EVENT_CONTROLLER_STATE byte 1 the CONTROLLER_STATE_ code, byte 2 DMA
//                          stalls, byte 3 controller and byte 5 FIFO overruns
//
// One error frame gives at most two events: the CAN error first, then the
// controller state it led to.
#pragma once

#include "bus_frame.h"

#include <cstddef>
#include <linux/can/error.h>

namespace qelva::socketcan {

// What the plug-in knows of the controller between error frames.
struct ControllerView {
    uint8_t state = CONTROLLER_STATE_OK;
    uint8_t rxErrors = 0;
    uint8_t txErrors = 0;
};

constexpr size_t MAX_EVENTS_PER_ERROR_FRAME = 2;
constexpr uint8_t CONTROLLER_STATE_UNKNOWN = 0xFF;

// The events of one error frame (can_id with CAN_ERR_FLAG), at timeUs;
// updates the view. Gives the number of events written to out.
size_t eventsOfErrorFrame(const can_frame &frame, uint64_t timeUs, ControllerView &view,
                          BusFrame (&out)[MAX_EVENTS_PER_ERROR_FRAME]);

// The error frame that carries an event record's meaning; false for an
// event without one (bit rate, bus load, other and user events).
bool errorFrameOfEvent(uint32_t id, const uint8_t (&payload)[8], can_frame &frame);

} // namespace qelva::socketcan
