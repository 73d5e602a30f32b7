#include "immediate_driver.h"

#include "os.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace qelva::bench {
namespace {

// Records move as a driver moves them: a read copies whole records out of
// the driver's receive ring into the caller's buffer, a send copies the
// caller's records into its transmit ring, so that the batch size shows the
// per-record cost. A status reply is copied out of the driver's own state in
// one piece, as the system copies a reply into the caller's buffer.
class ImmediateDriver : public qelva::emu::DeviceDriver {
  public:
    ImmediateDriver() {
        statusReply_.driverVersion = 0x2100;
        for (size_t index = 0; index < RING_RECORDS; ++index) {
            received_[index].id = uint32_t(index) & STANDARD_ID_MASK;
            received_[index].len = 8;
            std::memset(received_[index].data, int(index), sizeof received_[index].data);
        }
    }
    qelva::os::DWORD open(const qelva::emu::DeviceOpening &) override { return 0; }
    void control(qelva::emu::DeviceRequest &request) override {
        if (request.controlCode() == 0x80002200 && request.outputLength() >= 40) {
            std::memcpy(request.output(), &statusReply_, sizeof statusReply_);
            request.complete(0, sizeof statusReply_);
            return;
        }
        if (request.outputLength() != 0) {
            request.complete(0, copyRecords(request.output(), request.outputLength(), true));
            return;
        }
        request.complete(
            0, copyRecords(const_cast<void *>(request.input()), request.inputLength(), false));
    }
    void cleanup(uint64_t) override {}

  private:
    static constexpr size_t RING_RECORDS = 256;
    static constexpr size_t RECORD_BYTES = sizeof(FrameRecord);

    // Copies as many whole records as the buffer holds (a ring's worth at
    // most per pass); returns the bytes moved. The rings are this driver's
    // own: one benchmark thread uses a device at a time, or reads only.
    qelva::os::DWORD copyRecords(void *buffer, qelva::os::DWORD length, bool toCaller) {
        size_t records = length / RECORD_BYTES;
        auto *bytes = static_cast<uint8_t *>(buffer);
        for (size_t done = 0; done < records;) {
            size_t now = records - done < RING_RECORDS ? records - done : RING_RECORDS;
            if (toCaller)
                std::memcpy(bytes + done * RECORD_BYTES, received_, now * RECORD_BYTES);
            else
                std::memcpy(sent_, bytes + done * RECORD_BYTES, now * RECORD_BYTES);
            done += now;
        }
        return qelva::os::DWORD(records == 0 ? length : records * RECORD_BYTES);
    }

    DriverStatusReply statusReply_{}; // the driver's state, copied out as the system copies a reply
    FrameRecord received_[RING_RECORDS];
    FrameRecord sent_[RING_RECORDS];
};

void pathOf(char (&path)[16], uint32_t net) {
    std::snprintf(path, sizeof path, "\\\\.\\CAN%X\\%X", unsigned(net), unsigned(net));
}

} // namespace

QelvaHandle openImmediateDevice(uint32_t net) {
    char path[16];
    pathOf(path, net);
    qelva::emu::registerDevice(path, std::make_shared<ImmediateDriver>());
    QelvaHandle handle = nullptr;
    if (canOpen(net, 0, 256, 256, 100, 100, &handle) != 0)
        return nullptr;
    return handle;
}

void *openRawDevice(uint32_t net) {
    char path[16];
    pathOf(path, net);
    qelva::emu::registerDevice(path, std::make_shared<ImmediateDriver>());
    return qelva::os::CreateFileA(
        path, qelva::os::GENERIC_READ | qelva::os::GENERIC_WRITE,
        qelva::os::FILE_SHARE_READ | qelva::os::FILE_SHARE_WRITE, nullptr, qelva::os::OPEN_EXISTING,
        qelva::os::FILE_FLAG_OVERLAPPED | qelva::os::FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace qelva::bench
