// Live commands in threads of one process, over the loopback plug-in on nets
// 0 and 1: a dump runs in a thread and logs to a file; the test makes sure
// it is reading (sync frames it sends until they show in the log) before it
// runs the command under test.
#pragma once

#include "tool_run.h"

#include "qelva.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qelva::test {

inline std::string readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void sendFrames(uint32_t net, const std::vector<FrameRecord> &frames) {
    QelvaHandle handle = nullptr;
    ASSERT_EQ(canOpen(net, 0, 0, 0, 1000, 100, &handle), QELVA_SUCCESS);
    std::vector<FrameRecord> copy = frames;
    int32_t count = int32_t(copy.size());
    EXPECT_EQ(canSend(handle, copy.data(), &count), QELVA_SUCCESS);
    canClose(handle);
}

inline FrameRecord record(uint32_t id, std::vector<uint8_t> data) {
    FrameRecord frame{};
    frame.id = id;
    frame.len = uint8_t(data.size());
    for (size_t index = 0; index < data.size(); ++index)
        frame.data[index] = data[index];
    return frame;
}

// The log lines without their timestamps: "qelva0 123#AA55".
inline std::vector<std::string> logFrames(const std::string &log) {
    std::vector<std::string> frames;
    for (const std::string &line : linesOf(log)) {
        size_t space = line.find(") ");
        frames.push_back(space == std::string::npos ? line : line.substr(space + 2));
    }
    return frames;
}

// A dump in a thread, logging to a file of its own.
class DumpThread {
  public:
    DumpThread(const std::string &name, std::vector<std::string> arguments) : path_(name + ".log") {
        std::remove(path_.c_str());
        arguments.insert(arguments.begin(), {"dump", "-f", path_});
        thread_ = std::thread([this, arguments] { run_ = runTool(arguments); });
    }
    ~DumpThread() {
        if (thread_.joinable())
            thread_.join();
        std::remove(path_.c_str());
    }
    // Sends the sync frame on the net until it shows in the log (at most 10 s).
    bool waitUntilReading(uint32_t net, const FrameRecord &sync) {
        std::string interface = "qelva" + std::to_string(net) + " ";
        for (int attempt = 0; attempt < 1000; ++attempt) {
            sendFrames(net, {sync});
            if (readFile(path_).find(interface) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ToolRun finish() {
        thread_.join();
        return run_;
    }
    // The frames logged after the sync frames.
    std::vector<std::string> framesAfterSync(const std::vector<std::string> &syncTexts) {
        std::vector<std::string> frames;
        for (const std::string &frame : logFrames(readFile(path_))) {
            bool sync = false;
            for (const std::string &text : syncTexts)
                sync = sync || frame == text;
            if (!sync)
                frames.push_back(frame);
        }
        return frames;
    }
    std::string log() const { return readFile(path_); }

  private:
    std::string path_;
    ToolRun run_{};
    std::thread thread_;
};

} // namespace qelva::test
