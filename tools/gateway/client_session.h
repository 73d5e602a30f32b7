// One socketcand client of the gateway: greets it, lets it open one of the
// served buses on a handle of its own, and serves it in the mode it asks
// for, until either side ends. The reader thread handles the client's
// commands; in raw mode a forwarder thread writes the net's frames. Every
// line the client sends is checked; a malformed one is answered with
// "< error ... >" and skipped.
//
// The protocol's modes are in files of their own: nobus_mode.cpp (before a
// bus is open), bcm_mode.cpp (the broadcast manager, socketcand's mode after
// "open"), raw_mode.cpp, control_mode.cpp; this file holds what they share.
// While a bus is open a worker thread serves the mode: it reads the net and
// forwards (raw), runs the jobs (broadcast manager) or counts (control).
#pragma once

#include "bcm_jobs.h"
#include "net_clock.h"
#include "parser.h"
#include "qelva.h"
#include "socket.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelva::gateway {

struct ServedNets {
    std::vector<uint32_t> nets;
    // The net of a bus name "qelvaN"; false when it is not served.
    bool netOfBus(const char *name, uint32_t &net) const;
};

// What every session of one gateway shares.
struct SessionSettings {
    uint32_t greetingTimeoutMs = 0; // until a bus is open; 0: no limit
    uint32_t idleTimeoutMs = 0;     // with nothing from the client; 0: no limit
    FILE *log = nullptr;            // where a session says what it could not deliver
};

class ClientSession : private qelva::socketcand::MessageSplitter::Sink {
  public:
    ClientSession(qelva::socketcand::net::Socket socket, const ServedNets &served,
                  const SessionSettings &settings, const std::atomic<bool> &stopAll);
    ~ClientSession();
    ClientSession(const ClientSession &) = delete;
    ClientSession &operator=(const ClientSession &) = delete;

    void start();
    // The client has gone (or is being sent away): its slot is free, though
    // the session may still be closing its handle.
    bool left() const { return left_; }
    bool finished() const { return finished_; }
    // Ends the session and waits for its threads.
    void stop();
    // Frames the net had for this client that it did not ask to receive
    // (remote requests or FD frames without their extension).
    uint64_t notForwarded() const { return notForwarded_; }

  private:
    enum class Mode { NoBus, Bcm, Raw, Control };
    static constexpr int32_t SEND_BATCH = 64;

    qelva::socketcand::net::Socket socket_;
    const ServedNets &served_;
    const SessionSettings &settings_;
    const std::atomic<bool> &stopAll_;
    std::mutex writeLock_;
    std::thread reader_;
    std::thread forwarder_;
    std::atomic<bool> ending_{false};
    std::atomic<bool> forwarding_{false};
    std::atomic<bool> draining_{false}; // the forwarder empties the queue before it ends
    std::atomic<bool> left_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> notForwarded_{0};
    std::atomic<Mode> mode_{Mode::NoBus};
    // Settings of "< qelvaN B ... >" / "< qelvaN C ... >", applied at open.
    struct BusSetup {
        uint32_t net = 0;
        bool set = false;
        uint32_t bitrate = 0;
        bool listenOnly = false;
        bool loopback = false;
    } busSetup_;
    // The broadcast manager's jobs, shared by the reader and the worker.
    std::mutex bcmLock_;
    BcmJobs bcm_;
    // Control mode: "< stat >" every statisticsMs_ (0: off), of these counts.
    std::atomic<uint32_t> statisticsMs_{0};
    std::atomic<uint64_t> rxFrames_{0}, rxBytes_{0}, txFrames_{0}, txBytes_{0};
    std::atomic<uint8_t> extensions_{0}; // qelva::socketcand::Extension bits granted to this client
    QelvaHandle handle_ = nullptr;
    uint32_t net_ = 0;
    NetClock clock_;
    std::atomic<bool> useX_{true}; // the net takes X records (else classic and T records)
    qelva::socketcand::MessageSplitter splitter_;
    qelva::socketcand::Frame pending_[SEND_BATCH];
    int32_t pendingCount_ = 0;

    // ---- shared (client_session.cpp)
    void readLoop();
    uint32_t readSliceMs(uint64_t elapsedMs, uint64_t silentMs) const;
    void message(std::string_view text) override;
    void fault(qelva::socketcand::ParseError error) override;
    void handle(const qelva::socketcand::Message &message);
    bool write(const char *bytes, size_t count);
    void reply(qelva::socketcand::Command command, const std::string &text = "");
    void replyExtensions(uint8_t asked);
    void end();
    void finish();

    // ---- before a bus is open (nobus_mode.cpp)
    void openBus(const char *name);
    bool configureBus(std::string_view text);
    void switchMode(Mode mode);

    // ---- the broadcast manager (bcm_mode.cpp)
    bool handleBcm(const qelva::socketcand::Message &message);
    void bcmLoop();
    void sendJobFrames(const std::vector<qelva::socketcand::Frame> &frames);
    void deliverBcm(const std::vector<qelva::socketcand::Frame> &frames);

    // ---- control mode (control_mode.cpp)
    bool handleControl(const qelva::socketcand::Message &message);
    void controlLoop();
    void countReceived(const FrameRecordX *records, int32_t count);

    // ---- raw mode (raw_mode.cpp)
    void queueSend(const qelva::socketcand::Frame &frame);
    void flushSends();
    void discardQueued();
    void startForwarding();
    // Stops the forwarder; with drain it first writes what the handle holds.
    void stopForwarding(bool drain);
    void workerLoop();
    void forwardLoop();
    int32_t readFrames(FrameRecordX *records, int32_t wanted, bool wait, QelvaResult &result);
    void appendFrame(const FrameRecordX &record, std::string &out);
};

} // namespace qelva::gateway
