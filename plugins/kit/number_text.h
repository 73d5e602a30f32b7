// The digits of the frame texts: hex digits of identifiers and data bytes
// (either case in, upper case out), and the decimal numbers of lengths,
// counts and timestamps. One reading of them for the tool, the plug-ins and
// the socketcand protocol. A field is read whole: a sign, a space, a prefix
// ("0x") or any other character makes it no number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qelva::kit {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
// Most hex digits a 32-bit value has; most decimal digits a 64-bit one takes
// without overflow.
constexpr size_t MAX_HEX_DIGITS = 8;
constexpr size_t MAX_DECIMAL_DIGITS = 19;

// The value of a hex digit, or -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of a decimal digit, or -1.
constexpr int decimalDigitValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

// 1 to maxDigits hex digits (maxDigits at most MAX_HEX_DIGITS).
constexpr bool parseHex(std::string_view text, size_t maxDigits, uint32_t &value) {
    if (text.empty() || text.size() > maxDigits || text.size() > MAX_HEX_DIGITS)
        return false;
    uint32_t read = 0;
    for (char c : text) {
        int digit = hexDigitValue(c);
        if (digit < 0)
            return false;
        read = read << 4 | static_cast<uint32_t>(digit);
    }
    value = read;
    return true;
}

// 1 to maxDigits decimal digits (maxDigits at most MAX_DECIMAL_DIGITS).
constexpr bool parseDecimal(std::string_view text, size_t maxDigits, uint64_t &value) {
    if (text.empty() || text.size() > maxDigits || text.size() > MAX_DECIMAL_DIGITS)
        return false;
    uint64_t read = 0;
    for (char c : text) {
        int digit = decimalDigitValue(c);
        if (digit < 0)
            return false;
        read = read * 10 + static_cast<uint64_t>(digit);
    }
    value = read;
    return true;
}

// A byte as two upper-case hex digits.
inline void writeHexByte(uint8_t byte, char *out) {
    out[0] = HEX_DIGITS[byte >> 4];
    out[1] = HEX_DIGITS[byte & 15];
}

} // namespace qelva::kit
