// The interface behind a net, through rtnetlink: whether it exists and is
// up, its MTU, its controller state, error counters, bit timing and modes;
// and the changes `ip link` makes (down, bit timing and modes, up).
#pragma once

#include <cstdint>
#include <string>

namespace qelva::socketcan {

struct LinkInfo {
    int index = 0;
    bool up = false;
    uint32_t mtu = 0;
    std::string kind;         // "can" (a controller), "vcan", "vxcan", ...
    bool hasState = false;    // IFLA_CAN_STATE was given
    uint32_t state = 0;       // the kernel's CAN_STATE_ number
    bool hasCounters = false; // IFLA_CAN_BERR_COUNTER was given
    uint16_t rxErrors = 0;
    uint16_t txErrors = 0;
    uint32_t bitrate = 0;      // IFLA_CAN_BITTIMING, 0: none
    uint32_t dataBitrate = 0;  // IFLA_CAN_DATA_BITTIMING, 0: none
    uint32_t controlModes = 0; // IFLA_CAN_CTRLMODE flags
    bool hasBittiming() const { return kind == "can"; }
};

// Fills info for the named interface; 0, or the errno why not (ENODEV: none).
int queryLink(const std::string &name, LinkInfo &info);

// Brings the interface up or down; 0 or the errno.
int setLinkUp(int index, bool up);

// Sets the bit timing (data bit rate 0: classic only) and the listen-only
// and FD modes, as `ip link set DEV type can bitrate ...` does; 0 or the errno.
int setBitTiming(int index, uint32_t bitrate, uint32_t dataBitrate, bool listenOnly,
                 uint32_t currentModes);

} // namespace qelva::socketcan
