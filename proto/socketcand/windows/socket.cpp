// Sockets on Windows: Winsock, non-blocking sockets waited on with select().
#include "socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstring>

namespace qelva::socketcand::net {

namespace {

// Does the socket work through Winsock: TCP connect, listen, accept and transfer, plus IPv4
// datagrams, with WSA error codes turned into Outcome values. startNetworking has to succeed
// before the other calls, since Winsock refuses work until it is started. New handles go into the
// Socket as soon as they exist, so a later failure leaves them owned there. sendAll and
// receiveSome call first and wait in waitFor only on WSAEWOULDBLOCK. Winsock reads and fills the
// raw address bytes directly, so they must have room for a sockaddr_storage.
static_assert(sizeof(Address::bytes) >= sizeof(sockaddr_storage), "an address holds any family");

using Clock = std::chrono::steady_clock;

// Socket keeps its handle as a signed integer; the cast brings back the unsigned SOCKET type that
// connectTcp and the others cast away when adopting.
SOCKET handleOf(const Socket &socket) {
    return static_cast<SOCKET>(socket.native());
}

const sockaddr *asSockaddr(const Address &address) {
    return reinterpret_cast<const sockaddr *>(address.bytes);
}

bool makeNonBlocking(SOCKET handle) {
    u_long on = 1;
    return ioctlsocket(handle, FIONBIO, &on) == 0;
}

// Sets the end of an operation once, so the waits inside a loop share a single time budget.
Clock::time_point deadlineAfter(uint32_t timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Picks which set of select() the socket is put in by waitFor: Read also serves for incoming
// connections, Write for a finished connect.
enum class Direction { Read, Write };

// Waits until the socket is ready; a failed connect counts as ready, and
// the caller reads its error.
Outcome waitFor(SOCKET handle, Direction direction, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // A passed deadline becomes 0, which makes select() check once and return.
    long long micros = left.count() > 0 ? left.count() : 0;
    // timeval wants seconds and the remainder apart: 2,500,000 microseconds become 2 and 500,000.
    timeval timeout{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(handle, &ready);
    // Winsock reports a failed connect in the exception set and not in the write set. Without this
    // entry a refused connection would look like a timeout.
    FD_SET(handle, &failed);
    // Winsock ignores the first argument of select(), so 0 will do.
    int count = direction == Direction::Read ? select(0, &ready, nullptr, &failed, &timeout)
                                             : select(0, nullptr, &ready, &failed, &timeout);
    if (count == SOCKET_ERROR)
        return Outcome::Failed;
    return count == 0 ? Outcome::TimedOut : Outcome::Done;
}

// Takes WSA codes, either from WSAGetLastError() or from SO_ERROR. Codes that are not listed
// become Failed.
Outcome outcomeOfError(int error) {
    switch (error) {
    case WSAECONNREFUSED:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
        return Outcome::Refused;
    case WSAETIMEDOUT:
        return Outcome::TimedOut;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
        return Outcome::Closed;
    default:
        return Outcome::Failed;
    }
}

// Turns off the gathering of small writes, so short messages leave without delay. The result is
// ignored because the connection works without the option too.
void noDelay(SOCKET handle) {
    BOOL on = TRUE;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

} // namespace

// The static initialiser runs once, even when several threads arrive together. Its result is kept,
// so after a failed start later calls return false without another attempt.
bool startNetworking() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Sockets need closesocket() here. Resetting the handle makes a repeated call harmless.
void Socket::close() {
    if (handle_ != INVALID) {
        closesocket(static_cast<SOCKET>(handle_));
        handle_ = INVALID;
    }
}

// Stops traffic both ways but keeps the handle, which close() must still release.
void Socket::shutdownBoth() {
    if (handle_ != INVALID)
        shutdown(static_cast<SOCKET>(handle_), SD_BOTH);
}

// Tells the peer that no more data will come, while its remaining bytes can still be received.
void Socket::shutdownSending() {
    if (handle_ != INVALID)
        shutdown(static_cast<SOCKET>(handle_), SD_SEND);
}

// Converts from network byte order, and gives 0 for a family other than IPv4 or IPv6.
uint16_t portOf(const Address &address) {
    const sockaddr *generic = asSockaddr(address);
    if (generic->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(address.bytes)->sin_port);
    if (generic->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(address.bytes)->sin6_port);
    return 0;
}

std::string addressText(const Address &address) {
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST asks for the address in digits, so no name lookup can delay the call. An
    // address that cannot be converted gives an empty string.
    if (getnameinfo(asSockaddr(address), static_cast<socklen_t>(address.length), text, sizeof text,
                    nullptr, 0, NI_NUMERICHOST) != 0)
        return "";
    return text;
}

// Closes what the socket held and connects within timeoutMs. The new handle stays in the socket
// after a timeout or an error, until it is closed.
Outcome connectTcp(const Address &address, uint32_t timeoutMs, Socket &socket) {
    socket.close();
    SOCKET handle = ::socket(asSockaddr(address)->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (handle == INVALID_SOCKET)
        return Outcome::Failed;
    socket.adopt(static_cast<intptr_t>(handle));
    if (!makeNonBlocking(handle))
        return Outcome::Failed;
    noDelay(handle);
    if (::connect(handle, asSockaddr(address), static_cast<int>(address.length)) != 0) {
        // WSAGetLastError() must be read right after the failed call, before another Winsock call
        // can change it.
        int error = WSAGetLastError();
        // Both codes mean the attempt is still under way; anything else ends it here.
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS)
            return outcomeOfError(error);
        Outcome waited = waitFor(handle, Direction::Write, deadlineAfter(timeoutMs));
        if (waited != Outcome::Done)
            return waited;
        // waitFor returns Done for a failed attempt as well, so SO_ERROR decides: 0 means
        // connected, another value is the reason for the failure.
        int status = 0;
        int length = sizeof status;
        if (getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&status), &length) !=
            0)
            return Outcome::Failed;
        if (status != 0)
            return outcomeOfError(status);
    }
    return Outcome::Done;
}

// The deadline covers the whole transfer, not each piece. When it passes, some bytes may already
// be sent, and their number is not reported.
Outcome sendAll(Socket &socket, const char *bytes, size_t count, uint32_t timeoutMs) {
    auto deadline = deadlineAfter(timeoutMs);
    while (count > 0) {
        // send() takes an int length, so one call is given at most 0x40000000 bytes. A count of
        // 0x60000000 needs at least two calls, the second with 0x20000000 if the first was taken
        // in full.
        int chunk = count > 0x40000000 ? 0x40000000 : static_cast<int>(count);
        int sent = ::send(handleOf(socket), bytes, chunk, 0);
        if (sent > 0) {
            bytes += sent;
            count -= static_cast<size_t>(sent);
            continue;
        }
        int error = WSAGetLastError();
        if (sent == SOCKET_ERROR && error == WSAEWOULDBLOCK) {
            // The send buffer is full; once there is room the loop tries the same bytes again.
            Outcome waited = waitFor(handleOf(socket), Direction::Write, deadline);
            if (waited != Outcome::Done)
                return waited;
            continue;
        }
        return outcomeOfError(error);
    }
    return Outcome::Done;
}

// Makes a single attempt and does not wait. The amount taken may be below count, through the cap
// on the chunk or a nearly full buffer, so the caller must go on from sent.
Outcome sendSome(Socket &socket, const char *bytes, size_t count, size_t &sent) {
    sent = 0;
    int chunk = count > 0x40000000 ? 0x40000000 : static_cast<int>(count);
    int done = ::send(handleOf(socket), bytes, chunk, 0);
    if (done >= 0) {
        sent = static_cast<size_t>(done);
        return Outcome::Done;
    }
    int error = WSAGetLastError();
    // A full buffer is reported as Done with sent at 0, not as an error.
    return error == WSAEWOULDBLOCK ? Outcome::Done : outcomeOfError(error);
}

// Returns as soon as some bytes are there, up to capacity. The first recv() comes before any wait,
// so a timeout of 0 still collects data that has arrived.
Outcome receiveSome(Socket &socket, char *bytes, size_t capacity, size_t &received,
                    uint32_t timeoutMs) {
    received = 0;
    auto deadline = deadlineAfter(timeoutMs);
    int chunk = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
    while (true) {
        int got = ::recv(handleOf(socket), bytes, chunk, 0);
        if (got > 0) {
            received = static_cast<size_t>(got);
            return Outcome::Done;
        }
        // The peer has ended its side of the stream. Since a capacity of 0 would also read 0
        // bytes, it must not be passed.
        if (got == 0)
            return Outcome::Closed;
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK)
            return outcomeOfError(error);
        Outcome waited = waitFor(handleOf(socket), Direction::Read, deadline);
        if (waited != Outcome::Done)
            return waited;
    }
}

// SO_REUSEADDR is left unset, unlike on POSIX: on Windows it would let another socket bind a port
// that is in use.
Outcome listenTcp(const Address &address, int backlog, Socket &socket) {
    socket.close();
    SOCKET handle = ::socket(asSockaddr(address)->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (handle == INVALID_SOCKET)
        return Outcome::Failed;
    socket.adopt(static_cast<intptr_t>(handle));
    // The order matters: bind() fixes the address before listen() opens it, and the first failure
    // skips the rest.
    if (!makeNonBlocking(handle) ||
        ::bind(handle, asSockaddr(address), static_cast<int>(address.length)) != 0 ||
        ::listen(handle, backlog) != 0)
        return Outcome::Failed;
    return Outcome::Done;
}

// Reads the bound address back from the system, which gives the real port when port 0 was asked
// for. It returns 0 on failure.
uint16_t localPort(const Socket &socket) {
    Address address;
    int length = sizeof address.bytes;
    if (getsockname(handleOf(socket), reinterpret_cast<sockaddr *>(address.bytes), &length) != 0)
        return 0;
    address.length = static_cast<uint32_t>(length);
    return portOf(address);
}

// Clears the address before asking, so a false result leaves no old peer in it.
bool peerAddress(const Socket &socket, Address &address) {
    address = Address{};
    int length = sizeof address.bytes;
    if (getpeername(handleOf(socket), reinterpret_cast<sockaddr *>(address.bytes), &length) != 0)
        return false;
    address.length = static_cast<uint32_t>(length);
    return true;
}

Outcome acceptConnection(Socket &listener, uint32_t timeoutMs, Socket &client) {
    Outcome waited = waitFor(handleOf(listener), Direction::Read, deadlineAfter(timeoutMs));
    if (waited != Outcome::Done)
        return waited;
    SOCKET handle = ::accept(handleOf(listener), nullptr, nullptr);
    // The waiting connection may be gone by the time accept() runs; the non-blocking listener then
    // reports WSAEWOULDBLOCK, which callers see as a plain timeout.
    if (handle == INVALID_SOCKET)
        return WSAGetLastError() == WSAEWOULDBLOCK ? Outcome::TimedOut : Outcome::Failed;
    // Adopting comes before the mode change, so if that fails the client still owns the handle and
    // can close it.
    client.adopt(static_cast<intptr_t>(handle));
    if (!makeNonBlocking(handle))
        return Outcome::Failed;
    noDelay(handle);
    return Outcome::Done;
}

Outcome openDatagramSocket(bool broadcast, Socket &socket) {
    socket.close();
    SOCKET handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == INVALID_SOCKET)
        return Outcome::Failed;
    socket.adopt(static_cast<intptr_t>(handle));
    BOOL on = broadcast ? TRUE : FALSE;
    // Sending to a broadcast address is refused unless this option is on, so a failure here ends
    // the call.
    if (setsockopt(handle, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&on),
                   sizeof on) != 0)
        return Outcome::Failed;
    return Outcome::Done;
}

Outcome sendDatagram(Socket &socket, const Address &to, const char *bytes, size_t count) {
    int sent = ::sendto(handleOf(socket), bytes, static_cast<int>(count), 0, asSockaddr(to),
                        static_cast<int>(to.length));
    // Datagrams are not split, so only the full count is Done.
    return sent == static_cast<int>(count) ? Outcome::Done : Outcome::Failed;
}

} // namespace qelva::socketcand::net
