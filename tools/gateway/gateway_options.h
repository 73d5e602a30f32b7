// The gateway's settings (the verb's option table is gateway_command.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelva::gateway {

constexpr uint16_t DEFAULT_PORT = 29536;
constexpr uint16_t DEFAULT_BEACON_PORT = 42000;
constexpr unsigned DEFAULT_MAX_CLIENTS = 16;
constexpr unsigned MAX_CLIENTS_LIMIT = 256;
constexpr uint32_t DEFAULT_GREETING_TIMEOUT_MS = 10000;
constexpr uint32_t MAX_TIMEOUT_MS = 86400000; // a day

struct Options {
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = DEFAULT_PORT;
    bool beacon = false;
    uint16_t beaconPort = DEFAULT_BEACON_PORT;
    unsigned maxClients = DEFAULT_MAX_CLIENTS;
    uint32_t greetingTimeoutMs = DEFAULT_GREETING_TIMEOUT_MS; // until a bus is open
    uint32_t idleTimeoutMs = 0;                               // nothing from the client; 0: off
    std::string group;                                        // members may connect too
    std::vector<uint32_t> nets;                               // in the order given, no repeats
};

} // namespace qelva::gateway
