#include "session.h"

#include "formatter.h"

#include <algorithm>
#include <new>

namespace qelva::remote {

namespace {

using Clock = std::chrono::steady_clock;
using qelva::socketcand::Command;

constexpr uint32_t WAIT_FOREVER = 0xFFFFFFFFu;
constexpr uint32_t READ_SLICE_MS = 50;
constexpr uint32_t FIRST_BACKOFF_MS = 100;
constexpr uint32_t LAST_BACKOFF_MS = 2000;
constexpr size_t READ_CHUNK = 16384;
// Echoes are written at most this often (the worker covers what is sent
// meanwhile), so that a stream of small sends is not met by as many answers.
constexpr auto ECHO_INTERVAL = std::chrono::milliseconds(2);
constexpr uint32_t COVER_SLICE_MS = 2;
// How long a close waits for the server to end the connection after the
// confirmation wait: at least a moment even when that wait used all its time.
constexpr uint32_t MIN_DRAIN_MS = 50;
constexpr uint32_t MAX_DRAIN_MS = 1000;
// Bytes queued for the writer before callers wait for it.
constexpr size_t MAX_PENDING_BYTES = 256 * 1024;
// How long the writer watches for more after a write before it sleeps.
constexpr auto WRITER_WATCH = std::chrono::microseconds(50);
// A send this long after the last one writes its frames itself.
constexpr int64_t IDLE_GAP_NS = 100000;

// Never destroyed: a handle still open at exit has a worker thread, and its
// session must outlive every static destructor.
qelva::kit::RecordPool<Session> &sessions = *new qelva::kit::RecordPool<Session>;

void appendMessage(std::string &out, const qelva::socketcand::Message &message) {
    char text[qelva::socketcand::MESSAGE_BUFFER_SIZE];
    size_t length = qelva::socketcand::formatMessage(message, text);
    out.append(text, length);
}

// The bound of a close: the handle's transmit timeout, or the net's command
// timeout when the handle has none.
uint32_t closeTimeoutOf(uint32_t txTimeout, const qelva::remote::config::NetConfig &config) {
    if (txTimeout == 0 || txTimeout == WAIT_FOREVER)
        return config.commandTimeoutMs;
    return std::min<uint32_t>(txTimeout, qelva::remote::config::MAX_TIMEOUT_MS);
}

} // namespace

Session &Session::acquire() {
    return sessions.take();
}

void Session::resetState() {
    report_ = QELVA_SUCCESS;
    lastFailure_ = QELVA_SUCCESS;
    filter_.clear();
    rates_ = qelva::kit::KeptBaudrates{};
    counters_ = SessionCounters{};
    echoOutstanding_ = false;
    echoFrames_ = 0;
    uncovered_ = 0;
    brokenBySend_ = false;
    backoffMs_ = FIRST_BACKOFF_MS;
    closing_ = false;
    unreportedUnconfirmed_ = 0;
}

QelvaResult Session::open(const HandleBlock *owner, const qelva::remote::config::NetConfig &config,
                          uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        resetState();
        config_ = config;
        rxTimeout_ = rxTimeout;
        closeTimeoutMs_ = closeTimeoutOf(txTimeout, config);
        queue_.reset(rxQueueSize);
    }
    stop_ = false;
    qelva::socketcand::net::Socket connected;
    uint8_t extensions = 0;
    QelvaResult result =
        establishConnection(config, connected, splitter_, *this, nullptr, extensions);
    extensions_ = extensions;
    {
        std::lock_guard<std::mutex> out(outLock_);
        pendingOut_.clear();
        writerStop_ = false;
    }
    if (result == QELVA_SUCCESS) {
        std::lock_guard<std::mutex> writing(writeLock_);
        std::lock_guard<std::mutex> hold(lock_);
        socket_ = std::move(connected);
        linkUp_ = true;
        linkAlive_ = true;
        counters_.connected = true;
        owner_ = owner;
        try {
            writer_ = std::thread(&Session::writeLoop, this);
            worker_ = std::thread(&Session::run, this);
        } catch (...) {
            owner_ = nullptr;
            linkUp_ = false;
            linkAlive_ = false;
            socket_.close();
            result = QELVA_INSUFFICIENT_RESOURCES;
        }
    }
    if (result != QELVA_SUCCESS && writer_.joinable()) {
        stopWriter();
    }
    if (result != QELVA_SUCCESS)
        sessions.giveBack(*this);
    return result;
}

