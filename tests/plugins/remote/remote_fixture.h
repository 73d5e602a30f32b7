// Helpers of the remote plug-in tests: opening a remote net as an
// application does, frames (gateway_fixture.h, shared with the gateway's
// tests), status words, and bounded waits.
#pragma once

#include "gateway_fixture.h"
#include "qelva.h"
#include "remote_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace qelva::test {

// Opens the remote net and admits every 11-bit and 29-bit identifier.
inline QelvaResult openRemote(uint32_t net, QelvaHandle &handle, uint32_t rxQueueSize = 1024,
                              uint32_t rxTimeout = READ_TIMEOUT_MS) {
    return openNet(net, handle, rxQueueSize, rxTimeout);
}

// Polls the condition every 10 ms for at most timeoutMs.
inline bool eventually(const std::function<bool()> &condition, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline StatusRecord statusOf(QelvaHandle handle) {
    StatusRecord status{};
    EXPECT_EQ(canStatus(handle, &status), QELVA_SUCCESS);
    return status;
}

inline bool connected(QelvaHandle handle) {
    return statusOf(handle).replyBytes[0] == 1;
}

inline uint32_t statusWord(const StatusRecord &status, int offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | status.replyBytes[offset + i];
    return value;
}

// Reads until `count` frames arrived, a read gives something else than
// frames or a timeout, or 10 s have passed.
inline std::vector<FrameRecord> readFrames(QelvaHandle handle, size_t count) {
    std::vector<FrameRecord> frames;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
        FrameRecord buffer[64];
        int32_t wanted = static_cast<int32_t>(std::min<size_t>(64, count - frames.size()));
        QelvaResult result = canRead(handle, buffer, &wanted, nullptr);
        if (result != QELVA_SUCCESS && result != QELVA_RX_TIMEOUT)
            break;
        frames.insert(frames.end(), buffer, buffer + (result == QELVA_SUCCESS ? wanted : 0));
    }
    return frames;
}

} // namespace qelva::test
