// Raw mode: every frame of the net goes to the client as "< frame ... >"
// from the moment of the switch, and the client's "< send >" lines go onto
// the net (as in the broadcast manager's mode; both share the sending here). Remote requests ("<
// rtr >", "< sendrtr >") and FD frames
// ("< fdframe >") reach only a client that asked for their extension;
// others are counted as not forwarded, never sent as something else.
#include "client_session.h"

#include "formatter.h"

#include <string>

namespace qelva::gateway {

namespace {

using qelva::socketcand::Command;
using qelva::socketcand::Message;

constexpr int32_t FORWARD_BATCH = 64;

std::string resultName(QelvaResult result) {
    char name[64] = {};
    canFormatError(result, QELVA_TEXT_NAME, name, sizeof name);
    return name;
}

// The data bytes of a record (none for a remote request).
uint32_t dataBytesOf(const FrameRecordX &record) {
    if ((record.len & REMOTE_FLAG) != 0)
        return 0;
    return qelva::kit::bytesOfCode(record.len, (record.flags & FRAMEX_FLAG_EXTENDED_LENGTH) != 0);
}

void widen(const FrameRecordT &from, FrameRecordX &to) {
    to = FrameRecordX{};
    to.id = from.id;
    to.len = from.len;
    to.timestampLow = from.timestampLow;
    to.timestampHigh = from.timestampHigh;
    for (int i = 0; i < 8; ++i)
        to.data[i] = from.data[i];
}

} // namespace

// Drops what the handle received before now.
void ClientSession::discardQueued() {
    FrameRecordX records[FORWARD_BATCH];
    for (int round = 0; round < 100000; ++round) {
        QelvaResult result = QELVA_SUCCESS;
        if (readFrames(records, FORWARD_BATCH, false, result) == 0 && result != QELVA_MESSAGE_LOST)
            return;
    }
}

void ClientSession::queueSend(const qelva::socketcand::Frame &frame) {
    pending_[pendingCount_++] = frame;
    if (pendingCount_ == SEND_BATCH)
        flushSends();
}

void ClientSession::flushSends() {
    if (pendingCount_ == 0 || handle_ == nullptr)
        return;
    int32_t count = pendingCount_;
    pendingCount_ = 0;
    QelvaResult result = QELVA_NOT_SUPPORTED;
    if (useX_) {
        FrameRecordX records[SEND_BATCH];
        for (int32_t i = 0; i < count; ++i)
            qelva::kit::storeFrame(pending_[i], records[i]);
        result = canSendX(handle_, records, &count);
    }
    if (result == QELVA_NOT_SUPPORTED) {
        // A backend without X records: classic records for classic frames.
        FrameRecord classic[SEND_BATCH];
        bool fd = false;
        for (int32_t i = 0; i < count; ++i) {
            fd = fd || qelva::socketcand::isFd(pending_[i]);
            qelva::kit::storeFrame(pending_[i], classic[i]);
        }
        if (!fd)
            result = canSend(handle_, classic, &count);
    }
    if (result != QELVA_SUCCESS) {
        reply(Command::Error, "send failed: " + resultName(result));
        return;
    }
    txFrames_ += static_cast<uint64_t>(count);
    for (int32_t i = 0; i < count; ++i)
        txBytes_ += qelva::kit::dataBytesOf(pending_[i]);
}

// ---- to the client -------------------------------------------------------------

void ClientSession::startForwarding() {
    if (forwarding_)
        return;
    forwarding_ = true;
    try {
        forwarder_ = std::thread(&ClientSession::workerLoop, this);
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

// Frames from the handle as X records, whatever records its backend takes.
int32_t ClientSession::readFrames(FrameRecordX *records, int32_t wanted, bool wait,
                                  QelvaResult &result) {
    int32_t count = wanted;
    if (useX_) {
        result =
            wait ? canReadX(handle_, records, &count, nullptr) : canTakeX(handle_, records, &count);
        if (result != QELVA_NOT_SUPPORTED)
            return result == QELVA_SUCCESS ? count : 0;
        useX_ = false;
        count = wanted;
    }
    FrameRecordT timed[FORWARD_BATCH];
    if (count > FORWARD_BATCH)
        count = FORWARD_BATCH;
    result = wait ? canReadT(handle_, timed, &count, nullptr) : canTakeT(handle_, timed, &count);
    if (result != QELVA_SUCCESS)
        return 0;
    for (int32_t i = 0; i < count; ++i)
        widen(timed[i], records[i]);
    return count;
}

void ClientSession::appendFrame(const FrameRecordX &record, std::string &out) {
    Message message;
    message.frame = qelva::kit::frameOf(record);
    qelva::socketcand::Frame &frame = message.frame;
    if (!qelva::socketcand::carries(frame))
        return; // nothing the protocol can carry (an event)
    bool fd = qelva::socketcand::isFd(frame);
    bool remote = qelva::socketcand::isRemote(frame);
    if ((remote && (extensions_ & qelva::socketcand::RemoteFrames) == 0) ||
        (fd && (extensions_ & qelva::socketcand::FdFrames) == 0)) {
        ++notForwarded_;
        return;
    }
    message.command = fd ? Command::FdFrame : remote ? Command::Rtr : Command::Frame;
    frame.timestamp = clock_.wallClockUs(ticksOf(record));
    char text[qelva::socketcand::MESSAGE_BUFFER_SIZE];
    size_t length = qelva::socketcand::formatMessage(message, text);
    if (length == 0)
        return;
    // A space after each frame: some clients drop the byte that follows the
    // last whole message of a read.
    out.append(text, length);
    out += ' ';
}

void ClientSession::workerLoop() {
    switch (mode_.load()) {
    case Mode::Raw:
        forwardLoop();
        return;
    case Mode::Bcm:
        bcmLoop();
        return;
    case Mode::Control:
        controlLoop();
        return;
    case Mode::NoBus:
        return;
    }
}

void ClientSession::countReceived(const FrameRecordX *records, int32_t count) {
    rxFrames_ += static_cast<uint64_t>(count);
    for (int32_t i = 0; i < count; ++i)
        rxBytes_ += dataBytesOf(records[i]);
}

void ClientSession::forwardLoop() {
    FrameRecordX records[FORWARD_BATCH];
    std::string out;
    out.reserve(FORWARD_BATCH * 64);
    while (true) {
        bool running = forwarding_ && !ending_ && !stopAll_;
        // A gateway asked to stop drains every client's queue.
        if (!running && !draining_ && !stopAll_)
            return;
        QelvaResult result = QELVA_SUCCESS;
        // Draining takes what is queued without waiting, until nothing is.
        int32_t count = readFrames(records, FORWARD_BATCH, running, result);
        if (!running && count == 0)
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
        countReceived(records, count);
        out.clear();
        for (int32_t i = 0; i < count; ++i)
            appendFrame(records[i], out);
        if (!out.empty() && !write(out.data(), out.size()))
            return;
    }
}

} // namespace qelva::gateway