QelvaResult Session::close(const HandleBlock *owner) {
    QelvaResult result = QELVA_SUCCESS;
    Clock::time_point deadline;
    {
        std::unique_lock<std::mutex> held(lock_);
        if (owner_ != owner)
            return QELVA_INVALID_HANDLE;
        owner_ = nullptr;
        closing_ = true;
        // What was accepted goes first: wait until the server has confirmed
        // every frame (or the link is gone, or the time is up).
        deadline = Clock::now() + std::chrono::milliseconds(closeTimeoutMs_);
        changed_.wait_until(held, deadline, [&] { return counters_.inFlight == 0 || !linkAlive_; });
        if (counters_.inFlight > 0 || unreportedUnconfirmed_ > 0)
            result =
                unreportedUnconfirmed_ > 0 && report_ != QELVA_SUCCESS ? report_ : QELVA_TX_TIMEOUT;
    }
    changed_.notify_all();
    stopWriter(); // what is queued is written first
    stop_ = true;
    {
        // End of stream after the last frame: the server reads everything,
        // answers, and closes; the worker reads until then.
        std::lock_guard<std::mutex> writing(writeLock_);
        socket_.shutdownSending();
    }
    if (worker_.joinable())
        worker_.join();
    {
        std::lock_guard<std::mutex> writing(writeLock_);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        uint32_t drainMs = static_cast<uint32_t>(std::max<int64_t>(left.count(), 0));
        qelva::socketcand::net::closeGracefully(
            socket_, std::min(std::max(drainMs, MIN_DRAIN_MS), MAX_DRAIN_MS));
        linkUp_ = false;
        linkAlive_ = false;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.release();
        resetState();
    }
    sessions.giveBack(*this);
    return result;
}

// ---- sending ---------------------------------------------------------------

QelvaResult Session::send(const HandleBlock *owner, const Frame *frames, int32_t count) {
    // Formatted before any lock is taken; the writer thread writes it.
    thread_local std::string text;
    text.clear();
    for (int32_t i = 0; i < count; ++i) {
        qelva::socketcand::Message message;
        message.command = qelva::socketcand::isFd(frames[i])       ? Command::FdSend
                          : qelva::socketcand::isRemote(frames[i]) ? Command::SendRtr
                                                                   : Command::Send;
        message.frame = frames[i];
        appendMessage(text, message);
    }
    std::unique_lock<std::mutex> out(outLock_);
    uint32_t timeoutMs = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        timeoutMs = config_.socketTimeoutMs;
    }
    // A writer that cannot get rid of what is queued holds the callers back,
    // up to the socket timeout, as a full socket would.
    if (pendingOut_.size() > MAX_PENDING_BYTES &&
        !drained_.wait_for(out, std::chrono::milliseconds(timeoutMs),
                           [&] { return pendingOut_.size() <= MAX_PENDING_BYTES || writerStop_; }))
        return QELVA_SOCK_CONN_TIMEOUT;
    bool withEcho = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (owner_ != owner)
            return QELVA_INVALID_HANDLE;
        if (QelvaResult report = takeReport())
            return report;
        if (!linkAlive_)
            return lastFailure_ != QELVA_SUCCESS ? lastFailure_ : QELVA_SOCK_HOST_NOT_FOUND;
        withEcho = bookFrames(static_cast<uint32_t>(count), true);
    }
    if (withEcho)
        appendEcho(text);
    auto now = Clock::now().time_since_epoch().count();
    if (pendingOut_.empty() && !directWriting_ && writerSleeping_ &&
        now - lastWrite_ > IDLE_GAP_NS) {
        // A frame after a quiet moment goes out on this thread at once; what
        // others queue meanwhile waits until it has (the order is kept).
        directWriting_ = true;
        lastWrite_ = now;
        uint64_t generation = linkGeneration_;
        out.unlock();
        writeBatch(text, generation);
        out.lock();
        directWriting_ = false;
        if (writerSleeping_)
            outChanged_.notify_one(); // what was queued meanwhile, or the stop
        return QELVA_SUCCESS;
    }
    lastWrite_ = now;
    pendingOut_ += text;
    ++appended_;
    if (writerSleeping_ && !directWriting_)
        outChanged_.notify_one();
    return QELVA_SUCCESS;
}

