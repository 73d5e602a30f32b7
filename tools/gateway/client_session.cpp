/*
 * Runs one client's session on a reader thread, from the greeting to the closing of the socket.
 * Received bytes go to the splitter, which calls back message() for a line or fault() for a
 * malformed one. Frames for the net are queued and flushed at the end of each chunk, and before
 * another command or an error is handled, so the client's order is kept. Output from the reader
 * and the worker meets in write(), under one lock. However the loop ends, finish() closes down in
 * a fixed order and sets finished_ last.
 */
#include "client_session.h"

#include "formatter.h"
#include "frame_view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qelva::gateway {

namespace {

using Clock = std::chrono::steady_clock;
using qelva::socketcand::Command;
using qelva::socketcand::Message;

constexpr const char *BUS_PREFIX = "qelva";
constexpr uint32_t READ_SLICE_MS = 100;
constexpr uint32_t WRITE_TIMEOUT_MS = 5000;
// How long an ending session waits for the client to close its side.
constexpr uint32_t CLOSE_DRAIN_MS = 1000;
// What the gateway offers beyond the protocol.
constexpr uint8_t OFFERED_EXTENSIONS =
    qelva::socketcand::RemoteFrames | qelva::socketcand::FdFrames;

uint64_t millisecondsSince(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

bool ServedNets::netOfBus(const char *name, uint32_t &net) const {
    size_t prefix = std::strlen(BUS_PREFIX);
    if (std::strncmp(name, BUS_PREFIX, prefix) != 0)
        return false;
    const char *digits = name + prefix;
    size_t count = std::strlen(digits);
    // At most three digits and no leading zero, so each net has a single spelling and the value
    // cannot overflow: "qelva0" and "qelva16" pass this test, "qelva" and "qelva07" do not.
    if (count == 0 || count > 3 || (count > 1 && digits[0] == '0'))
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(digits[i] - '0');
    }
    // net is written only on a match; after a false return it holds what the caller put there.
    for (uint32_t served : nets) {
        if (served == value) {
            net = value;
            return true;
        }
    }
    return false;
}

// served, settings and stopAll are kept as references, so they must outlive the session.
ClientSession::ClientSession(qelva::socketcand::net::Socket socket, const ServedNets &served,
                             const SessionSettings &settings, const std::atomic<bool> &stopAll)
    : socket_(std::move(socket)), served_(served), settings_(settings), stopAll_(stopAll) {}

ClientSession::~ClientSession() {
    stop();
}

// To be called once: assigning to a std::thread that is still joinable terminates the program.
void ClientSession::start() {
    reader_ = std::thread(&ClientSession::readLoop, this);
}

void ClientSession::stop() {
    if (!stopAll_)
        ending_ = true; // else the session ends by itself, delivering what it holds
    // Not joinable when start() never ran or an earlier stop() has already joined, so the
    // destructor may call stop() again.
    if (reader_.joinable())
        reader_.join();
}

bool ClientSession::write(const char *bytes, size_t count) {
    // Held for the whole send, so that a reply from the reader cannot land in the middle of a line
    // from the worker.
    std::lock_guard<std::mutex> hold(writeLock_);
    if (qelva::socketcand::net::sendAll(socket_, bytes, count, WRITE_TIMEOUT_MS) ==
        qelva::socketcand::net::Outcome::Done)
        return true;
    // This also makes clientStays false in finish(), so no time is spent draining frames to a
    // client that does not read.
    ending_ = true; // a client that does not read is given up
    socket_.shutdownBoth();
    return false;
}

void ClientSession::reply(Command command, const std::string &text) {
    Message message;
    message.command = command;
    // Text longer than the message's buffer is cut, and still ends in a null.
    std::snprintf(message.text, sizeof message.text, "%s", text.c_str());
    char out[qelva::socketcand::MESSAGE_BUFFER_SIZE];
    size_t length = qelva::socketcand::formatMessage(message, out);
    if (length > 0)
        write(out, length);
}

void ClientSession::end() {
    ending_ = true;
}

// ---- from the client ---------------------------------------------------------

// The next wait for the client's bytes: short enough to notice the greeting
// and idle limits.
uint32_t ClientSession::readSliceMs(uint64_t elapsedMs, uint64_t silentMs) const {
    // With a greeting limit of 10000 ms and 9960 elapsed, the wait is 40 ms instead of 100. The
    // inner min keeps the unsigned subtraction from wrapping once a limit has passed; the last
    // line turns a wait of 0 into 1.
    uint64_t slice = READ_SLICE_MS;
    if (mode_ == Mode::NoBus && settings_.greetingTimeoutMs > 0)
        slice = std::min<uint64_t>(slice,
                                   settings_.greetingTimeoutMs -
                                       std::min<uint64_t>(elapsedMs, settings_.greetingTimeoutMs));
    if (settings_.idleTimeoutMs > 0)
        slice = std::min<uint64_t>(
            slice, settings_.idleTimeoutMs - std::min<uint64_t>(silentMs, settings_.idleTimeoutMs));
    return static_cast<uint32_t>(std::max<uint64_t>(slice, 1));
}

void ClientSession::readLoop() {
    reply(Command::Hi);
    char chunk[16384];
    // Both clocks start after the greeting is written, so a slow write does not count against the
    // client.
    Clock::time_point started = Clock::now();
    Clock::time_point lastHeard = started;
    while (!ending_ && !stopAll_) {
        uint64_t elapsedMs = millisecondsSince(started);
        uint64_t silentMs = millisecondsSince(lastHeard);
        if (mode_ == Mode::NoBus && settings_.greetingTimeoutMs > 0 &&
            elapsedMs >= settings_.greetingTimeoutMs) {
            reply(Command::Error, "no bus opened in time");
            break;
        }
        if (settings_.idleTimeoutMs > 0 && silentMs >= settings_.idleTimeoutMs) {
            reply(Command::Error, "idle for too long");
            break;
        }
        size_t got = 0;
        qelva::socketcand::net::Outcome outcome = qelva::socketcand::net::receiveSome(
            socket_, chunk, sizeof chunk, got, readSliceMs(elapsedMs, silentMs));
        // Nothing arrived within the slice: go round again to look at the stop flags and the time
        // limits.
        if (outcome == qelva::socketcand::net::Outcome::TimedOut)
            continue;
        if (outcome != qelva::socketcand::net::Outcome::Done) {
            left_ = true; // the slot is free from this moment
            break;
        }
        // Any bytes count as a sign of life, even part of a line.
        lastHeard = Clock::now();
        splitter_.feed(chunk, got, *this);
        // Without this, a batch that is not full would wait until the client sends something more.
        flushSends();
    }
    finish();
}

// Ends the session without losing what either side is owed.
void ClientSession::finish() {
    // Asked to stop while the client is there: what the net already gave
    // this client's handle still goes out first.
    bool clientStays = stopAll_ && !ending_ && !left_;
    // These flags are set only after clientStays has been worked out from their old values.
    // Setting left_ now frees the client's slot before the slower closing below.
    ending_ = true;
    left_ = true;
    // The forwarder has to end before canClose, because it reads from the same handle. Queued
    // sends follow while the handle is still open.
    stopForwarding(clientStays);
    flushSends();
    if (handle_ != nullptr) {
        QelvaResult closed = canClose(handle_); // delivers what the client sent
        if (closed != QELVA_SUCCESS && settings_.log != nullptr) {
            char name[64] = {};
            canFormatError(closed, QELVA_TEXT_NAME, name, sizeof name);
            std::fprintf(settings_.log,
                         "qelva gateway: qelva%u: a client's frames may not all have reached "
                         "the net (close: %s)\n",
                         static_cast<unsigned>(net_), name);
        }
        handle_ = nullptr;
    }
    if (notForwarded_ > 0 && settings_.log != nullptr)
        std::fprintf(settings_.log,
                     "qelva gateway: qelva%u: %llu remote requests or FD frames not forwarded to a "
                     "client that did not ask for them\n",
                     static_cast<unsigned>(net_), static_cast<unsigned long long>(notForwarded_));
    {
        std::lock_guard<std::mutex> hold(writeLock_);
        qelva::socketcand::net::closeGracefully(socket_, CLOSE_DRAIN_MS);
    }
    // Must stay last: the accept loop destroys a session once it sees this flag.
    finished_ = true;
}

// Frames queued ahead of the malformed line go out before the error is reported.
void ClientSession::fault(qelva::socketcand::ParseError error) {
    flushSends();
    reply(Command::Error, qelva::socketcand::parseErrorText(error));
}

void ClientSession::message(std::string_view text) {
    Message parsed;
    qelva::socketcand::ParseError error = qelva::socketcand::parseMessage(text, parsed);
    // A line the parser does not know may still be bus configuration, which is tried only while no
    // bus is open.
    if (error == qelva::socketcand::ParseError::UnknownCommand) {
        flushSends();
        if (mode_ == Mode::NoBus && configureBus(text))
            return;
        reply(Command::Error, "unknown command"); // socketcand's words
        return;
    }
    if (error != qelva::socketcand::ParseError::None) {
        fault(error);
        return;
    }
    // A remote request counts as a frame only once its extension is granted. Otherwise it goes on
    // to handle(), and in raw mode gets "unknown command".
    bool frame = parsed.command == Command::Send || parsed.command == Command::FdSend ||
                 (parsed.command == Command::SendRtr &&
                  (extensions_ & qelva::socketcand::RemoteFrames) != 0);
    // Queued frames get no reply here. With no bus open, or in control mode, they go to handle()
    // instead.
    if (frame && (mode_ == Mode::Raw || mode_ == Mode::Bcm)) {
        queueSend(parsed.frame);
        return;
    }
    flushSends(); // what came before is on the net before this is answered
    handle(parsed);
}

void ClientSession::replyExtensions(uint8_t asked) {
    // Each request replaces the earlier grant, so asking for none withdraws them all. The answer
    // lists what was granted, not what was asked.
    extensions_ = asked & OFFERED_EXTENSIONS;
    Message answer;
    answer.command = Command::Extensions;
    answer.extensions = extensions_;
    char out[qelva::socketcand::MESSAGE_BUFFER_SIZE];
    size_t length = qelva::socketcand::formatMessage(answer, out);
    write(out, length);
}

void ClientSession::handle(const Message &message) {
    switch (message.command) {
    case Command::Echo:
        reply(Command::Echo);
        return;
    case Command::Extensions:
        replyExtensions(message.extensions);
        return;
    case Command::Open:
        if (mode_ != Mode::NoBus) {
            reply(Command::Error, "a bus is already open");
            return;
        }
        openBus(message.text);
        return;
    case Command::RawMode:
        switchMode(Mode::Raw);
        return;
    case Command::BcmMode:
        switchMode(Mode::Bcm);
        return;
    case Command::ControlMode:
        switchMode(Mode::Control);
        return;
    default:
        break;
    }
    // Before a bus is open, only the two plain send commands are told that the bus is missing.
    if (mode_ == Mode::NoBus) {
        reply(Command::Error, message.command == Command::Send || message.command == Command::FdSend
                                  ? "no bus open"
                                  : "unknown command");
        return;
    }
    // Each helper returns false for a command it does not take, which leads to the error below.
    // Raw mode has no helper here, so whatever gets this far is refused.
    if ((mode_ == Mode::Bcm && handleBcm(message)) ||
        (mode_ == Mode::Control && handleControl(message)))
        return;
    // A server's message, another mode's command, or an extension not asked for.
    reply(Command::Error, "unknown command");
}

} // namespace qelva::gateway
