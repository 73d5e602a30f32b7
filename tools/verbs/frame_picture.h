// The picture of a rendered frame: its fields in bus order, each with the
// stream bits that belong to it (a stuff bit belongs to the field after the
// run it ends).
#pragma once

#include "qelva.h"

#include <string>
#include <vector>

namespace qelva::tool {

struct FieldColumn {
    std::string name;
    int start = 0;          // stream index of the column's first bit
    std::string bits;       // '0' and '1'
    std::vector<int> stuff; // stream indexes of its stuff bits
};

std::vector<FieldColumn> frameColumns(const FrameRecord &frame, const FrameBitImage &image,
                                      uint32_t selector);

// Prints the columns, wrapped at `width` characters. Stuff bits show in
// colour, or with '^' marks on a line below.
void printColumns(FILE *out, const std::vector<FieldColumn> &columns, bool colour, int width);

} // namespace qelva::tool
