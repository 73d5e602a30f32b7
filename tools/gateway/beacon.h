// The discovery beacon: an XML announcement of the buses sent by UDP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelva::gateway {

// <CANBeacon name=".." type="SocketCAN" description=".."><URL>can://host:port</URL>
// <Bus name="qelvaN"/>...</CANBeacon>; the name is reduced to safe characters.
std::string beaconText(const std::string &hostName, const std::string &address, uint16_t port,
                       const std::vector<uint32_t> &nets);

} // namespace qelva::gateway
