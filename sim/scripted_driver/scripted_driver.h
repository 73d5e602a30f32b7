// The scripted driver: a device object for tests that answers each request
// as the test scripted it and records every request that arrived.
//
//     qelva::sim::ScriptedDriver drv(qelva::sim::devicePath(0));            // \\.\CAN0\0
//     drv.onCode(0x80002200).reply(statusBytes).count(40);   // every status request
//     drv.next(0x8000202C).pend();                           // the next read waits
//     drv.next(0x80002010).fail(22);                         // the next mode request fails
//     ...
//     drv.release();                                         // the waiting read completes
//     drv.requests()                                         // what arrived, in order
//
// An answer says what the request gets back: reply bytes (copied into the
// caller's output buffer, cut to its length), the byte count reported (by
// default the number of bytes copied), a last-error code (0: success), and
// when it completes: at once, when the test releases it, or when the handle
// is closed. One-shot answers (next) are used in arrival order before the
// code's standing answer (onCode), which comes before the driver's default
// (byDefault: complete at once, no bytes, success). Closing a handle
// completes every request of that opening still waiting with the close code
// (38 ERROR_HANDLE_EOF unless set), as does any request that arrives on it
// afterwards and would wait. Thread-safe.
#pragma once

#include "os/emu/device_driver.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qelva::sim {

// "\\.\CAN%X\%X" for a net.
std::string devicePath(unsigned net);

struct RecordedRequest {
    uint32_t controlCode;
    std::vector<uint8_t> input; // copied when the request arrived
    uint32_t outputLength;
    const void *overlapped; // the caller's record, or null
    std::thread::id thread;
    uint64_t instance; // which opening of the device (DeviceOpening::instance)
};

enum class Completion { AtOnce, OnRelease, OnClose };

struct AnswerScript {
    std::vector<uint8_t> reply;
    bool countGiven = false;
    uint32_t count = 0;
    uint32_t error = 0;
    Completion completion = Completion::AtOnce;
};

class ScriptedState;

// A scripted answer, filled in place: every setter returns the answer.
class Answer {
  public:
    Answer(std::shared_ptr<ScriptedState> state, std::shared_ptr<AnswerScript> script)
        : state_(std::move(state)), script_(std::move(script)) {}
    Answer &reply(std::vector<uint8_t> bytes);
    template <typename Record> Answer &replyRecord(const Record &record) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
        return reply(std::vector<uint8_t>(bytes, bytes + sizeof record));
    }
    Answer &count(uint32_t bytes);
    Answer &fail(uint32_t error);
    Answer &pend();           // until release()
    Answer &pendUntilClose(); // until the handle is closed
    Answer &atOnce();

  private:
    std::shared_ptr<ScriptedState> state_;
    std::shared_ptr<AnswerScript> script_;
};

class ScriptedDriver {
  public:
    // Registers the device object; the destructor removes the path (handles
    // still open keep working until closed).
    explicit ScriptedDriver(std::string path);
    ~ScriptedDriver();
    ScriptedDriver(const ScriptedDriver &) = delete;
    ScriptedDriver &operator=(const ScriptedDriver &) = delete;

    const std::string &path() const { return path_; }

    Answer onCode(uint32_t controlCode); // the standing answer for a code
    Answer next(uint32_t controlCode);   // a one-shot answer, queued per code
    Answer byDefault();                  // for codes without a script

    void failOpens(uint32_t error);    // every later open fails with `error`; 0 admits
    void failNextOpen(uint32_t error); // only the next open fails
    void setCloseCode(uint32_t error); // what closing gives the waiting requests

    // Completes the oldest `n` requests waiting for release, with their
    // answers; returns how many there were.
    size_t release(size_t n = 1);
    // Completes the oldest waiting request of any kind with the given outcome.
    bool completeOldest(uint32_t error, uint32_t bytes, const std::vector<uint8_t> &reply = {});
    size_t waitingCount() const;
    // Blocks until at least `n` requests wait (or the timeout passes).
    bool waitForWaiting(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<RecordedRequest> requests() const;
    std::vector<uint32_t> codes() const; // the control codes of requests(), in order
    void clearRequests();
    size_t opens() const;    // admitted opens
    size_t cleanups() const; // handles closed

  private:
    std::string path_;
    std::shared_ptr<ScriptedState> state_;
};

} // namespace qelva::sim
