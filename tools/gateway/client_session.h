// One socketcand client of the gateway: greets it, lets it open one of the
// served buses on a handle of its own, switches to raw mode, and then moves
// frames both ways until either side ends. Every line the client sends is
// checked; a malformed one is answered with "< error ... >" and skipped.
#pragma once

#include "parser.h"
#include "qelva.h"
#include "socket.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gateway {

struct ServedNets {
    std::vector<uint32_t> nets;
    // The net of a bus name "qelvaN"; false when it is not served.
    bool netOfBus(const char *name, uint32_t &net) const;
};

class ClientSession : private socketcand::MessageSplitter::Sink {
  public:
    ClientSession(socketcand_net::Socket socket, const ServedNets &served,
                  const std::atomic<bool> &stopAll);
    ~ClientSession();
    ClientSession(const ClientSession &) = delete;
    ClientSession &operator=(const ClientSession &) = delete;

    void start();
    bool finished() const { return finished_; }
    // Ends the session and waits for its threads.
    void stop();

  private:
    enum class Mode { NoBus, Bcm, Raw };
    static constexpr int32_t SEND_BATCH = 64;

    socketcand_net::Socket socket_;
    const ServedNets &served_;
    const std::atomic<bool> &stopAll_;
    std::mutex writeLock_;
    std::thread reader_;
    std::thread forwarder_;
    std::atomic<bool> ending_{false};
    std::atomic<bool> forwarding_{false};
    std::atomic<bool> draining_{false}; // the forwarder empties the queue before it ends
    std::atomic<bool> finished_{false};
    Mode mode_ = Mode::NoBus;
    QelvaHandle handle_ = nullptr;
    uint32_t net_ = 0;
    socketcand::MessageSplitter splitter_;
    FrameRecord pending_[SEND_BATCH];
    int32_t pendingCount_ = 0;

    void readLoop();
    void forwardLoop();
    void message(std::string_view text) override;
    void fault(socketcand::ParseError error) override;
    void handle(const socketcand::Message &message);
    void openBus(const char *name);
    void queueSend(const socketcand::Frame &frame);
    void flushSends();
    void startForwarding();
    // Stops the forwarder; with drain it first writes what the handle holds.
    void stopForwarding(bool drain);
    bool write(const char *bytes, size_t count);
    void reply(socketcand::Command command, const std::string &text = "");
    void end();
};

} // namespace gateway
