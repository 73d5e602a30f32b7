/*
 * Builds the bit image of a CAN frame one bit at a time. renderFrame clears the streams, decodes
 * the selector into an error type and a target field, then sends the fields in order through
 * Renderer. There frameBit updates the CRC, counts runs and queues stuff bits, while renderFrame
 * notes the running position k between fields. Fields have to be sent in stream order, since the
 * CRC, the run counters and k carry over from bit to bit.
 */
#include "reference_frame_image.h"

namespace qelva::test::reference {

namespace {

// The order matters: frameBit compares these values to tell which fields feed the CRC (up to
// DATA), which are stuffed (up to CRC) and which lie at or after the target.
enum Field {
    SOF,
    ID,
    SRR,
    IDE,
    ID_EXT,
    RTR,
    IDE_R1,
    R0,
    DLC,
    DATA,
    CRC,
    CRC_DEL,
    ACK,
    ACK_DEL,
    EOF_FIELD,
    NONE = -1
};

int targetOfSegment(uint32_t segment) {
    switch (segment) {
    case 3:
        return SOF;
    case 2:
    case 6:
    case 14:
    case 15:
        return ID;
    case 4:
        return SRR;
    case 7:
        return ID_EXT;
    case 12:
        return RTR;
    case 5:
    case 13:
        return IDE_R1;
    case 9:
        return R0;
    case 11:
        return DLC;
    case 10:
        return DATA;
    case 8:
        return CRC;
    case 24:
        return CRC_DEL;
    case 25:
        return ACK;
    case 27:
        return ACK_DEL;
    case 26:
        return EOF_FIELD;
    default:
        return NONE;
    }
}

// Can set bits but not clear them, so the bytes must be zero beforehand.
void setBit(uint8_t *bytes, int k, int value) {
    if (value)
        bytes[k / 8] = uint8_t(bytes[k / 8] | (1 << (k % 8)));
}

// Stuff bits are placed when the next bit comes (or before the CRC
// delimiter), so that the position after a field is taken before them.
struct Renderer {
    FrameBitImage &image;
    int errorType;
    int target;
    bool injected = false;
    int k = 0;
    unsigned crc = 0;
    int ones = 0;
    int zeros = 0;
    int pendingStuff = -1;

    void flush() {
        if (pendingStuff < 0)
            return;
        int value = pendingStuff;
        pendingStuff = -1;
        setBit(image.bitStream, k, value);
        setBit(image.stuffMask, k, 1);
        ++k;
        // A stuff bit starts the next run itself: after a stuffed 1, four more ones bring another
        // stuff bit.
        ones = value ? 1 : 0;
        zeros = value ? 0 : 1;
    }

    void frameBit(int field, int b) {
        flush();
        // Inverting comes before the CRC and the run counting, so both see the flipped bit, and
        // just the first bit of the target is changed.
        if (errorType == 1 && field == target && !injected) {
            b = !b;
            injected = true;
        }
        setBit(image.bitStream, k, b);
        ++k;
        if (field <= DATA) {
            int t = b ^ int((crc >> 14) & 1);
            crc = (crc << 1) & 0x7FFF;
            if (t)
                crc ^= 0x4599;
        }
        if (field > CRC)
            return;
        if (b) {
            ++ones;
            zeros = 0;
        } else {
            ++zeros;
            ones = 0;
        }
        if (ones >= 5 || zeros >= 5) {
            // The run counter is not reset here, so if the sixth bit repeats the value, a stuff
            // bit is queued after it.
            if (errorType == 2 && !injected && field >= target) {
                injected = true;
                return;
            }
            pendingStuff = ones >= 5 ? 0 : 1;
        }
    }

    // The position of a single bit: after a stuff bit in front of it.
    int positionOfNextBit() {
        flush();
        return k;
    }

    void bits(int field, uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            frameBit(field, int((value >> i) & 1));
    }
};

} // namespace

QelvaResult renderFrame(const FrameRecord &frame, FrameBitImage &image, uint32_t selector) {
    for (int i = 0; i < 20; ++i) {
        image.bitStream[i] = 0;
        image.stuffMask[i] = 0;
    }
    int errorType = int((selector >> 6) & 3);
    int target = targetOfSegment(selector & 0x1F);
    // NONE is -1, which every field would reach in the `field >= target` test.
    if (target == NONE && errorType == 2)
        target = 99; // no field reaches it
    Renderer r{image, errorType, target};
    if (errorType == 3)
        r.crc = 0x2A;

    bool extended = (frame.id & 0x20000000u) != 0;
    bool remote = (frame.len & 0x10) != 0;
    int code = frame.len & 0x0F;
    // Codes 9 to 15 still go out unchanged in DLC but carry eight bytes.
    int n = code > 8 ? 8 : code;
    if (remote && !(selector & 0x100))
        n = 0;

    r.frameBit(SOF, 0);
    image.fieldPos[0] = uint8_t(r.k);
    if (extended) {
        r.bits(ID, (frame.id >> 18) & 0x7FF, 11);
        r.frameBit(SRR, 1);
        r.frameBit(IDE, 1);
        image.fieldPos[1] = uint8_t(r.k);
        r.bits(ID_EXT, frame.id & 0x3FFFF, 18);
    } else {
        r.bits(ID, frame.id & 0x7FF, 11);
    }
    image.fieldPos[2] = uint8_t(r.positionOfNextBit());
    r.frameBit(RTR, remote ? 1 : 0);
    image.fieldPos[3] = uint8_t(r.positionOfNextBit());
    r.frameBit(IDE_R1, 0);
    r.frameBit(R0, 0);
    image.fieldPos[4] = uint8_t(r.k);
    r.bits(DLC, uint32_t(code), 4);
    image.fieldPos[5] = uint8_t(r.k);
    for (int byte = 0; byte < n; ++byte) {
        if (byte > 0)
            image.fieldPos[5 + byte] = uint8_t(r.k);
        r.bits(DATA, frame.data[byte], 8);
    }
    image.fieldPos[13] = uint8_t(r.k);
    unsigned crc = r.crc;
    r.bits(CRC, crc, 15);
    // A run ending on the last CRC bit gets its stuff bit here, in front of the delimiter.
    image.fieldPos[14] = uint8_t(r.positionOfNextBit());
    r.frameBit(CRC_DEL, 1);
    image.fieldPos[15] = uint8_t(r.k);
    r.frameBit(ACK, 1);
    r.frameBit(ACK_DEL, 1);
    image.fieldPos[16] = uint8_t(r.k);
    r.bits(EOF_FIELD, 0x7F, 7);
    image.fieldPos[17] = uint8_t(r.k);
    image.bitCount = uint8_t(r.k);
    image.crc = uint16_t(crc);
    return 0;
}

} // namespace qelva::test::reference
