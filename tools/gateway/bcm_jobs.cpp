/*
 * Keeps the jobs of one session and works out which frames are due, leaving sending and writing to
 * the caller. Transmissions and receptions sit in separate maps keyed by identifier word, so a new
 * receive job of any kind replaces the earlier one on that identifier. A received frame passes
 * through received to deliver, which either hands it out or holds it in its slot until
 * dueDeliveries collects it. The caller passes in the time, and must serialise calls from several
 * threads, as there is no lock here.
 */
#include "bcm_jobs.h"

#include <algorithm>
#include <cstring>

namespace qelva::gateway {

namespace {

constexpr size_t BYTES = qelva::socketcand::MAX_FRAME_DATA;

uint32_t keyOf(const qelva::socketcand::Frame &frame) {
    return qelva::socketcand::idWordOf(frame);
}

// Compares all 8 bytes and ignores each bit that is 0 in the mask; an all-zero mask makes any two
// frames equal.
bool sameUnderMask(const uint8_t *a, const uint8_t *b, const std::vector<uint8_t> &mask) {
    for (size_t i = 0; i < BYTES; ++i)
        if (((a[i] ^ b[i]) & mask[i]) != 0)
            return false;
    return true;
}

} // namespace

BcmJobs::Frame BcmJobs::add(const Frame &frame, uint64_t intervalUs, Clock::time_point now) {
    Transmission &job = transmissions_[keyOf(frame)];
    job.frame = frame;
    job.interval = std::chrono::microseconds(intervalUs);
    job.running = intervalUs > 0;
    // The caller sends the returned frame now, so the first cyclic one is due a full interval
    // later. With interval 0 the job is stored but not running.
    job.due = now + job.interval;
    return frame;
}

void BcmJobs::update(const Frame &frame) {
    auto found = transmissions_.find(keyOf(frame));
    if (found == transmissions_.end()) {
        Transmission stopped;
        stopped.frame = frame;
        transmissions_[keyOf(frame)] = stopped;
        return;
    }
    // Only the data changes; interval and due time stay, so the cycle keeps its rhythm.
    found->second.frame = frame;
}

void BcmJobs::remove(const Frame &id) {
    transmissions_.erase(keyOf(id));
}

void BcmJobs::subscribe(const Frame &id, uint64_t throttleUs) {
    Reception job;
    job.kind = Kind::Subscribe;
    job.throttle = std::chrono::microseconds(throttleUs);
    job.slots.resize(1);
    receptions_[keyOf(id)] = job;
}

void BcmJobs::filter(const Frame &mask, uint64_t throttleUs) {
    Reception job;
    job.kind = Kind::Filter;
    job.throttle = std::chrono::microseconds(throttleUs);
    job.masks.emplace_back(mask.data, mask.data + BYTES);
    job.slots.resize(1);
    receptions_[keyOf(mask)] = job;
}

void BcmJobs::muxFilter(const Frame &id, uint64_t throttleUs, const uint8_t (*frames)[8],
                        uint16_t count) {
    Reception job;
    job.kind = Kind::Mux;
    job.throttle = std::chrono::microseconds(throttleUs);
    for (uint16_t i = 0; i < count; ++i)
        job.masks.emplace_back(frames[i], frames[i] + BYTES);
    // Slots share their index with the masks. Entry 0 is the multiplex mask, so slot 0 stays
    // unused, and a count of 0 gives a job that delivers nothing.
    job.slots.resize(count);
    receptions_[keyOf(id)] = job;
}

void BcmJobs::unsubscribe(const Frame &id) {
    receptions_.erase(keyOf(id));
}

void BcmJobs::clear() {
    transmissions_.clear();
    receptions_.clear();
}

void BcmJobs::dueTransmissions(Clock::time_point now, std::vector<Frame> &out) {
    for (auto &entry : transmissions_) {
        Transmission &job = entry.second;
        if (!job.running || job.due > now)
            continue;
        out.push_back(job.frame);
        // Counting from the old due time avoids drift: with 10 ms, a job due at 100 and served at
        // 103 is next due at 110. Served at 125 instead, 110 has passed and it moves to 135.
        job.due += job.interval;
        if (job.due <= now) // far behind (a stalled process): no burst to catch up
            job.due = now + job.interval;
    }
}

void BcmJobs::deliver(Reception &job, Slot &slot, const Frame &frame, Clock::time_point now,
                      std::vector<Frame> &out) {
    slot.delivered = true;
    // Recorded even when the frame is only held, so a repeat of the held content is not taken for
    // another change.
    std::memcpy(slot.last, frame.data, BYTES);
    // The quiet time belongs to the whole job: a delivery for one multiplex value also delays the
    // others, each held in its own slot.
    if (job.throttle.count() > 0 && now < job.quietUntil) {
        slot.held = true; // the latest change goes out when the interval ends
        slot.heldFrame = frame;
        return;
    }
    out.push_back(frame);
    if (job.throttle.count() > 0)
        job.quietUntil = now + job.throttle;
}

void BcmJobs::received(const Frame &frame, Clock::time_point now, std::vector<Frame> &out) {
    if (qelva::socketcand::isFd(frame) || qelva::socketcand::isRemote(frame))
        return;
    auto found = receptions_.find(keyOf(frame));
    if (found == receptions_.end())
        return;
    Reception &job = found->second;
    const uint8_t *data = frame.data;
    switch (job.kind) {
    case Kind::Subscribe:
        deliver(job, job.slots[0], frame, now, out);
        return;
    case Kind::Filter: {
        Slot &slot = job.slots[0];
        if (!slot.delivered || !sameUnderMask(data, slot.last, job.masks[0]))
            deliver(job, slot, frame, now, out);
        return;
    }
    case Kind::Mux:
        for (size_t i = 1; i < job.masks.size(); ++i) {
            // Picks the value whose bits under the multiplex mask equal the frame's. With mask FF
            // 00 and entry 01 F0, frame 01 22 matches; a following 01 2F is then no change, as F0
            // hides the low digit, but 01 32 is.
            if (!sameUnderMask(data, job.masks[i].data(), job.masks[0]))
                continue; // another multiplex value
            Slot &slot = job.slots[i];
            if (!slot.delivered || !sameUnderMask(data, slot.last, job.masks[i]))
                deliver(job, slot, frame, now, out);
            return;
        }
        return;
    }
}

void BcmJobs::dueDeliveries(Clock::time_point now, std::vector<Frame> &out) {
    for (auto &entry : receptions_) {
        Reception &job = entry.second;
        if (job.throttle.count() == 0 || now < job.quietUntil)
            continue;
        bool sent = false;
        for (Slot &slot : job.slots) {
            if (!slot.held)
                continue;
            slot.held = false;
            out.push_back(slot.heldFrame);
            sent = true;
        }
        // Restarted once after all slots, so held frames of several multiplex values go out
        // together.
        if (sent)
            job.quietUntil = now + job.throttle;
    }
}

// Held frames count with the end of their job's quiet time. Stopped transmissions and receive jobs
// with nothing held do not count.
BcmJobs::Clock::time_point BcmJobs::nextEvent() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto &entry : transmissions_)
        if (entry.second.running)
            next = std::min(next, entry.second.due);
    for (const auto &entry : receptions_)
        for (const Slot &slot : entry.second.slots)
            if (slot.held)
                next = std::min(next, entry.second.quietUntil);
    return next;
}

} // namespace qelva::gateway
