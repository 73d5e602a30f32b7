// qelva_virtual_demo: two processes on virtual net 0, served by the virtual
// bus plug-in as demo/virtual.reg configures it. Run it twice, in two
// terminals or as demo.sh does:
//
//   qelva_virtual_demo listen   opens net 0, admits every identifier and
//                               event, and prints what arrives (3 frames
//                               and 2 bus-load events)
//   qelva_virtual_demo send     sets the net's bit rate to 500 kbit/s, asks
//                               for bus-load events every 10 ms, sends 3 frames
//
// With the bit rate set the bus behaves like a wire: each frame arrives when
// its transmission ends, its timestamp (microseconds of the machine's shared
// clock) showing the time it occupied the bus.
//
// Linux:   QELVA_REGISTRY=demo/virtual.reg LD_LIBRARY_PATH=<dir of libqelva_virtual.so>
// Windows: reg import demo\virtual.reg, qelva.dll and qelva_virtual.dll next to the program.
#include "qelva.h"
#include "qelva_virtual.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr uint32_t NET = 0;
constexpr uint32_t RX_TIMEOUT_MS = 5000;
constexpr uint32_t BITRATE = 500000;
constexpr int FRAMES = 3;

std::string resultText(QelvaResult result) {
    char name[96] = "";
    canFormatError(result, QELVA_TEXT_NAME, name, sizeof name);
    char line[128];
    std::snprintf(line, sizeof line, "0x%08X %s", static_cast<unsigned>(result), name);
    return line;
}

QelvaResult report(const char *call, QelvaResult result) {
    std::printf("%-34s -> %s\n", call, resultText(result).c_str());
    std::fflush(stdout);
    return result;
}

uint64_t timestampOf(const FrameRecordT &record) {
    return static_cast<uint64_t>(record.timestampHigh) << 32 | record.timestampLow;
}

int listen() {
    QelvaHandle handle = QELVA_INVALID_HANDLE_VALUE;
    if (report("canOpen(net 0)", canOpen(NET, 0, 64, 256, 1000, RX_TIMEOUT_MS, &handle)))
        return 1;
    uint32_t count = 0x800;
    report("canIdRegionAdd(11-bit ids)", canIdRegionAdd(handle, 0, &count));
    count = 0x100;
    report("canIdRegionAdd(events)", canIdRegionAdd(handle, EVENT_ID_FIRST, &count));
    std::printf("listening on net 0\n");
    std::fflush(stdout);
    EventFormatState state{};
    state.ts_freq = 1000000; // the shared clock counts microseconds
    uint64_t previous = 0;
    int busloads = 0;
    for (int frames = 0; frames < FRAMES || busloads < 2;) {
        FrameRecordT record{};
        int32_t n = 1;
        if (report("canReadT", canReadT(handle, &record, &n, nullptr)) != QELVA_SUCCESS)
            break;
        uint64_t at = timestampOf(record);
        if (QELVA_IS_EVENT_ID(record.id)) {
            char text[96];
            state.ts = at;
            canFormatEvent(reinterpret_cast<const FrameRecord *>(&record), &state, text,
                           sizeof text);
            std::printf("  %llu us  event: %s\n", static_cast<unsigned long long>(at), text);
            busloads += record.id == EVENT_BUSLOAD;
            continue;
        }
        FrameBitImage image{};
        canFormatFrame(reinterpret_cast<const FrameRecord *>(&record), &image, 0);
        std::printf("  %llu us  frame id 0x%03X dlc %u data", static_cast<unsigned long long>(at),
                    static_cast<unsigned>(record.id), record.len & DLC_MASK);
        for (unsigned i = 0; i < (record.len & DLC_MASK) && i < 8; ++i)
            std::printf(" %02X", record.data[i]);
        std::printf("  (%u bits + 3 intermission", image.bitCount);
        if (previous)
            std::printf(", %llu us after the last one",
                        static_cast<unsigned long long>(at - previous));
        std::printf(")\n");
        previous = at;
        ++frames;
    }
    report("canClose", canClose(handle));
    return 0;
}

int send() {
    QelvaHandle handle = QELVA_INVALID_HANDLE_VALUE;
    if (report("canOpen(net 0)", canOpen(NET, 0, 64, 64, 1000, 1000, &handle)))
        return 1;
    report("canSetBaudrate(500000)", canSetBaudrate(handle, BITRATE));
    uint32_t period = 10;
    report("busload period 10 ms", canIoctl(handle, QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD, &period));
    FrameRecord frames[FRAMES] = {};
    for (int i = 0; i < FRAMES; ++i) {
        frames[i].id = 0x120 + static_cast<uint32_t>(i);
        frames[i].len = 8;
        for (int b = 0; b < 8; ++b)
            frames[i].data[b] = static_cast<uint8_t>(0x11 * (i + 1) + b);
    }
    // The first bus-load event starts the sequence; the next one shows the
    // load of the period in which the frames crossed.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    int32_t n = FRAMES;
    report("canSend(3 frames)", canSend(handle, frames, &n));
    std::printf("sent %d frames\n", n);
    // Stay for two bus-load periods, so that the frames cross and the
    // listener sees the load, then let the bus rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    period = 0;
    canIoctl(handle, QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD, &period);
    report("canSetBaudrate(NO_BAUDRATE)", canSetBaudrate(handle, NO_BAUDRATE));
    report("canClose", canClose(handle));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string role = argc == 2 ? argv[1] : "";
    if (role == "listen")
        return listen();
    if (role == "send")
        return send();
    std::fprintf(stderr, "usage: qelva_virtual_demo listen|send\n");
    return 64;
}
