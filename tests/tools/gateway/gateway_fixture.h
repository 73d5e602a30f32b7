// Helpers of the tests that run `qelva gateway` in another process over
// nets of this process: a virtual-bus namespace of this run's own, opening
// a net as an application does, and frames.
#pragma once

#include "gateway_process.h"
#include "qelva.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qelva::test {

constexpr uint32_t READ_TIMEOUT_MS = 2000;

inline FrameRecord classicFrame(uint32_t id, std::vector<uint8_t> data) {
    FrameRecord record{};
    record.id = id;
    record.len = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        record.data[i] = data[i];
    return record;
}

// Opens the net and admits every 11-bit and 29-bit identifier.
inline QelvaResult openNet(uint32_t net, QelvaHandle &handle, uint32_t rxQueueSize = 1024,
                           uint32_t rxTimeout = READ_TIMEOUT_MS) {
    handle = nullptr;
    QelvaResult result = canOpen(net, 0, 64, rxQueueSize, 0, rxTimeout, &handle);
    if (result != QELVA_SUCCESS)
        return result;
    uint32_t count = 0x800;
    canIdRegionAdd(handle, 0, &count);
    count = 0x20000000;
    canIdRegionAdd(handle, EXTENDED_ID_FLAG, &count);
    return QELVA_SUCCESS;
}

// This process and the gateways it starts share a virtual-bus namespace of
// their own ("remote-test-<pid>"), so that tests running in parallel never
// meet on a bus; the segments go to a runtime directory of this run's own,
// removed at exit (the bus keeps a net's segment after its last handle).
// Call it before the first virtual net is opened: from a static initializer.
inline bool useOwnVirtualNamespace() {
    struct OwnNamespace {
        std::string directory;
        std::string name = "remote-test-" + std::to_string(getpid());
        bool set = false;
        OwnNamespace() {
            char path[] = "/tmp/qelva-remote-test.XXXXXX";
            directory = mkdtemp(path) ? path : "";
            if (!directory.empty())
                setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
            set = setenv("QELVA_VIRTUAL_NAMESPACE", name.c_str(), 1) == 0;
        }
        ~OwnNamespace() {
            if (directory.empty())
                return;
            std::string prefix = directory + "/qelva-virtual." + name + ".";
            for (int net = 0; net < 256; ++net)
                unlink((prefix + std::to_string(net)).c_str());
            rmdir(directory.c_str());
        }
    };
    static OwnNamespace own;
    return own.set;
}

// A gateway of its own per test, serving the loopback's qelva1 and qelva2
// and the virtual bus's qelva16; the handles a test opens are closed after
// it, and the gateway must then stop cleanly.
class GatewayFixture : public ::testing::Test {
  protected:
    GatewayProcess gateway;
    uint16_t port = 0;
    std::vector<QelvaHandle> opened;

    void SetUp() override {
        ASSERT_TRUE(useOwnVirtualNamespace());
        port = gateway.start({"1", "2", "16"});
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        for (QelvaHandle handle : opened)
            canClose(handle);
        if (gateway.running()) {
            EXPECT_EQ(gateway.stop(), 0); // a clean exit, leak checks included
        }
    }
};

} // namespace qelva::test
