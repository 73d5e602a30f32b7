#include "peer_user.h"

namespace qelva::gateway {

// Windows gives the owning process of a TCP connection, not a user the
// gateway could compare without more rights: the check is not made here.
PeerUser peerUserOf(intptr_t, uint32_t &) {
    return PeerUser::NotChecked;
}

bool peerUserOfTableLine(const char *, const std::string &, const std::string &, uint32_t &) {
    return false;
}

uint32_t ownUser() {
    return 0;
}

bool userInGroup(uint32_t, const std::string &, bool &found) {
    found = false;
    return false;
}

} // namespace qelva::gateway
