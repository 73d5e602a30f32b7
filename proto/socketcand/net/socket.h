// TCP and UDP sockets with timeouts, behind one header: the platform parts
// are posix/socket.cpp and windows/socket.cpp. Every wait is bounded by the
// timeout it is given; nothing here blocks without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelva::socketcand::net {

enum class Outcome {
    Done,
    TimedOut,
    Closed,   // the peer closed the connection, or it was shut down here
    NotFound, // the host name cannot be resolved
    Refused,  // nobody listens there
    Failed,   // any other failure
};

// An IPv4 or IPv6 socket address.
struct Address {
    alignas(8) unsigned char bytes[128] = {};
    uint32_t length = 0;
};

// Must be called once before any other function (starts Winsock on Windows).
bool startNetworking();

// True when the text may be a host name or a numeric address: letters,
// digits, '-', '.', ':' (IPv6), at most 253 characters. Anything else is
// refused before a resolver is asked.
bool plausibleHostName(const char *host);

// The first address of host:port; passive for a listening address ("" or
// "*" then means every interface).
Outcome resolve(const char *host, uint16_t port, bool passive, Address &address);

bool isLoopback(const Address &address);
uint16_t portOf(const Address &address);
std::string addressText(const Address &address); // "127.0.0.1" or "::1"

// This machine's name, for announcements; "" when unknown.
std::string localHostName();

// An owned socket; closes itself.
class Socket {
  public:
    Socket() = default;
    ~Socket() { close(); }
    Socket(Socket &&other) noexcept : handle_(other.release()) {}
    Socket &operator=(Socket &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    bool valid() const { return handle_ != INVALID; }
    void close();
    // Ends both directions without giving the socket up: a thread waiting on
    // it wakes with Closed.
    void shutdownBoth();
    // Ends the sending direction after what is already written (the peer
    // reads it all, then end of stream); receiving goes on.
    void shutdownSending();

    // Platform handle (an int descriptor, or a SOCKET on Windows).
    intptr_t native() const { return handle_; }
    void adopt(intptr_t handle) {
        close();
        handle_ = handle;
    }

  private:
    static constexpr intptr_t INVALID = -1;
    intptr_t release() {
        intptr_t handle = handle_;
        handle_ = INVALID;
        return handle;
    }
    intptr_t handle_ = INVALID;
};

// Connects within timeoutMs; TimedOut when no answer came in time, Refused
// when the host refused. The socket is non-blocking afterwards, with
// delayed sending off.
Outcome connectTcp(const Address &address, uint32_t timeoutMs, Socket &socket);

// Sends every byte, waiting at most timeoutMs in all.
Outcome sendAll(Socket &socket, const char *bytes, size_t count, uint32_t timeoutMs);

// Sends what fits now without waiting: Done with `sent` 0 when nothing did.
Outcome sendSome(Socket &socket, const char *bytes, size_t count, size_t &sent);

// Receives what is there (at least one byte), waiting at most timeoutMs.
Outcome receiveSome(Socket &socket, char *bytes, size_t capacity, size_t &received,
                    uint32_t timeoutMs);

// Ends a connection without throwing away what either side wrote: ends the
// sending direction, reads and discards what the peer still sends until it
// closes or timeoutMs have passed, then closes. (Closing with unread bytes
// received would reset the connection and drop what the peer has not read.)
void closeGracefully(Socket &socket, uint32_t timeoutMs);

// A listening socket (address reuse on, so a restarted server gets its port back).
Outcome listenTcp(const Address &address, int backlog, Socket &socket);
// The port a bound socket got (the one chosen for port 0).
uint16_t localPort(const Socket &socket);
// The address of a connected socket's peer.
bool peerAddress(const Socket &socket, Address &address);
// Waits at most timeoutMs for a connection.
Outcome acceptConnection(Socket &listener, uint32_t timeoutMs, Socket &client);

// A UDP socket for datagrams, allowed to broadcast when asked.
Outcome openDatagramSocket(bool broadcast, Socket &socket);
Outcome sendDatagram(Socket &socket, const Address &to, const char *bytes, size_t count);

} // namespace qelva::socketcand::net
