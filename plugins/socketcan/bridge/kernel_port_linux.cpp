/*
 * Moves frames between a Linux raw CAN socket and the bridge's X records. open() has to succeed
 * first: it picks classic or FD mode from the interface and sizes the receive batch. receive()
 * drains a batch into pending_, where an error frame turns into controller events, and hands out
 * records from there over as many calls as it takes. send() converts a chunk through prepare() and
 * offers it to the socket until it is taken, refused or out of time. A failure in receive() or
 * send() leaves its reason in why_.
 */
#include "kernel_port.h"

#include "bus_frame.h"
#include "can_socket.h"
#include "error_events.h"
#include "id_filter.h"
#include "link_control.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace qelva::socketcan {

namespace {

constexpr uint32_t PORT_QUEUE = 65536; // frames the kernel may hold for the bridge

class SocketPort : public KernelPort {
  public:
    std::string open(const std::string &interface) override {
        LinkInfo info;
        if (int error = queryLink(interface, info))
            return "no interface " + interface + ": " + std::strerror(error);
        // The MTU tells the kind of interface: 16 is classic CAN, 72 is CAN FD, and a value like
        // Ethernet's 1500 is turned away.
        if (info.mtu != CAN_MTU && info.mtu != CANFD_MTU)
            return interface + " is no CAN interface";
        if (!info.up)
            return "interface " + interface + " is down (ip link set " + interface + " up)";
        fd_ = info.mtu == CANFD_MTU;
        if (int error = socket_.open(info.index, fd_, false, PORT_QUEUE))
            return "socket on " + interface + ": " + std::strerror(error);
        // A filter passes a frame when both identifiers agree in the masked bits: the first entry
        // takes standard frames, the second extended ones. Error frames are chosen by class
        // through errorMask instead, and a raw socket delivers none by default.
        KernelFilterSet all;
        all.filters = {{0, CAN_EFF_FLAG}, {CAN_EFF_FLAG, CAN_EFF_FLAG}};
        all.errorMask = CAN_ERR_MASK;
        if (int error = socket_.setFilters(all))
            return "filter on " + interface + ": " + std::strerror(error);
        batch_.resize(SOCKET_BATCH);
        return "";
    }

    int receive(FrameRecordX *records, int n, int timeoutMs) override {
        int stored = 0;
        while (stored < n && pendingCount_ > 0)
            storeRecord(pending_[pendingAt_++], records[stored++]), --pendingCount_;
        if (stored > 0)
            return stored;
        int64_t deadline = monotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
        int got = socket_.receive(batch_.data(), SOCKET_BATCH);
        // An empty queue is waited on once and then read again; a timeout leaves got at 0, so the
        // call returns 0 and not -1.
        if (got == 0 && socket_.waitReadable(deadline) == WaitResult::READY)
            got = socket_.receive(batch_.data(), SOCKET_BATCH);
        if (got < 0) {
            why_ = std::strerror(-got);
            return -1;
        }
        // With n of 1 or more, pending_ has run empty by now, so filling can start again at index
        // 0. Its size allows two events for each frame of a full batch.
        pendingAt_ = pendingCount_ = 0;
        for (int i = 0; i < got; ++i) {
            const ReceivedFrame &received = batch_[static_cast<size_t>(i)];
            if ((received.frame.can_id & CAN_ERR_FLAG) != 0) {
                BusFrame events[MAX_EVENTS_PER_ERROR_FRAME];
                size_t k = eventsOfErrorFrame(reinterpret_cast<const can_frame &>(received.frame),
                                              received.timeUs, view_, events);
                for (size_t e = 0; e < k; ++e)
                    pending_[pendingCount_++] = events[e];
                continue;
            }
            busFrameOf(received.frame, received.size, received.timeUs, false,
                       pending_[pendingCount_++]);
        }
        while (stored < n && pendingCount_ > 0)
            storeRecord(pending_[pendingAt_++], records[stored++]), --pendingCount_;
        return stored;
    }

    int send(const FrameRecordX *records, int n, uint32_t timeoutMs) override {
        canfd_frame frames[SOCKET_BATCH];
        size_t sizes[SOCKET_BATCH];
        int done = 0;
        int64_t deadline = monotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
        while (done < n) {
            unsigned count = 0;
            int used = 0;
            while (count < SOCKET_BATCH && done + used < n) {
                // A record that cannot be converted still counts in used, so the caller does not
                // offer it again: with a bit rate event between two data frames, count is 2, used
                // is 3, and done grows by 3 once both frames are out.
                if (prepare(records[done + used], frames[count], sizes[count]))
                    ++count;
                else
                    ++skipped_;
                ++used;
            }
            unsigned sent = 0;
            while (sent < count) {
                int got = socket_.send(frames + sent, sizes + sent, count - sent);
                if (got > 0) {
                    sent += static_cast<unsigned>(got);
                    continue;
                }
                if ((got != -ENOBUFS && got != -EAGAIN) || monotonicNs() >= deadline) {
                    why_ = got == -ENOBUFS || got == -EAGAIN ? "transmit queue full"
                                                             : std::strerror(-got);
                    return done; // the whole chunk counts as not sent
                }
                // Sleeps 1 ms at most before the next try, since a full device queue (ENOBUFS)
                // need not show in the socket's own writability.
                socket_.waitWritable(std::min(deadline, monotonicNs() + 1000000));
            }
            done += used;
        }
        return done;
    }

    uint64_t drops() override { return socket_.drops(); }
    uint64_t skipped() override { return skipped_; }
    std::string why() const override { return why_; }

  private:
    bool prepare(const FrameRecordX &record, canfd_frame &frame, size_t &size) {
        if (QELVA_IS_EVENT_ID(record.id)) {
            uint8_t payload[8];
            std::copy(record.data, record.data + 8, payload);
            can_frame error;
            if (!errorFrameOfEvent(record.id, payload, error))
                return false; // bit rate, bus load, user events: no error frame means them
            std::memset(&frame, 0, sizeof frame);
            std::memcpy(&frame, &error, sizeof error);
            size = CAN_MTU;
            return true;
        }
        if (kernelFrameOf(record, frame, size) != QELVA_SUCCESS)
            return false;
        // An FD frame goes out only if open() found the FD MTU; otherwise send() counts the record
        // as skipped.
        return size == CAN_MTU || fd_;
    }

    CanSocket socket_;
    bool fd_ = false;
    std::vector<ReceivedFrame> batch_;
    BusFrame pending_[SOCKET_BATCH * MAX_EVENTS_PER_ERROR_FRAME];
    int pendingAt_ = 0, pendingCount_ = 0;
    ControllerView view_;
    uint64_t skipped_ = 0;
    std::string why_;
};

} // namespace

std::unique_ptr<KernelPort> makeKernelPort() {
    return std::make_unique<SocketPort>();
}

} // namespace qelva::socketcan
