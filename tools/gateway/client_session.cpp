#include "client_session.h"

#include "formatter.h"
#include "records.h"
#include "socket.h"

#include <cstdio>
#include <cstring>

namespace gateway {

namespace {

using socketcand::Command;
using socketcand::Message;

constexpr const char *BUS_PREFIX = "qelva";
constexpr uint32_t READ_SLICE_MS = 100;
constexpr uint32_t WRITE_TIMEOUT_MS = 5000;
constexpr uint32_t RX_QUEUE_SIZES[] = {32768, 4096, 1024, 256};
constexpr uint32_t TX_QUEUE_SIZE = 256;
constexpr uint32_t FORWARD_READ_TIMEOUT_MS = 100;
constexpr int32_t FORWARD_BATCH = 64;
// How long an ending session waits for the client to close its side.
constexpr uint32_t CLOSE_DRAIN_MS = 1000;

std::string resultName(QelvaResult result) {
    char name[64] = {};
    canFormatError(result, QELVA_TEXT_NAME, name, sizeof name);
    return name;
}

} // namespace

bool ServedNets::netOfBus(const char *name, uint32_t &net) const {
    size_t prefix = std::strlen(BUS_PREFIX);
    if (std::strncmp(name, BUS_PREFIX, prefix) != 0)
        return false;
    const char *digits = name + prefix;
    size_t count = std::strlen(digits);
    if (count == 0 || count > 3 || (count > 1 && digits[0] == '0'))
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(digits[i] - '0');
    }
    for (uint32_t served : nets) {
        if (served == value) {
            net = value;
            return true;
        }
    }
    return false;
}

ClientSession::ClientSession(socketcand_net::Socket socket, const ServedNets &served,
                             const std::atomic<bool> &stopAll)
    : socket_(std::move(socket)), served_(served), stopAll_(stopAll) {}

ClientSession::~ClientSession() {
    stop();
}

void ClientSession::start() {
    reader_ = std::thread(&ClientSession::readLoop, this);
}

void ClientSession::stop() {
    if (!stopAll_)
        ending_ = true; // else the session ends by itself, delivering what it holds
    if (reader_.joinable())
        reader_.join();
}

bool ClientSession::write(const char *bytes, size_t count) {
    std::lock_guard<std::mutex> hold(writeLock_);
    if (socketcand_net::sendAll(socket_, bytes, count, WRITE_TIMEOUT_MS) == socketcand_net::Outcome::Done)
        return true;
    ending_ = true; // a client that does not read is given up
    socket_.shutdownBoth();
    return false;
}

void ClientSession::reply(Command command, const std::string &text) {
    Message message;
    message.command = command;
    std::snprintf(message.text, sizeof message.text, "%s", text.c_str());
    char out[socketcand::MESSAGE_BUFFER_SIZE];
    size_t length = socketcand::formatMessage(message, out);
    if (length > 0)
        write(out, length);
}

void ClientSession::end() {
    ending_ = true;
}

// ---- from the client ---------------------------------------------------------

void ClientSession::readLoop() {
    reply(Command::Hi);
    char chunk[16384];
    while (!ending_ && !stopAll_) {
        size_t got = 0;
        socketcand_net::Outcome outcome =
            socketcand_net::receiveSome(socket_, chunk, sizeof chunk, got, READ_SLICE_MS);
        if (outcome == socketcand_net::Outcome::TimedOut)
            continue;
        if (outcome != socketcand_net::Outcome::Done)
            break;
        splitter_.feed(chunk, got, *this);
        flushSends();
    }
    // Asked to stop while the client is there: what the net already gave
    // this client's handle still goes out first.
    bool clientStays = stopAll_ && !ending_;
    ending_ = true;
    stopForwarding(clientStays);
    flushSends();
    if (handle_ != nullptr) {
        canClose(handle_); // delivers what the client sent
        handle_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(writeLock_);
        socketcand_net::closeGracefully(socket_, CLOSE_DRAIN_MS);
    }
    finished_ = true;
}

void ClientSession::fault(socketcand::ParseError error) {
    flushSends();
    reply(Command::Error, socketcand::parseErrorText(error));
}

void ClientSession::message(std::string_view text) {
    Message parsed;
    socketcand::ParseError error = socketcand::parseMessage(text, parsed);
    if (error != socketcand::ParseError::None) {
        fault(error);
        return;
    }
    if ((parsed.command == Command::Send || parsed.command == Command::SendRtr) &&
        mode_ != Mode::NoBus) {
        queueSend(parsed.frame);
        return;
    }
    flushSends(); // what came before is on the net before this is answered
    handle(parsed);
}

