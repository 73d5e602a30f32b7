// What the library supplies in place of functions newer than Windows XP: the
// threads runtime's millisecond count (its timed waits run through it) and
// the process-wide barrier, looked up at run time.
#include "os.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

TEST(RuntimeFloor, TimedWaitsOfTheThreadsRuntimeExpireOnTime) {
    std::mutex lock;
    std::condition_variable never;
    std::unique_lock<std::mutex> hold(lock);
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(never.wait_for(hold, std::chrono::milliseconds(40)), std::cv_status::timeout);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(30));
        EXPECT_LT(waited, std::chrono::seconds(5));
    }
}

TEST(RuntimeFloor, TheProcessBarrierIsFoundWhereThePlatformHasIt) {
    // Every system these tests run on (Wine, Vista and later) has it.
    EXPECT_TRUE(qelva::os::processBarrierAvailable());
    qelva::os::FlushProcessWriteBuffers();
}

} // namespace
