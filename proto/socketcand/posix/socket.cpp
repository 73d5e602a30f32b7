// Sockets on POSIX: non-blocking descriptors waited on with poll().
#include "socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelva::socketcand::net {

namespace {

// Carries TCP streams and IPv4 datagrams over a Socket handle and folds system errors into Outcome
// values. Functions that open a descriptor give it to the Socket at once, so a later failure
// returns with the descriptor still owned there. sendAll and receiveSome try the system call first
// and, when it would block, wait in waitFor against one fixed deadline; acceptConnection waits
// first. Addresses are kept as raw sockaddr bytes that the system calls read and fill in place,
// hence the size demanded here.
static_assert(sizeof(Address::bytes) >= sizeof(sockaddr_storage), "an address holds any family");

using Clock = std::chrono::steady_clock;

int fd(const Socket &socket) {
    return static_cast<int>(socket.native());
}

const sockaddr *asSockaddr(const Address &address) {
    return reinterpret_cast<const sockaddr *>(address.bytes);
}

// F_SETFL replaces the whole flag set, so the current flags are read first and O_NONBLOCK is added
// to them.
bool makeNonBlocking(int descriptor) {
    int flags = fcntl(descriptor, F_GETFL, 0);
    return flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Milliseconds left until the deadline, for poll().
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A passed deadline must give 0, because poll() takes a negative timeout as no limit. The cast
    // drops fractions, so 0.9 ms left also gives 0 and poll() just checks once.
    if (left.count() <= 0)
        return 0;
    // A uint32_t timeout can reach about 49 days, more milliseconds than the int of poll() holds.
    return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
}

// Waits for the events; Done when they came, TimedOut, or Failed.
Outcome waitFor(int descriptor, short events, Clock::time_point deadline) {
    while (true) {
        pollfd entry{descriptor, events, 0};
        int ready = poll(&entry, 1, remainingMs(deadline));
        // poll() also reports POLLERR and POLLHUP unasked, so Done does not promise success: the
        // caller's next call, or SO_ERROR, tells what happened.
        if (ready > 0)
            return Outcome::Done;
        if (ready == 0)
            return Outcome::TimedOut;
        // After a signal the loop works out the remaining time anew, so repeated signals do not
        // stretch the wait.
        if (errno != EINTR)
            return Outcome::Failed;
    }
}

// Fixes the end of an operation once, so several waits share one time budget. The steady clock
// keeps changes of the system time out of it.
Clock::time_point deadlineAfter(uint32_t timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Groups errno values by their meaning to the caller: Refused for a peer that could not be
// reached, Closed for a connection that is gone, Failed for whatever is not listed.
Outcome outcomeOfError(int error) {
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return Outcome::Refused;
    case ETIMEDOUT:
        return Outcome::TimedOut;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
        return Outcome::Closed;
    default:
        return Outcome::Failed;
    }
}

} // namespace

bool startNetworking() {
    return true;
}

// Forgetting the handle makes a second call do nothing; otherwise it could close an unrelated
// descriptor that has since been given the same number.
void Socket::close() {
    if (handle_ != INVALID) {
        ::close(static_cast<int>(handle_));
        handle_ = INVALID;
    }
}

// The descriptor stays open and owned, so close() is still needed to release it.
void Socket::shutdownBoth() {
    if (handle_ != INVALID)
        ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

// The peer reads end of stream after the bytes already sent, while this side can still receive its
// answer.
void Socket::shutdownSending() {
    if (handle_ != INVALID)
        ::shutdown(static_cast<int>(handle_), SHUT_WR);
}

// Ports are stored in network byte order: the bytes 0x00 0x50 give 80 on any host. A family other
// than IPv4 or IPv6 gives 0.
uint16_t portOf(const Address &address) {
    const sockaddr *generic = asSockaddr(address);
    if (generic->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(address.bytes)->sin_port);
    if (generic->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(address.bytes)->sin6_port);
    return 0;
}

// The buffer starts zeroed, so a family that neither branch handles yields an empty string.
std::string addressText(const Address &address) {
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr *generic = asSockaddr(address);
    if (generic->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address.bytes)->sin_addr, text,
                  sizeof text);
    else if (generic->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address.bytes)->sin6_addr, text,
                  sizeof text);
    return text;
}

