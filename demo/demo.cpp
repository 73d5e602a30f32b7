// qelva_demo: two handles on net 0, served by the loopback plug-in. Frames
// sent on the first are read on the second; each is shown with its bit image
// on the bus, and every call's result with its name and description.
//
// Linux:   QELVA_REGISTRY=demo/loopback.reg LD_LIBRARY_PATH=<dir of libqelva_loopback.so>
// qelva_demo Windows: reg import demo\loopback.reg, then run qelva_demo.exe with
//          qelva.dll and qelva_loopback.dll next to it.
#include "qelva.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t NET = 0;
constexpr uint32_t QUEUE_SIZE = 64;
constexpr uint32_t RX_TIMEOUT_MS = 200;
constexpr uint32_t TEXT_SIZE = 96;

// "0xE0000001 QELVA_RX_TIMEOUT (Receive operation timed out)"
std::string resultText(QelvaResult result) {
    char name[TEXT_SIZE] = "";
    char description[TEXT_SIZE] = "";
    canFormatError(result, QELVA_TEXT_NAME, name, TEXT_SIZE);
    canFormatError(result, QELVA_TEXT_DESCRIPTION, description, TEXT_SIZE);
    char line[2 * TEXT_SIZE + 32];
    std::snprintf(line, sizeof line, "0x%08X %s (%s)", static_cast<unsigned>(result), name,
                  description);
    return line;
}

QelvaResult report(const char *call, QelvaResult result) {
    std::printf("%-28s -> %s\n", call, resultText(result).c_str());
    return result;
}

bool bitAt(const uint8_t *stream, unsigned index) {
    return (stream[index / 8] >> (index % 8)) & 1u;
}

// The frame's bits in bus order (1 recessive, 0 dominant), with a line
// under them that marks the stuff bits.
void printBitImage(const FrameRecord &frame) {
    FrameBitImage image{};
    QelvaResult result = canFormatFrame(&frame, &image, 0);
    if (result != QELVA_SUCCESS) {
        report("  canFormatFrame", result);
        return;
    }
    std::string bits;
    std::string stuff;
    for (unsigned i = 0; i < image.bitCount; ++i) {
        bits += bitAt(image.bitStream, i) ? '1' : '0';
        stuff += bitAt(image.stuffMask, i) ? '^' : ' ';
    }
    std::printf("  bits %3u, CRC 0x%04X\n  %s\n  %s (^ stuff bit)\n", image.bitCount, image.crc,
                bits.c_str(), stuff.c_str());
}

void printFrame(const char *what, const FrameRecord &frame) {
    bool extended = (frame.id & EXTENDED_ID_FLAG) != 0;
    uint32_t id = frame.id & (extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK);
    unsigned dlc = frame.len & DLC_MASK;
    std::printf("%s id 0x%0*X%s dlc %u%s data", what, extended ? 8 : 3, static_cast<unsigned>(id),
                extended ? " (29-bit)" : "", dlc, (frame.len & REMOTE_FLAG) ? " remote" : "");
    unsigned bytes = (frame.len & REMOTE_FLAG) ? 0 : (dlc > 8 ? 8 : dlc);
    for (unsigned i = 0; i < bytes; ++i)
        std::printf(" %02X", frame.data[i]);
    std::printf("\n");
}

FrameRecord makeFrame(uint32_t id, uint8_t len, const char *data) {
    FrameRecord frame{};
    frame.id = id;
    frame.len = len;
    std::memcpy(frame.data, data, std::strlen(data) < 8 ? std::strlen(data) : 8);
    return frame;
}

} // namespace

int main() {
    QelvaHandle sender = QELVA_INVALID_HANDLE_VALUE;
    QelvaHandle receiver = QELVA_INVALID_HANDLE_VALUE;
    if (report("canOpen (sender)",
               canOpen(NET, 0, QUEUE_SIZE, QUEUE_SIZE, 0, RX_TIMEOUT_MS, &sender)) != 0 ||
        report("canOpen (receiver)",
               canOpen(NET, 0, QUEUE_SIZE, QUEUE_SIZE, 0, RX_TIMEOUT_MS, &receiver)) != 0) {
        std::printf("net %u is not served: is the loopback plug-in configured?\n", NET);
        return 1;
    }
    StatusRecord status{};
    report("canStatus", canStatus(receiver, &status));
    std::printf("  driver version 0x%04X, library version 0x%04X\n", status.driverVersion,
                status.libraryVersion);

    uint32_t count11 = 0x800;
    report("canIdRegionAdd (all 11-bit)", canIdRegionAdd(receiver, 0, &count11));
    report("canIdAdd (0x1234567, 29-bit)", canIdAdd(receiver, EXTENDED_ID_FLAG | 0x1234567));

    FrameRecord frames[] = {makeFrame(0x123, 8, "\x01\x02\x03\x04\x05\x06\x07\x08"),
                            makeFrame(EXTENDED_ID_FLAG | 0x1234567, 2, "\xAA\x55"),
                            makeFrame(0x7FF, REMOTE_FLAG | 4, "")};
    int32_t count = 3;
    report("canSend (3 frames)", canSend(sender, frames, &count));

    FrameRecord received[8];
    int32_t got = 8;
    report("canRead", canRead(receiver, received, &got, nullptr));
    for (int32_t i = 0; i < got; ++i) {
        printFrame("received", received[i]);
        printBitImage(received[i]);
    }
    got = 8;
    report("canRead (nothing more)", canRead(receiver, received, &got, nullptr));

    report("canClose (receiver)", canClose(receiver));
    report("canClose (sender)", canClose(sender));
    return 0;
}
