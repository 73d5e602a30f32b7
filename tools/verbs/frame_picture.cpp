/*
 * Splits the rendered bit stream of a classic CAN frame into named columns and prints them. The
 * frame's id, length and selector settle which fields exist and how many bits each holds, and the
 * stream is then dealt out to them in bus order. Printing takes the finished columns, groups as
 * many as fit the width into a block, and writes a line of names above a line of bits.
 */
#include "frame_picture.h"

#include <algorithm>
#include <cstdio>

namespace qelva::tool {

namespace {

struct FieldShape {
    const char *name;
    int bits;
};

// Bits are stored lowest first within each byte: k = 10 reads bit 2 of byte 1.
int imageBit(const uint8_t *bytes, int k) {
    return (bytes[k / 8] >> (k % 8)) & 1;
}

// Field widths leave stuff bits out. A standard frame with two data bytes comes to 19 bits up to
// the DLC, 16 of data and 25 from the CRC on, 60 in all.
std::vector<FieldShape> fieldShapes(const FrameRecord &frame, uint32_t selector) {
    bool extended = (frame.id & EXTENDED_ID_FLAG) != 0;
    bool remote = (frame.len & REMOTE_FLAG) != 0;
    int code = frame.len & DLC_MASK;
    // Length codes 9 to 15 still mean 8 data bytes in a classic frame. A remote frame gets no data
    // fields unless the selector asks for them.
    int bytes = remote && !(selector & FRAME_SELECT_REMOTE_DATA) ? 0 : std::min(code, 8);
    static const char *const DATA_NAMES[] = {"D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7"};

    std::vector<FieldShape> shapes = {{"SOF", 1}};
    if (extended)
        shapes.insert(shapes.end(), {{"ID28-18", 11}, {"SRR", 1}, {"IDE", 1}, {"ID17-0", 18}});
    else
        shapes.push_back({"ID", 11});
    shapes.insert(shapes.end(), {{"RTR", 1}, {extended ? "r1" : "IDE", 1}, {"r0", 1}, {"DLC", 4}});
    for (int byte = 0; byte < bytes; ++byte)
        shapes.push_back({DATA_NAMES[byte], 8});
    shapes.insert(shapes.end(), {{"CRC", 15}, {"DEL", 1}, {"ACK", 1}, {"DEL", 1}, {"EOF", 7}});
    return shapes;
}

const char *const STUFF_COLOUR = "\x1b[1;33m";
const char *const PLAIN_COLOUR = "\x1b[0m";

void endLine(FILE *out, std::string &line) {
    // On a line of spaces alone the search gives npos, and npos + 1 wraps to 0, so the whole line
    // is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    std::fprintf(out, "%s\n", line.c_str());
    line.clear();
}

void printBlock(FILE *out, const std::vector<FieldColumn> &columns, size_t first, size_t last,
                bool colour) {
    auto width = [&](size_t c) { return std::max(columns[c].name.size(), columns[c].bits.size()); };
    std::string line;
    for (size_t c = first; c < last; ++c)
        line += columns[c].name + std::string(width(c) - columns[c].name.size() + 1, ' ');
    endLine(out, line);
    std::string marks;
    for (size_t c = first; c < last; ++c) {
        const FieldColumn &column = columns[c];
        std::string columnMarks(width(c) + 1, ' ');
        for (size_t b = 0; b < column.bits.size(); ++b) {
            // The stuff list holds stream indexes, so the position within the column is shifted by
            // its start before the lookup.
            bool stuff =
                std::count(column.stuff.begin(), column.stuff.end(), column.start + int(b)) != 0;
            if (stuff)
                columnMarks[b] = '^';
            if (stuff && colour)
                line += std::string(STUFF_COLOUR) + column.bits[b] + PLAIN_COLOUR;
            else
                line += column.bits[b];
        }
        // Padding is counted from the bits, not from the length of the line, because colour
        // sequences take no room on the screen.
        line += std::string(width(c) - column.bits.size() + 1, ' ');
        marks += columnMarks;
    }
    endLine(out, line);
    if (!colour && marks.find('^') != std::string::npos)
        endLine(out, marks);
}

} // namespace

std::vector<FieldColumn> frameColumns(const FrameRecord &frame, const FrameBitImage &image,
                                      uint32_t selector) {
    std::vector<FieldShape> shapes = fieldShapes(frame, selector);
    std::vector<FieldColumn> columns(shapes.size());
    size_t column = 0;
    int frameBits = 0;
    columns[0].name = shapes[0].name;
    for (int k = 0; k < image.bitCount; ++k) {
        // The change of field waits until the next bit arrives, so a stuff bit straight after a
        // full field opens the following column. The last column has no successor and takes
        // whatever bits remain.
        if (frameBits == shapes[column].bits && column + 1 < shapes.size()) {
            ++column;
            frameBits = 0;
            columns[column].name = shapes[column].name;
            columns[column].start = k;
        }
        columns[column].bits += char('0' + imageBit(image.bitStream, k));
        // Stuff bits are shown but not counted: an 11-bit ID with one stuff bit inside ends up
        // with 12 characters.
        if (imageBit(image.stuffMask, k))
            columns[column].stuff.push_back(k);
        else
            ++frameBits;
    }
    return columns;
}

void printColumns(FILE *out, const std::vector<FieldColumn> &columns, bool colour, int width) {
    size_t first = 0;
    while (first < columns.size()) {
        size_t last = first;
        int used = 0;
        while (last < columns.size()) {
            int column = int(std::max(columns[last].name.size(), columns[last].bits.size())) + 1;
            // The first column of a block is taken even when it is wider than the limit; otherwise
            // last would stay at first and the outer loop would never end.
            if (last > first && used + column > width)
                break;
            used += column;
            ++last;
        }
        if (first > 0)
            std::fputc('\n', out);
        printBlock(out, columns, first, last, colour);
        first = last;
    }
}

} // namespace qelva::tool