void ClientSession::handle(const Message &message) {
    switch (message.command) {
    case Command::Echo:
        reply(Command::Echo);
        return;
    case Command::Open:
        if (mode_ != Mode::NoBus) {
            reply(Command::Error, "a bus is already open");
            return;
        }
        openBus(message.text);
        return;
    case Command::RawMode:
        if (mode_ == Mode::NoBus) {
            reply(Command::Error, "no bus open");
            return;
        }
        reply(Command::Ok); // before any frame, so the answer comes first
        startForwarding();
        return;
    case Command::BcmMode:
        if (mode_ == Mode::NoBus) {
            reply(Command::Error, "no bus open");
            return;
        }
        stopForwarding(false);
        mode_ = Mode::Bcm;
        reply(Command::Ok);
        return;
    case Command::Send:
    case Command::SendRtr:
        reply(Command::Error, "no bus open");
        return;
    default:
        reply(Command::Error,
              std::string("command not supported: ") + socketcand::commandWord(message.command));
        return;
    }
}

void ClientSession::openBus(const char *name) {
    uint32_t net = 0;
    if (!served_.netOfBus(name, net)) {
        reply(Command::Error, std::string("no such bus: ") + name);
        end(); // as the protocol says: the connection ends
        return;
    }
    // The largest receive queue the net's backend takes.
    QelvaHandle handle = nullptr;
    QelvaResult result = QELVA_INVALID_PARAMETER;
    for (uint32_t rxQueueSize : RX_QUEUE_SIZES) {
        result = canOpen(net, 0, TX_QUEUE_SIZE, rxQueueSize, 0, FORWARD_READ_TIMEOUT_MS, &handle);
        if (result != QELVA_INVALID_PARAMETER)
            break;
    }
    if (result != QELVA_SUCCESS) {
        reply(Command::Error, "cannot open " + std::string(name) + ": " + resultName(result));
        end();
        return;
    }
    // Everything a classic frame can carry; events stay on this side.
    uint32_t count = STANDARD_ID_MASK + 1;
    canIdRegionAdd(handle, 0, &count);
    count = EXTENDED_ID_MASK + 1;
    canIdRegionAdd(handle, EXTENDED_ID_FLAG, &count);
    handle_ = handle;
    net_ = net;
    mode_ = Mode::Bcm;
    reply(Command::Ok);
}

void ClientSession::queueSend(const socketcand::Frame &frame) {
    socketcand::storeFrame(socketcand::TimedFrame{frame, 0}, pending_[pendingCount_++]);
    if (pendingCount_ == SEND_BATCH)
        flushSends();
}

void ClientSession::flushSends() {
    if (pendingCount_ == 0 || handle_ == nullptr)
        return;
    int32_t count = pendingCount_;
    pendingCount_ = 0;
    QelvaResult result = canSend(handle_, pending_, &count);
    if (result != QELVA_SUCCESS)
        reply(Command::Error, "send failed: " + resultName(result));
}

// ---- to the client -------------------------------------------------------------

void ClientSession::startForwarding() {
    mode_ = Mode::Raw;
    if (forwarding_)
        return;
    forwarding_ = true;
    try {
        forwarder_ = std::thread(&ClientSession::forwardLoop, this);
    } catch (...) {
        forwarding_ = false;
        end();
    }
}

void ClientSession::stopForwarding(bool drain) {
    draining_ = drain;
    forwarding_ = false;
    if (forwarder_.joinable())
        forwarder_.join();
}

void ClientSession::forwardLoop() {
    FrameRecordT records[FORWARD_BATCH];
    std::string out;
    out.reserve(FORWARD_BATCH * 48);
    while (true) {
        bool running = forwarding_ && !ending_ && !stopAll_;
        // A gateway asked to stop drains every client's queue.
        if (!running && !draining_ && !stopAll_)
            return;
        int32_t count = FORWARD_BATCH;
        // Draining takes what is queued without waiting, until nothing is.
        QelvaResult result = running ? canReadT(handle_, records, &count, nullptr)
                                     : canTakeT(handle_, records, &count);
        if (!running && (result != QELVA_SUCCESS || count == 0))
            return;
        if (result == QELVA_MESSAGE_LOST) {
            // The client reads slower than the net delivers: say so.
            reply(Command::Error, "frames lost: receive queue overrun");
            continue;
        }
        if (result == QELVA_RX_TIMEOUT || (result == QELVA_SUCCESS && count == 0))
            continue;
        if (result != QELVA_SUCCESS) {
            reply(Command::Error, "receive failed: " + resultName(result));
            end();
            return;
        }
        out.clear();
        for (int32_t i = 0; i < count; ++i) {
            Message message;
            if (!socketcand::frameOf(records[i], message.frame))
                continue; // nothing the protocol can carry
            message.command = message.frame.remote ? Command::Rtr : Command::Frame;
            message.timestampUs =
                static_cast<uint64_t>(records[i].timestampHigh) << 32 | records[i].timestampLow;
            char text[socketcand::MESSAGE_BUFFER_SIZE];
            size_t length = socketcand::formatMessage(message, text);
            if (length == 0)
                continue;
            // A space after each frame: some clients drop the byte that
            // follows the last whole message of a read.
            out.append(text, length);
            out += ' ';
        }
        if (!out.empty() && !write(out.data(), out.size()))
            return;
    }
}

} // namespace gateway
