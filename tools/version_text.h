// The line `qelva --version` prints, "qelva 5.0.9\n" for LIBRARY_VERSION
// 0x5009, made while compiling: printing it needs no formatting code.
#pragma once

#include "qelva.h"

#include <cstddef>

namespace qelva::tool {

struct VersionText {
    char text[24] = "qelva ";
    size_t length = 6;

    constexpr explicit VersionText(unsigned version) {
        appendNumber(version >> 12);
        text[length++] = '.';
        appendNumber(version >> 8 & 0xF);
        text[length++] = '.';
        appendNumber(version & 0xFF);
        text[length++] = '\n';
        text[length] = '\0';
    }

  private:
    constexpr void appendNumber(unsigned number) {
        char digits[4] = {};
        size_t count = 0;
        do {
            digits[count++] = char('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count != 0)
            text[length++] = digits[--count];
    }
};

constexpr VersionText VERSION_TEXT(LIBRARY_VERSION);
static_assert(VERSION_TEXT.length < sizeof VERSION_TEXT.text, "the version line fits");

} // namespace qelva::tool
