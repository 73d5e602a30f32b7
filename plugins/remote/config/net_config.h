// Where a remote net lives: read from the registry at each open, from the
// plug-in's own subkey of the library's Plugins key:
//
//   ...\Plugins\<library>         "Entry"="remoteEntry", "LogNets"=hex:...
//   ...\Plugins\<library>\Net<n>  "Host"="192.0.2.7"   (required)
//                                 "Port"=dword:00007360 (29536 if absent)
//                                 "Bus"="can0"          (can0 if absent)
//                                 "SocketTimeout"=dword:... ms (3000)
//                                 "CommandTimeout"=dword:... ms (2000)
//
// The first Plugins subkey whose "Entry" is "remoteEntry" and that has a
// Net<n> subkey serves net n.
#pragma once

#include "registry_reader.h"
#include "registry_source.h"

#include <cstdint>
#include <string>

namespace qelva::remote::config {

using qelva::kit::PLUGINS_PATH;
using qelva::kit::RegistrySource;
constexpr const char *REMOTE_ENTRY = "remoteEntry";
constexpr uint16_t DEFAULT_PORT = 29536;
constexpr const char *DEFAULT_BUS = "can0";
constexpr uint32_t DEFAULT_SOCKET_TIMEOUT_MS = 3000;
constexpr uint32_t DEFAULT_COMMAND_TIMEOUT_MS = 2000;
// Timeouts are kept between these bounds.
constexpr uint32_t MIN_TIMEOUT_MS = 10;
constexpr uint32_t MAX_TIMEOUT_MS = 600000;
constexpr size_t MAX_HOST_LENGTH = 253;

struct NetConfig {
    std::string host;
    uint16_t port = DEFAULT_PORT;
    std::string bus = DEFAULT_BUS;
    uint32_t socketTimeoutMs = DEFAULT_SOCKET_TIMEOUT_MS;   // connect, greeting, every write
    uint32_t commandTimeoutMs = DEFAULT_COMMAND_TIMEOUT_MS; // the server's answer to a command
};

enum class ConfigResult {
    Found,
    NotConfigured, // no Net<n> subkey, or no "Host"
    Invalid,       // a value out of range: port 0 or above 65535, bus name too long
};

ConfigResult readNetConfig(const RegistrySource &registry, uint32_t net, NetConfig &config);

} // namespace qelva::remote::config
