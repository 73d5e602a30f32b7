/*
 * Screens host text by length and character set before resolve asks the system resolver; the form
 * of an address is not checked.
 */
#include "socket.h"

#include <cstring>

namespace qelva::socketcand::net {

namespace {

constexpr size_t MAX_HOST_NAME = 253;

bool hostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

} // namespace

bool plausibleHostName(const char *host) {
    if (host == nullptr)
        return false;
    size_t length = std::strlen(host);
    // A ':' may come first, as in "::1"; '-' and '.' may not.
    if (length == 0 || length > MAX_HOST_NAME || host[0] == '-' || host[0] == '.')
        return false;
    for (size_t i = 0; i < length; ++i)
        if (!hostCharacter(host[i]))
            return false;
    return true;
}

} // namespace qelva::socketcand::net
