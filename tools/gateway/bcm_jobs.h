// The broadcast manager's jobs of one session, as socketcand's broadcast
// manager mode keeps them (over the kernel's CAN_BCM): cyclic transmissions
// ("add", "update", "delete") and receive jobs ("subscribe", "filter",
// "muxfilter", "unsubscribe"), one of each kind per identifier.
//
// - add: the frame goes out at once and then every interval (0: once); an
//   add for an identifier that has a job replaces it.
// - update: new data for the job of that identifier, from its next cycle on;
//   without a job, a stopped job that sends nothing.
// - subscribe: every frame of the identifier goes to the client.
// - filter: the first frame of the identifier, then each frame whose data,
//   under the filter's mask, differs from the last one delivered.
// - muxfilter: as filter, per multiplex value: the first frame's data is the
//   multiplex mask; each further frame names a value (its bits under the
//   mask) and the content mask of the frames with that value.
// - A receive job's interval throttles it: within the interval after a
//   delivery, a changed frame is held, and the latest held one goes out
//   when the interval ends.
// Nothing here talks to the net or the client: the session asks what is due.
#pragma once

#include "message.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

namespace qelva::gateway {

class BcmJobs {
  public:
    using Clock = std::chrono::steady_clock;
    using Frame = qelva::socketcand::Frame; // received frames carry their timestamp

    // add: returns the frame to send now.
    Frame add(const Frame &frame, uint64_t intervalUs, Clock::time_point now);
    void update(const Frame &frame);
    void remove(const Frame &id);
    void subscribe(const Frame &id, uint64_t throttleUs);
    void filter(const Frame &mask, uint64_t throttleUs);
    void muxFilter(const Frame &id, uint64_t throttleUs, const uint8_t (*frames)[8],
                   uint16_t count);
    void unsubscribe(const Frame &id);
    void clear();

    // Frames of cyclic jobs due by now.
    void dueTransmissions(Clock::time_point now, std::vector<Frame> &out);
    // What a received frame gives the client (nothing, or the frame now).
    void received(const Frame &frame, Clock::time_point now, std::vector<Frame> &out);
    // Held frames whose throttle interval has ended.
    void dueDeliveries(Clock::time_point now, std::vector<Frame> &out);
    // The next moment something is due; Clock::time_point::max() for none.
    Clock::time_point nextEvent() const;
    bool empty() const { return transmissions_.empty() && receptions_.empty(); }

  private:
    struct Transmission {
        Frame frame;
        std::chrono::microseconds interval{0};
        Clock::time_point due;
        bool running = false;
    };
    enum class Kind { Subscribe, Filter, Mux };
    struct Slot {               // one multiplex value's state, or the whole job's
        bool delivered = false; // a frame went out (the comparisons start)
        uint8_t last[qelva::socketcand::MAX_FRAME_DATA] = {};
        bool held = false;
        Frame heldFrame{};
    };
    struct Reception {
        Kind kind = Kind::Subscribe;
        std::chrono::microseconds throttle{0};
        Clock::time_point quietUntil;            // no delivery before (throttle)
        std::vector<std::vector<uint8_t>> masks; // Filter: one; Mux: the multiplex mask first
        std::vector<Slot> slots;                 // Subscribe, Filter: one; Mux: per value
    };
    std::map<uint32_t, Transmission> transmissions_;
    std::map<uint32_t, Reception> receptions_;

    void deliver(Reception &job, Slot &slot, const Frame &frame, Clock::time_point now,
                 std::vector<Frame> &out);
};

} // namespace qelva::gateway
