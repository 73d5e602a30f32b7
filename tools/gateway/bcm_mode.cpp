// The broadcast manager's mode, socketcand's mode after "open": the
// client's jobs (bcm_jobs.h) run on the session's handle. Commands are
// answered only when they are malformed, as socketcand answers none; frames
// of receive jobs go to the client as socketcand writes them, each data byte
// a field of its own.
#include "client_session.h"

#include "formatter.h"

#include <algorithm>
#include <string>

namespace qelva::gateway {

namespace {

using qelva::socketcand::Command;
using Clock = std::chrono::steady_clock;

// Bounds the record arrays on the stack, for sending as well as for reading.
constexpr int32_t READ_BATCH = 64;
// A job due within this time makes the loop poll instead of waiting inside the read.
constexpr auto LONGEST_WAIT = std::chrono::milliseconds(100);
// Caps each sleep while polling, so that arriving frames and the stop flags are noticed soon even
// when the next job is many milliseconds away.
constexpr auto POLL_STEP = std::chrono::milliseconds(1);

} // namespace

// Applies one command to the job list and returns false, with no job touched, for a command that
// is not of this mode.
bool ClientSession::handleBcm(const qelva::socketcand::Message &message) {
    std::vector<qelva::socketcand::Frame> now;
    {
        // bcmLoop uses the same jobs, so each change is made under the lock. The block ends before
        // the send, which keeps the bus call from holding up the other side.
        std::lock_guard<std::mutex> hold(bcmLock_);
        switch (message.command) {
        case Command::Add:
            now.push_back(bcm_.add(message.frame, message.intervalUs, Clock::now()));
            break;
        case Command::Update:
            bcm_.update(message.frame);
            break;
        case Command::Delete:
            bcm_.remove(message.frame);
            break;
        case Command::Subscribe:
            bcm_.subscribe(message.frame, message.intervalUs);
            break;
        case Command::Filter:
            bcm_.filter(message.frame, message.intervalUs);
            break;
        case Command::MuxFilter:
            bcm_.muxFilter(message.frame, message.intervalUs, message.mux, message.muxCount);
            break;
        case Command::Unsubscribe:
            bcm_.unsubscribe(message.frame);
            break;
        default:
            return false;
        }
    }
    sendJobFrames(now); // an added job's first frame goes at once
    return true;
}

// Sends in batches of at most READ_BATCH: 150 frames go as 64, 64 and 22 if each batch is taken
// whole. It works on copies, so no lock is needed for the job list.
void ClientSession::sendJobFrames(const std::vector<qelva::socketcand::Frame> &frames) {
    if (frames.empty())
        return;
    FrameRecord records[READ_BATCH];
    size_t done = 0;
    while (done < frames.size()) {
        int32_t count = static_cast<int32_t>(std::min<size_t>(READ_BATCH, frames.size() - done));
        for (int32_t i = 0; i < count; ++i)
            qelva::kit::storeFrame(frames[done + i], records[i]);
        // The count goes in as the batch size and is read back afterwards, so the totals cover
        // what was reported as sent.
        if (canSend(handle_, records, &count) == QELVA_SUCCESS) {
            txFrames_ += static_cast<uint64_t>(count);
            for (int32_t i = 0; i < count; ++i)
                txBytes_ += qelva::kit::dataBytesOf(frames[done + i]);
        }
        // Moves on by at least one frame, so a count of 0 cannot keep the loop here forever. After
        // a partial batch the next round starts at the first frame not counted.
        done += static_cast<size_t>(std::max<int32_t>(count, 1));
    }
}

// Joins the formatted frames into one string and writes it once, using the returned lengths and
// not a terminator.
void ClientSession::deliverBcm(const std::vector<qelva::socketcand::Frame> &frames) {
    if (frames.empty())
        return;
    std::string out;
    for (const qelva::socketcand::Frame &frame : frames) {
        char text[qelva::socketcand::MESSAGE_BUFFER_SIZE];
        size_t length = qelva::socketcand::formatBcmFrame(frame, text);
        out.append(text, length);
    }
    write(out.data(), out.size());
}

// Each round first serves what the clock makes due, then reads the bus and passes frames through
// the receive jobs. Both halves collect under the lock and do their sending and writing after
// releasing it.
void ClientSession::bcmLoop() {
    FrameRecordX records[READ_BATCH];
    std::vector<qelva::socketcand::Frame> due;
    std::vector<qelva::socketcand::Frame> deliveries;
    while (forwarding_ && !ending_ && !stopAll_) {
        Clock::time_point next;
        due.clear();
        deliveries.clear();
        {
            std::lock_guard<std::mutex> hold(bcmLock_);
            Clock::time_point now = Clock::now();
            bcm_.dueTransmissions(now, due);
            bcm_.dueDeliveries(now, deliveries);
            // Asked after both calls above have moved the due times on; asked earlier, it would
            // name moments already served and the loop would not rest.
            next = bcm_.nextEvent();
        }
        sendJobFrames(due);
        deliverBcm(deliveries);
        // Wait for frames in the read itself while nothing is due soon, else
        // take what is there and look again shortly.
        bool soon = next - Clock::now() < LONGEST_WAIT;
        QelvaResult result = QELVA_SUCCESS;
        int32_t count = readFrames(records, READ_BATCH, !soon, result);
        if (count == 0) {
            // Sleeps for the time left, between zero and POLL_STEP: 0.4 ms left sleeps 0.4 ms, 5
            // ms left sleeps 1 ms, and an overdue job does not sleep. Without soon, the read has
            // already done the waiting.
            if (soon)
                std::this_thread::sleep_for(std::min<Clock::duration>(
                    POLL_STEP, std::max<Clock::duration>(next - Clock::now(), Clock::duration(0))));
            continue;
        }
        countReceived(records, count);
        // The vector still holds the frames written above, which would otherwise go to the client
        // twice.
        deliveries.clear();
        {
            std::lock_guard<std::mutex> hold(bcmLock_);
            // One time serves the whole batch. Three frames for a subscription throttled to 50 ms
            // thus give one delivery, and the third replaces the second as the held frame.
            Clock::time_point now = Clock::now();
            for (int32_t i = 0; i < count; ++i) {
                qelva::socketcand::Frame frame = qelva::kit::frameOf(records[i]);
                if (!qelva::socketcand::carries(frame))
                    continue;
                // Set before the job sees the frame, so a held frame keeps the time of its
                // reception and not that of its later delivery.
                frame.timestamp = clock_.wallClockUs(ticksOf(records[i]));
                bcm_.received(frame, now, deliveries);
            }
        }
        deliverBcm(deliveries);
    }
}

} // namespace qelva::gateway
