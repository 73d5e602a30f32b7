/*
 * Builds the text of one beacon from a host name, a listening address, a port and the served net
 * numbers. It sends nothing and keeps nothing between calls; the caller gets a finished string to
 * send.
 */
#include "beacon.h"

namespace qelva::gateway {

namespace {

// Letters, digits, '-', '.' and '_' only, so the name needs no escaping.
std::string safeName(const std::string &name) {
    std::string out;
    // Works on bytes, so a two-byte UTF-8 letter becomes "__".
    for (char c : name.substr(0, 64)) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_';
        out += plain ? c : '_';
    }
    return out.empty() ? "qelva" : out;
}

} // namespace

std::string beaconText(const std::string &hostName, const std::string &address, uint16_t port,
                       const std::vector<uint32_t> &nets) {
    bool v6 = address.find(':') != std::string::npos;
    std::string text = "<CANBeacon name=\"" + safeName(hostName) +
                       "\" type=\"SocketCAN\" description=\"qelva gateway\">";
    text += "<URL>can://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) +
            "</URL>";
    for (uint32_t net : nets)
        text += "<Bus name=\"qelva" + std::to_string(net) + "\"/>";
    text += "</CANBeacon>";
    return text;
}

} // namespace qelva::gateway