// The lost connection not yet reported, once (0 when there is none). Under lock_.
QelvaResult Session::takeReport() {
    QelvaResult report = report_;
    report_ = QELVA_SUCCESS;
    if (report != QELVA_SUCCESS)
        unreportedUnconfirmed_ = 0;
    return report;
}

// Counts frames as in flight; with mayEcho, books an echo to follow them
// when none is outstanding and the last is long enough ago (its answer may
// come back before the caller gets the lock again). Under lock_.
bool Session::bookFrames(uint32_t frames, bool mayEcho) {
    uncovered_ += frames;
    counters_.inFlight += frames;
    if (!mayEcho || echoOutstanding_ || uncovered_ == 0 || Clock::now() - echoSent_ < ECHO_INTERVAL)
        return false;
    echoOutstanding_ = true;
    echoFrames_ = uncovered_;
    echoSent_ = Clock::now();
    uncovered_ = 0;
    return true;
}

void Session::appendEcho(std::string &out) {
    qelva::socketcand::Message echo;
    echo.command = Command::Echo;
    appendMessage(out, echo);
}

// The writer: takes what callers queued and writes it in one piece, so that
// a stream of small sends becomes a few large writes. After a write it
// watches the queue for a moment before it sleeps, so that a caller in a
// stream never has to wake it.
void Session::writeLoop() {
    std::string batch;
    while (true) {
        uint64_t generation = 0;
        {
            std::unique_lock<std::mutex> out(outLock_);
            if (pendingOut_.empty() && !writerStop_) {
                uint64_t seen = appended_;
                out.unlock();
                auto until = Clock::now() + WRITER_WATCH;
                while (appended_ == seen && Clock::now() < until)
                    std::this_thread::yield();
                out.lock();
            }
            if (pendingOut_.empty() || directWriting_) {
                writerSleeping_ = true;
                outChanged_.wait(
                    out, [&] { return (!pendingOut_.empty() || writerStop_) && !directWriting_; });
                writerSleeping_ = false;
            }
            if (pendingOut_.empty())
                return; // stopped, everything written
            batch.swap(pendingOut_);
            pendingOut_.clear();
            generation = linkGeneration_;
        }
        drained_.notify_all();
        writeBatch(batch, generation);
        batch.clear();
    }
}

void Session::writeBatch(const std::string &batch, uint64_t generation) {
    std::lock_guard<std::mutex> writing(writeLock_);
    if (!linkUp_ || generation != linkGeneration_)
        return; // bytes of a link already given up (their frames counted as unconfirmed)
    uint32_t timeoutMs = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        timeoutMs = config_.socketTimeoutMs;
    }
    QelvaResult result = resultOfOutcome(
        qelva::socketcand::net::sendAll(socket_, batch.data(), batch.size(), timeoutMs));
    if (result == QELVA_SUCCESS)
        return;
    // Part of the text may have gone: the stream cannot go on. The next call
    // reports the loss; the worker reconnects.
    linkUp_ = false;
    linkAlive_ = false;
    socket_.shutdownBoth();
    std::lock_guard<std::mutex> hold(lock_);
    brokenBySend_ = true;
    report_ = result;
    lastFailure_ = result;
    counters_.connected = false;
}

void Session::stopWriter() {
    {
        std::lock_guard<std::mutex> out(outLock_);
        writerStop_ = true;
    }
    outChanged_.notify_all();
    drained_.notify_all();
    if (writer_.joinable())
        writer_.join();
}

