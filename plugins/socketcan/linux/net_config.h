// Which interface serves a net: read from the registry at each open, from the
// plug-in's own subkey of the library's Plugins key:
//
//   ...\Plugins\<library>         "Entry"="socketcanEntry", "LogNets"=hex:...
//   ...\Plugins\<library>\Net<n>  "Interface"="can0"      (required)
//                                 "OwnReception"=dword:1  (every handle gets its own frames)
//                                 "ListenOnly"=dword:1    (no handle sends)
//                                 "FD"=dword:0 or 1       (absent: FD where the MTU allows)
#pragma once

#include <cstdint>
#include <string>

namespace qelva::socketcan {

enum class FdChoice { BY_MTU, OFF, ON };

struct NetConfig {
    std::string interface;
    bool ownReception = false;
    bool listenOnly = false;
    FdChoice fd = FdChoice::BY_MTU;
};

enum class ConfigResult { FOUND, NOT_CONFIGURED, INVALID };

// Reads net n's subkey; why says what was wrong for the trace.
ConfigResult readNetConfig(uint32_t net, NetConfig &config, std::string &why);

// An interface name the kernel could have: 1 to 15 characters, no '/',
// no white space, not "." or "..".
bool plainInterfaceName(const std::string &name);

} // namespace qelva::socketcan
