/*
 * Closes a connection in an order that lets the peer finish reading: half-close, drain into a
 * throwaway buffer, close.
 */
#include "socket.h"

#include <chrono>

namespace qelva::socketcand::net {

void closeGracefully(Socket &socket, uint32_t timeoutMs) {
    if (!socket.valid())
        return;
    socket.shutdownSending();
    // One deadline covers the whole drain; each receive gets only the time left, so a peer that
    // keeps sending cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char discard[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        size_t got = 0;
        if (receiveSome(socket, discard, sizeof discard, got, static_cast<uint32_t>(left)) !=
            Outcome::Done)
            break; // end of stream, an error, or the time is up
    }
    socket.close();
}

} // namespace qelva::socketcand::net
