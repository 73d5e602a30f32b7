// Name resolution, the local host's name and the loopback test: the same
// Berkeley socket calls on every platform.
#include "socket.h"
#include "socket_api.h"

#include <cstdio>
#include <cstring>

namespace qelva::socketcand::net {

namespace {

const sockaddr *asSockaddr(const Address &address) {
    return reinterpret_cast<const sockaddr *>(address.bytes);
}

} // namespace

Outcome resolve(const char *host, uint16_t port, bool passive, Address &address) {
    // These spellings must skip plausibleHostName, which refuses null, "" and "*". The resolver
    // then gets a null host, which together with AI_PASSIVE yields the wildcard address.
    bool anyInterface =
        passive && (host == nullptr || host[0] == '\0' || std::strcmp(host, "*") == 0);
    if (!anyInterface && !plausibleHostName(host))
        return Outcome::NotFound;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    // A port has at most five digits, so 8 bytes hold it and its NUL.
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo *found = nullptr;
    if (getaddrinfo(anyInterface ? nullptr : host, service, &hints, &found) != 0 ||
        found == nullptr)
        return Outcome::NotFound;
    // Only the first result is used. It is copied before freeaddrinfo, which releases the memory
    // ai_addr points to.
    address = Address{};
    std::memcpy(address.bytes, found->ai_addr, found->ai_addrlen);
    address.length = static_cast<uint32_t>(found->ai_addrlen);
    freeaddrinfo(found);
    return Outcome::Done;
}

std::string localHostName() {
    // gethostname need not terminate a name it cuts; the last byte, kept out of the size passed,
    // stays zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

bool isLoopback(const Address &address) {
    const sockaddr *generic = asSockaddr(address);
    if (generic->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address.bytes);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (generic->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address.bytes);
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(&v6->sin6_addr, loopback, sizeof loopback) == 0;
    }
    // An Address never filled in has family 0 and ends here.
    return false;
}

} // namespace qelva::socketcand::net
