// Who is at the other end of a connection from this machine. The platform
// parts are posix/peer_user.cpp (the kernel's socket table, by netlink) and
// windows/peer_user.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace qelva::gateway {

enum class PeerUser {
    Found,      // `user` holds the peer's user
    Unknown,    // the lookup failed
    NotChecked, // this platform gives no owner of a TCP connection
};

// The user owning the peer's end of the TCP connection `socket` (a native
// descriptor), which must come from this machine (a loopback address).
PeerUser peerUserOf(intptr_t socket, uint32_t &user);

// One line of /proc/net/tcp or tcp6: its user when its local and remote
// addresses are these ("0100007F:1F90"); the fallback where netlink is not
// allowed. (Linux only.)
bool peerUserOfTableLine(const char *line, const std::string &local, const std::string &remote,
                         uint32_t &user);

// The gateway's own user.
uint32_t ownUser();

// True when the user belongs to the named group (as its primary group or
// a supplementary one). `found` is false when there is no such group.
bool userInGroup(uint32_t user, const std::string &group, bool &found);

} // namespace qelva::gateway
