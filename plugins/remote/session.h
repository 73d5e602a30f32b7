// One handle's connection to a socketcand server, in raw mode.
//
// A worker thread reads the server's messages: frames go through the
// handle's filter into its receive queue (the kit's, with its loss report;
// frames keep the server's timestamps), echoes confirm the frames sent
// before them, malformed lines are counted and skipped. Sending happens on
// the caller's thread. One "< echo >" at a time is outstanding: a send adds
// one when none is, and when it comes back the worker sends the next for
// the frames sent meanwhile. Frames stay "in flight" until an echo written
// after them comes back.
//
// When the connection is lost (closed, reset, a write or an echo that does
// not complete in time), the next take, read, send or write reports it once;
// the worker reconnects with growing pauses, and frames already received
// stay queued. Sessions come from the kit's record pool, never freed, only
// reused: the library may call an operation of a handle after its close
// returned, and that call must find memory it can lock and an owner that is
// no longer its block.
#pragma once

#include "commands.h"
#include "handshake.h"
#include "id_filter.h"
#include "net_config.h"
#include "parser.h"
#include "publish.h"
#include "qelva.h"
#include "receive_queue.h"
#include "record_pool.h"
#include "socket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelva::remote {

using qelva::kit::Frame;

// Counters a status query shows.
struct SessionCounters {
    uint32_t waiting = 0;      // frames in the receive queue
    uint32_t inFlight = 0;     // frames sent and not yet confirmed
    uint64_t dropped = 0;      // frames dropped because the receive queue was full
    uint32_t malformed = 0;    // server lines that could not be read
    uint32_t serverErrors = 0; // "< error ... >" lines from the server
    uint32_t unconfirmed = 0;  // frames whose confirmation a lost connection took with it
    uint32_t reconnects = 0;
    bool connected = false;
};

class Session : private qelva::socketcand::MessageSplitter::Sink {
  public:
    qelva::kit::ExtensionRecord<Session> extension{PLUGIN_MAGIC, this};

    // Takes a free session (or makes one); throws std::bad_alloc.
    static Session &acquire();

    // Connects and starts the worker; on failure the session is free again.
    QelvaResult open(const HandleBlock *owner, const qelva::remote::config::NetConfig &config,
                     uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout);
    // Waits (up to the close timeout) until the server confirmed every frame
    // sent, ends the connection gracefully, stops the worker and frees the
    // session for reuse. Returns 0, QELVA_INVALID_HANDLE for another owner,
    // QELVA_TX_TIMEOUT when frames were still unconfirmed at the deadline, or
    // the loss not yet reported that took frames with it.
    QelvaResult close(const HandleBlock *owner);

    QelvaResult send(const HandleBlock *owner, const Frame *frames, int32_t count);
    // Moves up to `wanted` frames out; `wait` waits up to the read timeout.
    // A call that continues one that already moved frames reports nothing.
    QelvaResult receive(const HandleBlock *owner, Frame *frames, int32_t wanted, int32_t &taken,
                        bool wait, bool continuing);
    QelvaResult counters(const HandleBlock *owner, SessionCounters &out);
    // True when the protocol and this server carry the frame: no events or
    // classic length codes above 8, remote requests and FD frames only
    // through a server that granted their extension.
    bool carries(const Frame &frame) const {
        uint8_t granted = extensions_;
        return qelva::socketcand::carries(frame) &&
               (!qelva::socketcand::isRemote(frame) ||
                (granted & qelva::socketcand::RemoteFrames) != 0) &&
               (!qelva::socketcand::isFd(frame) || (granted & qelva::socketcand::FdFrames) != 0);
    }
    // Filter and bit-rate commands; others give QELVA_NOT_SUPPORTED.
    QelvaResult command(const HandleBlock *owner, uint32_t code, void *argument);

  private:
    // ---- the connection, written by the worker (and open) under writeLock_
    std::mutex writeLock_;
    qelva::socketcand::net::Socket socket_;
    bool linkUp_ = false;

    // ---- the outgoing stream: callers queue, the writer thread writes.
    // Lock order: outLock_, then lock_; writeLock_ is never held with outLock_.
    std::mutex outLock_;
    std::condition_variable outChanged_; // something queued, or the stop
    std::condition_variable drained_;    // the writer took the queue
    std::string pendingOut_;
    bool writerStop_ = false;
    bool directWriting_ = false; // a caller writes its frames itself (under outLock_)
    int64_t lastWrite_ = 0;      // steady clock of the last send's queuing (under outLock_)
    std::atomic<bool> writerSleeping_{false};
    std::atomic<uint64_t> appended_{0};       // counts appends, for the writer's watch
    std::atomic<uint64_t> linkGeneration_{0}; // raised when a link is given up
    std::thread writer_;

    // ---- state shared with callers, under lock_
    std::mutex lock_;
    std::condition_variable changed_; // a frame, a loss, a report, or the close
    const HandleBlock *owner_ = nullptr;
    qelva::remote::config::NetConfig config_;
    uint32_t rxTimeout_ = 0;
    uint32_t closeTimeoutMs_ = 0;
    std::atomic<bool> closing_{false};
    std::atomic<uint8_t> extensions_{0}; // what the server granted (qelva::socketcand::Extension)
    uint32_t unreportedUnconfirmed_ = 0; // frames a loss not yet reported took with it
    qelva::kit::ReceiveQueue queue_;
    QelvaResult report_ = QELVA_SUCCESS;      // a lost connection, not yet reported
    QelvaResult lastFailure_ = QELVA_SUCCESS; // why the link is down
    qelva::kit::IdFilter filter_;
    qelva::kit::KeptBaudrates rates_; // kept for canGetBaudrate: the server's bus has its own
    SessionCounters counters_;
    // The outstanding echo: the frames it confirms and when it was written.
    bool echoOutstanding_ = false;
    uint32_t echoFrames_ = 0;
    std::chrono::steady_clock::time_point echoSent_;
    uint32_t uncovered_ = 0;    // frames sent since the outstanding echo
    bool brokenBySend_ = false; // a failed send already reported the loss
    uint32_t backoffMs_ = 0;

    // ---- the worker
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> linkAlive_{false}; // linkUp_, for the worker's loop
    qelva::socketcand::MessageSplitter splitter_;

    void run();
    void readTraffic();
    void reconnect();
    void loseLink(QelvaResult why);
    void checkEchoDeadline();
    void message(std::string_view text) override;
    void fault(qelva::socketcand::ParseError error) override;
    void queueFrame(const Frame &frame);
    void confirmEcho();
    void coverSentFrames();
    bool bookFrames(uint32_t frames, bool mayEcho);
    QelvaResult takeReport();
    static void appendEcho(std::string &out);
    void writeLoop();
    void writeBatch(const std::string &batch, uint64_t generation);
    void stopWriter();
    void resetState();
};

} // namespace qelva::remote
