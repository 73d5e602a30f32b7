// An independent count of a frame's bits, one bit at a time: the fields are
// laid out unstuffed, then stuffed in a second pass, then the CRC fields and
// the tail are added. Written from the frame formats, not from the kit.
#pragma once

#include "qelva.h"

#include <cstdint>
#include <vector>

namespace qelva::test {

using BitList = std::vector<int>;

inline void append(BitList &bits, uint64_t value, int width) {
    for (int k = width - 1; k >= 0; --k)
        bits.push_back(int(value >> k & 1));
}

// A stuff bit after every run of five equal bits; the stuff bit starts a new run.
inline BitList stuff(const BitList &in, bool afterLast, int &inserted) {
    BitList out;
    int run = 0, last = -1;
    inserted = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        run = in[i] == last ? run + 1 : 1;
        last = in[i];
        if (run == 5 && (afterLast || i + 1 < in.size())) {
            out.push_back(1 - last);
            last = 1 - last;
            run = 1;
            ++inserted;
        }
    }
    return out;
}

inline uint32_t crcOf(const BitList &bits, int width, uint32_t polynomial, uint32_t initial) {
    uint32_t crc = initial;
    for (int bit : bits) {
        bool top = (crc >> (width - 1) & 1) != 0;
        crc = (crc << 1) & ((1u << width) - 1);
        if (top != (bit != 0))
            crc ^= polynomial;
    }
    return crc;
}

struct ReferenceFrame {
    uint32_t id;
    bool extended, fd, remote, brs, esi;
    int code;
    std::vector<uint8_t> data;
};

struct ReferenceCount {
    BitList bits;
    int nominal = 0, data = 0;
    uint32_t crc = 0;
};

inline ReferenceCount referenceCount(const ReferenceFrame &f) {
    BitList head;
    append(head, 0, 1);
    int brsEnd = 0;
    if (f.extended) {
        append(head, f.id >> 18, 11);
        append(head, 1, 1); // SRR
        append(head, 1, 1); // IDE
        append(head, f.id & 0x3FFFF, 18);
    } else {
        append(head, f.id, 11);
    }
    if (f.fd) {
        if (!f.extended)
            append(head, 0, 1); // RRS
        append(head, 0, 1);     // IDE (standard) or RRS (extended)
        append(head, 1, 1);     // FDF
        append(head, 0, 1);     // res
        append(head, f.brs, 1);
        brsEnd = int(head.size());
        append(head, f.esi, 1);
    } else {
        append(head, f.remote, 1);
        append(head, 0, 1);
        append(head, 0, 1);
    }
    append(head, uint32_t(f.code), 4);
    for (uint8_t byte : f.data)
        append(head, byte, 8);
    ReferenceCount out;
    int inserted = 0;
    if (!f.fd) {
        out.crc = crcOf(head, 15, 0x4599, 0);
        BitList all = head;
        append(all, out.crc, 15);
        out.bits = stuff(all, true, inserted);
    } else {
        BitList stuffed = stuff(head, false, inserted);
        int gray = (inserted % 8) ^ ((inserted % 8) >> 1);
        int parity = ((gray >> 2) ^ (gray >> 1) ^ gray) & 1;
        BitList field;
        append(field, uint32_t(gray), 3);
        append(field, uint32_t(parity), 1);
        BitList covered = stuffed;
        covered.insert(covered.end(), field.begin(), field.end());
        bool crc17 = f.data.size() <= 16;
        out.crc =
            crc17 ? crcOf(covered, 17, 0x1685B, 1u << 16) : crcOf(covered, 21, 0x102899, 1u << 20);
        append(field, out.crc, crc17 ? 17 : 21);
        out.bits = stuffed;
        for (size_t j = 0; j < field.size(); ++j) {
            if (j % 4 == 0)
                out.bits.push_back(1 - out.bits.back());
            out.bits.push_back(field[j]);
        }
    }
    int crcEnd = int(out.bits.size());
    append(out.bits, 0x3FF, 10);
    out.nominal = int(out.bits.size());
    if (f.fd && f.brs) {
        // The data phase starts after BRS: find BRS in the stuffed stream by
        // replaying the stuffing over the first brsEnd unstuffed bits.
        int run = 0, last = -1, position = 0;
        for (int i = 0; i < brsEnd; ++i) {
            if (run == 5) {
                last = 1 - last;
                run = 1;
                ++position;
            }
            run = head[size_t(i)] == last ? run + 1 : 1;
            last = head[size_t(i)];
            ++position;
        }
        out.data = crcEnd - position;
        out.nominal -= out.data;
    }
    return out;
}

} // namespace qelva::test
