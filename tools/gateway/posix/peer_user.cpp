/*
 * Finds which local user owns the other end of a loopback TCP connection, and whether a user is in
 * a group. Both ends of such a connection are sockets of this machine, so the peer's is looked up
 * by swapping the addresses of ours. One prepared request serves both lookups: it is sent to the
 * kernel over netlink first, and when that yields no match its addresses are searched for in the
 * /proc table. The group check is independent of this and works from the system's user and group
 * databases.
 */
#include "peer_user.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qelva::gateway {

namespace {

constexpr int REPLY_TIMEOUT_MS = 1000;

// Sent as one block of bytes, so the query has to follow the netlink header directly.
struct Request {
    nlmsghdr header;
    inet_diag_req_v2 query;
};

// The peer's socket, seen from its side: source = its address, destination = ours.
bool fillQuery(int socket, inet_diag_req_v2 &query) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 ||
        local.ss_family != peer.ss_family)
        return false;
    query.sdiag_family = static_cast<uint8_t>(local.ss_family);
    query.sdiag_protocol = IPPROTO_TCP;
    // Every bit set: the peer's socket is wanted in whatever TCP state it is.
    query.idiag_states = ~0u;
    query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET) {
        auto &ours = reinterpret_cast<sockaddr_in &>(local);
        auto &theirs = reinterpret_cast<sockaddr_in &>(peer);
        // Ports and addresses are copied in network byte order, as the query expects them. For
        // IPv4 only the first of the four address words is filled; the others stay zero from the
        // caller's initialisation, which the full-width comparison of the reply relies on.
        query.id.idiag_sport = theirs.sin_port;
        query.id.idiag_dport = ours.sin_port;
        std::memcpy(query.id.idiag_src, &theirs.sin_addr, 4);
        std::memcpy(query.id.idiag_dst, &ours.sin_addr, 4);
        return true;
    }
    if (local.ss_family == AF_INET6) {
        auto &ours = reinterpret_cast<sockaddr_in6 &>(local);
        auto &theirs = reinterpret_cast<sockaddr_in6 &>(peer);
        query.id.idiag_sport = theirs.sin6_port;
        query.id.idiag_dport = ours.sin6_port;
        std::memcpy(query.id.idiag_src, &theirs.sin6_addr, 16);
        std::memcpy(query.id.idiag_dst, &ours.sin6_addr, 16);
        return true;
    }
    return false;
}

// Sends the single request and waits at most REPLY_TIMEOUT_MS for an answer. `user` is written
// only on a match, so a false result leaves it untouched for the table lookup.
bool askKernel(const Request &request, uint32_t &user) {
    int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0)
        return false;
    bool found = false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(link, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char reply[8192];
        pollfd entry{link, POLLIN, 0};
        ssize_t got =
            poll(&entry, 1, REPLY_TIMEOUT_MS) > 0 ? recv(link, reply, sizeof reply, 0) : -1;
        // A timeout or failed receive leaves `got` at -1 and skips the loop; NLMSG_NEXT lowers
        // `got` by each message it passes.
        for (auto *header = reinterpret_cast<nlmsghdr *>(reply);
             got > 0 && NLMSG_OK(header, static_cast<unsigned>(got));
             header = NLMSG_NEXT(header, got)) {
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break; // an error or the end
            auto *message = static_cast<inet_diag_msg *>(NLMSG_DATA(header));
            // The reply must describe the socket asked about; the owner of any other socket would
            // be the wrong user.
            if (std::memcmp(&message->id.idiag_src, &request.query.id.idiag_src,
                            sizeof message->id.idiag_src) == 0 &&
                message->id.idiag_sport == request.query.id.idiag_sport &&
                message->id.idiag_dport == request.query.id.idiag_dport) {
                user = message->idiag_uid;
                found = true;
                break;
            }
        }
    }
    ::close(link);
    return found;
}

// "ADDRESS:PORT" as the kernel's /proc/net/tcp and tcp6 write them: the
// address's 32-bit words in hex as stored, the port in hex.
std::string tableAddress(const uint32_t *words, size_t count, uint16_t port) {
    std::string text;
    char piece[16];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(piece, sizeof piece, "%08X", words[i]);
        text += piece;
    }
    std::snprintf(piece, sizeof piece, ":%04X", port);
    return text + piece;
}

// Where netlink is not allowed: the same question to /proc/net/tcp(6).
bool askTable(const Request &request, uint32_t &user) {
    const inet_diag_sockid &id = request.query.id;
    bool v6 = request.query.sdiag_family == AF_INET6;
    std::string theirs = tableAddress(id.idiag_src, v6 ? 4 : 1, ntohs(id.idiag_sport));
    std::string ours = tableAddress(id.idiag_dst, v6 ? 4 : 1, ntohs(id.idiag_dport));
    FILE *table = std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "r");
    if (table == nullptr)
        return false;
    bool found = false;
    char line[512];
    // The peer's address is passed as the local one, since the wanted row is the peer's own socket
    // and not ours, which has the two swapped.
    while (!found && std::fgets(line, sizeof line, table) != nullptr)
        found = peerUserOfTableLine(line, theirs, ours, user);
    std::fclose(table);
    return found;
}

} // namespace

bool peerUserOfTableLine(const char *line, const std::string &local, const std::string &remote,
                         uint32_t &user) {
    char slot[16], localText[64], remoteText[64], state[8], queues[40], timer[40], retransmits[16];
    unsigned long uid = 0;
    // The seventh text field is followed by the uid. The table's heading line has a word in that
    // place, so it converts only seven fields and is passed over. Each width is one less than its
    // array, for the terminator.
    if (std::sscanf(line, "%15s %63s %63s %7s %39s %39s %15s %lu", slot, localText, remoteText,
                    state, queues, timer, retransmits, &uid) != 8)
        return false;
    if (local != localText || remote != remoteText)
        return false;
    user = static_cast<uint32_t>(uid);
    return true;
}

PeerUser peerUserOf(intptr_t socket, uint32_t &user) {
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    if (!fillQuery(static_cast<int>(socket), request.query))
        return PeerUser::Unknown;
    // The table is read after any failed netlink lookup, whatever the cause.
    if (askKernel(request, user) || askTable(request, user))
        return PeerUser::Found;
    return PeerUser::Unknown;
}

uint32_t ownUser() {
    // The effective user, which is the one that counts for permissions.
    return static_cast<uint32_t>(geteuid());
}

bool userInGroup(uint32_t user, const std::string &group, bool &found) {
    std::vector<char> buffer(16384);
    // "struct" is needed, as the parameter `group` hides the type's name.
    struct group entry {};
    struct group *result = nullptr;
    // A failed lookup counts as not found, the same as a missing group.
    found = getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
            result != nullptr;
    if (!found)
        return false;
    gid_t wanted = entry.gr_gid;
    struct passwd account {};
    struct passwd *who = nullptr;
    std::vector<char> accountBuffer(16384);
    if (getpwuid_r(static_cast<uid_t>(user), &account, accountBuffer.data(), accountBuffer.size(),
                   &who) != 0 ||
        who == nullptr)
        return false;
    if (who->pw_gid == wanted)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When 64 entries are too few, the call fails and sets `count` to the number needed, say 100;
    // the second call then has room for them.
    if (getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(who->pw_name, who->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    // Only the first `count` entries are real; the rest of the vector is zeros, which would match
    // group 0.
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == wanted)
            return true;
    return false;
}

} // namespace qelva::gateway