// Drops any connection the socket held, then connects within timeoutMs. After a failure past the
// creation of the descriptor, the socket still holds it until it is closed.
Outcome connectTcp(const Address &address, uint32_t timeoutMs, Socket &socket) {
    socket.close();
    int descriptor = ::socket(asSockaddr(address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return Outcome::Failed;
    socket.adopt(descriptor);
    if (!makeNonBlocking(descriptor))
        return Outcome::Failed;
    int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(descriptor, asSockaddr(address), address.length) != 0) {
        // On a non-blocking socket EINPROGRESS means the handshake is still running; other errors
        // are final.
        if (errno != EINPROGRESS)
            return outcomeOfError(errno);
        Outcome waited = waitFor(descriptor, POLLOUT, deadlineAfter(timeoutMs));
        if (waited != Outcome::Done)
            return waited;
        // The socket becomes writable when the attempt ends, whether it worked or not. SO_ERROR
        // holds the result, with 0 for a connection that stands.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return Outcome::Failed;
        if (error != 0)
            return outcomeOfError(error);
    }
    return Outcome::Done;
}

// Returns Done only when all bytes are handed to the system; a count of 0 is Done at once. After
// another outcome part of the data may already be sent, and the caller is not told how much.
Outcome sendAll(Socket &socket, const char *bytes, size_t count, uint32_t timeoutMs) {
    auto deadline = deadlineAfter(timeoutMs);
    while (count > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, which becomes Closed,
        // instead of a SIGPIPE that would end the process by default.
        ssize_t sent = ::send(fd(socket), bytes, count, MSG_NOSIGNAL);
        if (sent > 0) {
            // A short send moves the window on: if 6 of 10 bytes were taken, the next round starts
            // at byte 6 with 4 left.
            bytes += sent;
            count -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Outcome waited = waitFor(fd(socket), POLLOUT, deadline);
            if (waited != Outcome::Done)
                return waited;
            continue;
        }
        // errno is set only when send() returns a negative value, so a result of 0 must not be
        // looked up.
        return sent < 0 ? outcomeOfError(errno) : Outcome::Failed;
    }
    return Outcome::Done;
}

// Makes one attempt without poll(), repeated only after a signal. Callers must look at sent, which
// may be below count.
Outcome sendSome(Socket &socket, const char *bytes, size_t count, size_t &sent) {
    sent = 0;
    while (true) {
        ssize_t done = ::send(fd(socket), bytes, count, MSG_NOSIGNAL);
        if (done >= 0) {
            sent = static_cast<size_t>(done);
            return Outcome::Done;
        }
        if (errno == EINTR)
            continue;
        // A full send buffer is no error here: the outcome is Done with sent left at 0.
        return errno == EAGAIN || errno == EWOULDBLOCK ? Outcome::Done : outcomeOfError(errno);
    }
}

// Reads before waiting, so data that has already arrived is returned even with a timeout of 0. It
// returns with the first bytes it gets and does not try to fill the buffer.
Outcome receiveSome(Socket &socket, char *bytes, size_t capacity, size_t &received,
                    uint32_t timeoutMs) {
    received = 0;
    auto deadline = deadlineAfter(timeoutMs);
    while (true) {
        ssize_t got = ::recv(fd(socket), bytes, capacity, 0);
        if (got > 0) {
            received = static_cast<size_t>(got);
            return Outcome::Done;
        }
        // On a stream 0 means the peer has finished sending. A capacity of 0 would give the same
        // result, so the buffer must have room.
        if (got == 0)
            return Outcome::Closed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return outcomeOfError(errno);
        Outcome waited = waitFor(fd(socket), POLLIN, deadline);
        if (waited != Outcome::Done)
            return waited;
    }
}

// Unlike connectTcp, it reports each error as Failed, so a port already in use cannot be told from
// other causes.
Outcome listenTcp(const Address &address, int backlog, Socket &socket) {
    socket.close();
    int descriptor = ::socket(asSockaddr(address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return Outcome::Failed;
    socket.adopt(descriptor);
    int on = 1;
    // Must come before bind(): it lets a restarted server take its port again while old
    // connections linger in TIME_WAIT.
    setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!makeNonBlocking(descriptor) ||
        ::bind(descriptor, asSockaddr(address), address.length) != 0 ||
        ::listen(descriptor, backlog) != 0)
        return Outcome::Failed;
    return Outcome::Done;
}

// Asks the system rather than the caller's address, so a socket bound to port 0 yields the port
// that was picked for it. A result of 0 means failure.
uint16_t localPort(const Socket &socket) {
    Address address;
    socklen_t length = sizeof address.bytes;
    if (getsockname(fd(socket), reinterpret_cast<sockaddr *>(address.bytes), &length) != 0)
        return 0;
    address.length = length;
    return portOf(address);
}

// The address is cleared first, so on false it holds no earlier peer.
bool peerAddress(const Socket &socket, Address &address) {
    address = Address{};
    socklen_t length = sizeof address.bytes;
    if (getpeername(fd(socket), reinterpret_cast<sockaddr *>(address.bytes), &length) != 0)
        return false;
    address.length = static_cast<uint32_t>(length);
    return true;
}

Outcome acceptConnection(Socket &listener, uint32_t timeoutMs, Socket &client) {
    Outcome waited = waitFor(fd(listener), POLLIN, deadlineAfter(timeoutMs));
    if (waited != Outcome::Done)
        return waited;
    // accept4() sets both flags as the descriptor is created, leaving no moment in which another
    // thread's fork and exec could inherit it.
    int descriptor = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // A connection can vanish between poll() and accept4(). That and a signal count as TimedOut,
    // even with time left, so the caller can simply try again.
    if (descriptor < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Outcome::TimedOut
                                                                         : Outcome::Failed;
    client.adopt(descriptor);
    int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return Outcome::Done;
}

Outcome openDatagramSocket(bool broadcast, Socket &socket) {
    socket.close();
    int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return Outcome::Failed;
    socket.adopt(descriptor);
    int on = broadcast ? 1 : 0;
    // Without SO_BROADCAST the system rejects sends to a broadcast address, so failing to set it
    // fails the whole call.
    if (setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return Outcome::Failed;
    return Outcome::Done;
}

// A datagram goes out whole or not at all, so a count that differs is a failure and there is no
// rest to resend.
Outcome sendDatagram(Socket &socket, const Address &to, const char *bytes, size_t count) {
    ssize_t sent = ::sendto(fd(socket), bytes, count, MSG_NOSIGNAL, asSockaddr(to), to.length);
    return sent == static_cast<ssize_t>(count) ? Outcome::Done : Outcome::Failed;
}

} // namespace qelva::socketcand::net
