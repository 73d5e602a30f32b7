// The 18-slot backend table of a plug-in, filled from its bus logic, with the
// checks every operation makes before the bus sees a call.
//
// A bus is a class with static functions:
//   close(block)                               slot 0
//   receive<Record>(block, records, count, wait)  take (wait false) and read
//   send<Record>(block, records, count)        send and write
//   status(block, status)                      slot 6
//   command(block, command, argument)          ioctl, argument not null
// The table calls them for all three record formats, after checking that a
// count is not negative and that records are given when it is not 0. Read
// and write with an overlapped record, and the overlapped-result slots, give
// QELVA_NOT_SUPPORTED unless the bus sets `OVERLAPPED = true`: the kit then
// serves them over the bus's blocking calls and the tries overlapped.h names.
#pragma once

#include "overlapped.h"
#include "qelva.h"

#include <cstdint>
#include <type_traits>

namespace qelva::kit {

constexpr uint32_t NET_COUNT = 256;

// The arguments every entry refuses: no block, a net beyond 255, a queue
// longer than the plug-in takes.
inline bool validOpen(uint32_t net, uint32_t txQueueSize, uint32_t rxQueueSize,
                      const HandleBlock *block, uint32_t maxQueueSize) {
    return block != nullptr && net < NET_COUNT && txQueueSize <= maxQueueSize &&
           rxQueueSize <= maxQueueSize;
}

// A buffer of `count` records: count not negative, records given unless it is 0.
template <typename Record> bool validRecords(const Record *records, const int32_t *count) {
    return *count >= 0 && (*count == 0 || records != nullptr);
}

template <typename Bus, typename = void> struct HasOverlapped : std::false_type {};
template <typename Bus>
struct HasOverlapped<Bus, std::void_t<decltype(Bus::OVERLAPPED)>>
    : std::integral_constant<bool, Bus::OVERLAPPED> {};

template <typename Bus> struct Slots {
    static QelvaResult QELVA_CDECL close(HandleBlock *block) { return Bus::close(block); }

    template <typename Record>
    static QelvaResult QELVA_CDECL take(HandleBlock *block, Record *records, int32_t *count) {
        if (!validRecords(records, count))
            return QELVA_INVALID_PARAMETER;
        return Bus::template receive<Record>(block, records, count, false);
    }

    template <typename Record>
    static QelvaResult QELVA_CDECL read(HandleBlock *block, Record *records, int32_t *count,
                                        QelvaOverlapped *overlapped) {
        if (overlapped != nullptr) {
            if constexpr (HasOverlapped<Bus>::value) {
                if (!validRecords(records, count))
                    return QELVA_INVALID_PARAMETER;
                return readOverlapped<Bus, Record>(block, records, count, overlapped);
            }
            return QELVA_NOT_SUPPORTED;
        }
        if (!validRecords(records, count))
            return QELVA_INVALID_PARAMETER;
        return Bus::template receive<Record>(block, records, count, true);
    }

    template <typename Record>
    static QelvaResult QELVA_CDECL send(HandleBlock *block, Record *records, int32_t *count) {
        if (!validRecords(records, count))
            return QELVA_INVALID_PARAMETER;
        return Bus::template send<Record>(block, records, count);
    }

    template <typename Record>
    static QelvaResult QELVA_CDECL write(HandleBlock *block, Record *records, int32_t *count,
                                         QelvaOverlapped *overlapped) {
        if (overlapped != nullptr) {
            if constexpr (HasOverlapped<Bus>::value) {
                if (!validRecords(records, count))
                    return QELVA_INVALID_PARAMETER;
                return writeOverlapped<Bus, Record>(block, records, count, overlapped);
            }
            return QELVA_NOT_SUPPORTED;
        }
        if (!validRecords(records, count))
            return QELVA_INVALID_PARAMETER;
        return Bus::template send<Record>(block, records, count);
    }

    template <typename Record>
    static QelvaResult QELVA_CDECL overlappedResult(HandleBlock *block, QelvaOverlapped *overlapped,
                                                    int32_t *count, uint32_t wait) {
        if constexpr (HasOverlapped<Bus>::value) {
            return kit::overlappedResult<Bus, Record>(block, overlapped, count, wait);
        } else {
            (void)block, (void)overlapped, (void)wait;
            *count = 0;
            return QELVA_NOT_SUPPORTED;
        }
    }

    static QelvaResult QELVA_CDECL status(HandleBlock *block, StatusRecord *status) {
        if (status == nullptr)
            return QELVA_INVALID_PARAMETER;
        return Bus::status(block, status);
    }

    static QelvaResult QELVA_CDECL ioctl(HandleBlock *block, uint32_t command, void *argument) {
        if (argument == nullptr)
            return QELVA_INVALID_PARAMETER;
        return Bus::command(block, command, argument);
    }
};

// Every slot filled, in the order the header declares them.
template <typename Bus> constexpr BackendOps backendOps() {
    using S = Slots<Bus>;
    return BackendOps{
        /* close                */ S::close,
        /* getOverlappedResult  */ S::template overlappedResult<FrameRecord>,
        /* take                 */ S::template take<FrameRecord>,
        /* read                 */ S::template read<FrameRecord>,
        /* send                 */ S::template send<FrameRecord>,
        /* write                */ S::template write<FrameRecord>,
        /* status               */ S::status,
        /* ioctl                */ S::ioctl,
        /* takeT                */ S::template take<FrameRecordT>,
        /* readT                */ S::template read<FrameRecordT>,
        /* sendT                */ S::template send<FrameRecordT>,
        /* writeT               */ S::template write<FrameRecordT>,
        /* getOverlappedResultT */ S::template overlappedResult<FrameRecordT>,
        /* takeX                */ S::template take<FrameRecordX>,
        /* readX                */ S::template read<FrameRecordX>,
        /* sendX                */ S::template send<FrameRecordX>,
        /* writeX               */ S::template write<FrameRecordX>,
        /* getOverlappedResultX */ S::template overlappedResult<FrameRecordX>,
    };
}

} // namespace qelva::kit
