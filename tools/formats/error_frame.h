// Controller events as SocketCAN error frames, and back.
//
// A log (candump's format) has no place for a qelva event record, so the two
// events that mean a controller's error state travel as the error frames the
// Linux kernel sends for the same happening: CAN_ERR_FLAG (0x20000000) and
// the error class bits in the identifier, the details in the eight data
// bytes, as linux/can/error.h defines them. candump -e, log2asc, python-can
// and Wireshark then read them as error frames, and the tool reads them back
// as the events they were. The table is docs/error-frames.md; this file is
// its one implementation (kept free of the tool's types so that it can move
// into a shared kit).
//
// Only EVENT_CONTROLLER_STATE and EVENT_CAN_ERROR have an error frame; the
// bit-rate, bus-load and other events have none (errorFrameOfEvent returns
// false) and stay out of logs.
#pragma once

#include "qelva.h"

#include <cstddef>
#include <cstdint>

namespace qelva::tool {

// linux/can/error.h, the values the mapping uses (the kernel's ABI).
constexpr uint32_t CAN_ERROR_FLAG = 0x20000000u;   // CAN_ERR_FLAG
constexpr uint32_t CAN_ERROR_MASK = 0x1FFFFFFFu;   // CAN_ERR_MASK
constexpr uint32_t CAN_ERROR_TX_TIMEOUT = 0x001u;  // CAN_ERR_TX_TIMEOUT
constexpr uint32_t CAN_ERROR_LOST_ARB = 0x002u;    // CAN_ERR_LOSTARB, data[0]
constexpr uint32_t CAN_ERROR_CONTROLLER = 0x004u;  // CAN_ERR_CRTL, data[1]
constexpr uint32_t CAN_ERROR_PROTOCOL = 0x008u;    // CAN_ERR_PROT, data[2] and data[3]
constexpr uint32_t CAN_ERROR_TRANSCEIVER = 0x010u; // CAN_ERR_TRX, data[4]
constexpr uint32_t CAN_ERROR_NO_ACK = 0x020u;      // CAN_ERR_ACK
constexpr uint32_t CAN_ERROR_BUS_OFF = 0x040u;     // CAN_ERR_BUSOFF
constexpr uint32_t CAN_ERROR_BUS_ERROR = 0x080u;   // CAN_ERR_BUSERROR
constexpr uint32_t CAN_ERROR_RESTARTED = 0x100u;   // CAN_ERR_RESTARTED
constexpr uint32_t CAN_ERROR_COUNTERS = 0x200u;    // CAN_ERR_CNT, data[6] and data[7]
constexpr size_t CAN_ERROR_LENGTH = 8;             // CAN_ERR_DLC

// data[1], CAN_ERR_CRTL_*
constexpr uint8_t CONTROLLER_RX_OVERFLOW = 0x01;
constexpr uint8_t CONTROLLER_TX_OVERFLOW = 0x02;
constexpr uint8_t CONTROLLER_RX_WARNING = 0x04;
constexpr uint8_t CONTROLLER_TX_WARNING = 0x08;
constexpr uint8_t CONTROLLER_RX_PASSIVE = 0x10;
constexpr uint8_t CONTROLLER_TX_PASSIVE = 0x20;
constexpr uint8_t CONTROLLER_ACTIVE = 0x40;

// data[2], CAN_ERR_PROT_*
constexpr uint8_t PROTOCOL_BIT = 0x01;
constexpr uint8_t PROTOCOL_FORM = 0x02;
constexpr uint8_t PROTOCOL_STUFF = 0x04;
constexpr uint8_t PROTOCOL_BIT0 = 0x08;
constexpr uint8_t PROTOCOL_BIT1 = 0x10;
constexpr uint8_t PROTOCOL_OVERLOAD = 0x20;
constexpr uint8_t PROTOCOL_ACTIVE = 0x40;
constexpr uint8_t PROTOCOL_TX = 0x80;

// The byte positions of the error frame's data.
enum ErrorFrameByte : size_t {
    ERROR_BYTE_ARBITRATION = 0, // lost-arbitration bit; qelva: an unknown state code
    ERROR_BYTE_CONTROLLER = 1,
    ERROR_BYTE_PROTOCOL_TYPE = 2, // qelva state event: DMA stalls
    ERROR_BYTE_LOCATION = 3,      // qelva state event: controller overruns
    ERROR_BYTE_TRANSCEIVER = 4,
    ERROR_BYTE_SPECIFIC = 5, // controller-specific; qelva state event: FIFO overruns
    ERROR_BYTE_TX_COUNTER = 6,
    ERROR_BYTE_RX_COUNTER = 7,
};

// An error frame: can_id (CAN_ERROR_FLAG and the class bits) and its 8 bytes.
struct ErrorFrame {
    uint32_t canId = CAN_ERROR_FLAG;
    uint8_t data[CAN_ERROR_LENGTH] = {};
};

// The error frame of a controller-state or CAN-error event; false for every
// other record (other events, frames), with `frame` untouched.
bool errorFrameOfEvent(const FrameRecord &event, ErrorFrame &frame);

// The events an error frame stands for, at most two (a CAN error, then a
// controller state, when a frame carries both); returns their count, 0 for
// classes no event means (tx-timeout, lost arbitration, transceiver alone).
constexpr size_t MAX_EVENTS_OF_ERROR_FRAME = 2;
size_t eventsOfErrorFrame(const ErrorFrame &frame, FrameRecord events[MAX_EVENTS_OF_ERROR_FRAME]);

// Writes candump -e's decoded text of an error frame (the line under
// ERRORFRAME), parts joined by `separator`; returns its length. The text is
// cut at `size` - 1 characters.
size_t describeErrorFrame(const ErrorFrame &frame, const char *separator, char *text, size_t size);

} // namespace qelva::tool
