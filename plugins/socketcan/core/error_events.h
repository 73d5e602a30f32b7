// The kernel's error frames (linux/can/error.h) as the library's controller
// events, and back. One error frame may carry several classes at once; each
// becomes its own event, the errors first, then the state it led to.
//
// EVENT_CAN_ERROR payload:  byte 0 the error's source (ErrorSource), byte 1
//   the error capture byte (type, ERROR_DIRECTION_RX, segment), bytes 2 and 3
//   the receive and transmit error counters (the last the kernel reported),
//   byte 4 the source's detail (protocol: the kernel's type bits; arbitration
//   lost: the bit position; transceiver: the kernel's transceiver code).
// EVENT_CONTROLLER_STATE payload: byte 1 the CONTROLLER_STATE_ code, byte 3
//   1 for a receive overflow of the controller, byte 5 1 for a transmit
//   overflow, byte 4 the kernel's controller detail bits, byte 6 1 when the
//   controller was restarted.
#pragma once

#include "bus_frame.h"

#include <cstddef>
#include <linux/can/error.h>

namespace qsocketcan {

enum ErrorSource : uint8_t {
    SOURCE_PROTOCOL = 0,
    SOURCE_ARBITRATION_LOST = 1,
    SOURCE_NO_ACK = 2,
    SOURCE_TRANSCEIVER = 3,
    SOURCE_TX_TIMEOUT = 4,
};

// What the plug-in knows of the controller between error frames.
struct ControllerView {
    uint8_t state = CONTROLLER_STATE_OK;
    uint8_t rxErrors = 0;
    uint8_t txErrors = 0;
};

constexpr size_t MAX_EVENTS_PER_ERROR_FRAME = 6;

// The events of one error frame (can_id with CAN_ERR_FLAG), at timeUs;
// updates the view. Gives the number of events written to out.
size_t eventsOfErrorFrame(const can_frame &frame, uint64_t timeUs, ControllerView &view,
                          BusFrame (&out)[MAX_EVENTS_PER_ERROR_FRAME]);

// The error frame that carries an event record's meaning; false for an
// event without one (bit rate, bus load, user events).
bool errorFrameOfEvent(uint32_t id, const uint8_t (&payload)[8], can_frame &frame);

} // namespace qsocketcan