void Session::confirmEcho() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!echoOutstanding_)
            return; // an echo nobody asked for
        echoOutstanding_ = false;
        counters_.inFlight -= std::min(echoFrames_, counters_.inFlight);
        echoFrames_ = 0;
    }
    if (closing_)
        changed_.notify_all();
    coverSentFrames();
}

// Queues an echo for the frames sent since the last one. The worker never
// waits for the socket (it is the one reading): the writer writes it.
void Session::coverSentFrames() {
    std::lock_guard<std::mutex> out(outLock_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!linkAlive_ || writerStop_ || !bookFrames(0, true))
            return;
    }
    appendEcho(pendingOut_);
    ++appended_;
    if (writerSleeping_)
        outChanged_.notify_one();
}

// ---- receiving -------------------------------------------------------------

void Session::queueFrame(const Frame &frame) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!filter_.admits(qelva::kit::filterKey(frame.id)))
            return;
        queue_.push(frame); // a drop wakes the reader too: it reports the loss
    }
    changed_.notify_all();
}

void Session::message(std::string_view text) {
    qelva::socketcand::Message parsed;
    if (qelva::socketcand::parseMessage(text, parsed) != qelva::socketcand::ParseError::None) {
        fault(qelva::socketcand::ParseError::None);
        return;
    }
    switch (parsed.command) {
    case Command::Frame:
    case Command::Rtr:
    case Command::FdFrame:
        queueFrame(parsed.frame);
        return;
    case Command::Echo:
        confirmEcho();
        return;
    case Command::Error: {
        std::lock_guard<std::mutex> hold(lock_);
        ++counters_.serverErrors;
        return;
    }
    case Command::Ok:
    case Command::Hi:
    case Command::Extensions: // a late answer to the probe
        return;
    default: // a client's command from a server
        fault(qelva::socketcand::ParseError::UnknownCommand);
        return;
    }
}

void Session::fault(qelva::socketcand::ParseError) {
    std::lock_guard<std::mutex> hold(lock_);
    ++counters_.malformed;
}

QelvaResult Session::receive(const HandleBlock *owner, Frame *frames, int32_t wanted,
                             int32_t &taken, bool wait, bool continuing) {
    taken = 0;
    std::unique_lock<std::mutex> held(lock_);
    if (owner_ != owner)
        return QELVA_INVALID_HANDLE;
    if (continuing && (report_ != QELVA_SUCCESS || queue_.lossPending()))
        return QELVA_SUCCESS; // left for the next call to report
    auto news = [&] {
        return owner_ != owner || !queue_.empty() || queue_.lossPending() ||
               report_ != QELVA_SUCCESS;
    };
    if (wanted > 0 && wait && !news() && !filter_.empty()) {
        if (rxTimeout_ == WAIT_FOREVER)
            changed_.wait(held, news);
        else
            changed_.wait_for(held, std::chrono::milliseconds(rxTimeout_), news);
    }
    if (owner_ != owner)
        return QELVA_HANDLE_FORCED_CLOSE;
    if (QelvaResult report = takeReport())
        return report;
    if (wanted == 0)
        return QELVA_SUCCESS;
    if (queue_.takeLossReport())
        return QELVA_MESSAGE_LOST;
    if (queue_.empty()) {
        if (filter_.empty())
            return QELVA_NO_ID_ENABLED;
        return wait ? QELVA_RX_TIMEOUT : QELVA_SUCCESS;
    }
    for (; taken < wanted && !queue_.empty(); ++taken) {
        frames[taken] = queue_.front();
        queue_.pop();
    }
    return QELVA_SUCCESS;
}

// ---- status and commands -----------------------------------------------------

QelvaResult Session::counters(const HandleBlock *owner, SessionCounters &out) {
    std::lock_guard<std::mutex> hold(lock_);
    if (owner_ != owner)
        return QELVA_INVALID_HANDLE;
    out = counters_;
    out.waiting = static_cast<uint32_t>(queue_.size());
    out.dropped = queue_.dropped();
    return QELVA_SUCCESS;
}

QelvaResult Session::command(const HandleBlock *owner, uint32_t code, void *argument) {
    std::lock_guard<std::mutex> hold(lock_);
    if (owner_ != owner)
        return QELVA_INVALID_HANDLE;
    try {
        return qelva::kit::runStandardCommand(code, argument, filter_, rates_);
    } catch (const std::bad_alloc &) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
}

