#include "duration_text.h"

#include <cstdio>

namespace qelva::tool {

namespace {

// Digits by hand: the first snprintf of a process also costs it more than
// the command's own work.
void writeThousandths(char (&text)[DURATION_TEXT_SIZE], uint64_t thousandths) {
    char reversed[DURATION_TEXT_SIZE];
    unsigned count = 0;
    do {
        reversed[count++] = char('0' + thousandths % 10);
        thousandths /= 10;
        if (count == 3)
            reversed[count++] = '.';
    } while (thousandths != 0 || count < 5);
    for (unsigned k = 0; k < count; ++k)
        text[k] = reversed[count - 1 - k];
    text[count] = '\0';
}

} // namespace

// The thousandths of a microsecond, rounded to nearest. The double that
// "%.3f" would print lies on the same side of a half-way point as the exact
// quotient whenever the quotient is not on it (the quotient is at least
// 1 / (2000 * bitrate) away, far more than the double's error), so only an
// exact half-way quotient is left to the formatter itself.
void formatDuration(char (&text)[DURATION_TEXT_SIZE], uint32_t bits, uint64_t bitrate) {
    uint64_t numerator = uint64_t(bits) * 1000000000u;
    uint64_t thousandths = numerator / bitrate;
    uint64_t twiceRest = 2 * (numerator % bitrate);
    if (bitrate > UINT32_MAX || twiceRest == bitrate) {
        std::snprintf(text, sizeof text, "%.3f", double(bits) * 1e6 / double(bitrate));
        return;
    }
    if (twiceRest > bitrate)
        ++thousandths;
    writeThousandths(text, thousandths);
}

} // namespace qelva::tool