// ---- the worker ----------------------------------------------------------------

void Session::run() {
    while (!stop_) {
        if (linkAlive_) {
            readTraffic();
            continue;
        }
        if (socket_.valid()) // a failed send gave the link up
            loseLink(QELVA_SOCK_HOST_NOT_FOUND);
        if (closing_)
            break; // nothing is sent again on a link given up while closing
        reconnect();
    }
}

void Session::readTraffic() {
    char chunk[READ_CHUNK];
    size_t got = 0;
    bool toCover = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        toCover = uncovered_ > 0 && !echoOutstanding_;
    }
    qelva::socketcand::net::Outcome outcome = qelva::socketcand::net::receiveSome(
        socket_, chunk, sizeof chunk, got, toCover ? COVER_SLICE_MS : READ_SLICE_MS);
    if (outcome == qelva::socketcand::net::Outcome::Done) {
        splitter_.feed(chunk, got, *this);
        checkEchoDeadline();
    } else if (outcome == qelva::socketcand::net::Outcome::TimedOut) {
        checkEchoDeadline();
        coverSentFrames();
    } else if (!stop_) {
        loseLink(QELVA_SOCK_HOST_NOT_FOUND);
    }
}

void Session::checkEchoDeadline() {
    bool late = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        late = echoOutstanding_ &&
               Clock::now() - echoSent_ > std::chrono::milliseconds(config_.commandTimeoutMs);
    }
    if (late)
        loseLink(QELVA_SOCK_CMD_TIMEOUT);
}

void Session::loseLink(QelvaResult why) {
    {
        std::lock_guard<std::mutex> writing(writeLock_);
        linkUp_ = false;
        linkAlive_ = false;
        socket_.close();
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        bool bySend = brokenBySend_;
        if (bySend) {
            brokenBySend_ = false; // the writer that failed set the report
        } else {
            report_ = why;
            lastFailure_ = why;
            unreportedUnconfirmed_ += counters_.inFlight;
        }
        counters_.connected = false;
        if (report_ != QELVA_SUCCESS && bySend)
            unreportedUnconfirmed_ += counters_.inFlight;
        counters_.unconfirmed += counters_.inFlight;
        counters_.inFlight = 0;
        echoOutstanding_ = false;
        echoFrames_ = 0;
        uncovered_ = 0;
        backoffMs_ = FIRST_BACKOFF_MS;
    }
    {
        std::lock_guard<std::mutex> out(outLock_);
        pendingOut_.clear(); // those frames are counted as unconfirmed
        ++linkGeneration_;
    }
    drained_.notify_all();
    splitter_.reset();
    changed_.notify_all();
}

void Session::reconnect() {
    uint32_t pauseMs = 0;
    qelva::remote::config::NetConfig config;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pauseMs = backoffMs_;
        backoffMs_ = std::min(backoffMs_ * 2, LAST_BACKOFF_MS);
        config = config_;
    }
    auto until = Clock::now() + std::chrono::milliseconds(pauseMs);
    while (!stop_ && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(pauseMs, 20)));
    if (stop_)
        return;
    qelva::socketcand::net::Socket connected;
    uint8_t extensions = 0;
    QelvaResult result =
        establishConnection(config, connected, splitter_, *this, &stop_, extensions);
    if (result == QELVA_OPERATION_ABORTED)
        return;
    if (result == QELVA_SUCCESS)
        extensions_ = extensions;
    std::lock_guard<std::mutex> writing(writeLock_);
    std::lock_guard<std::mutex> hold(lock_);
    if (result != QELVA_SUCCESS) {
        lastFailure_ = result;
        return;
    }
    socket_ = std::move(connected);
    linkUp_ = true;
    linkAlive_ = true;
    lastFailure_ = QELVA_SUCCESS;
    counters_.connected = true;
    ++counters_.reconnects;
    backoffMs_ = FIRST_BACKOFF_MS;
}

} // namespace qelva::remote
