// The library's build text: "Mmm d yyyy @ hh:mm:ss with <compiler> (32-Bit)",
// fixed when the library is built and cut to 63 characters.
#pragma once

#include "qelva.h"

namespace qelva {

struct BuildText {
    char text[QELVA_BUILD_TEXT_SIZE];
};

// The compiler's name and version, as the build text names it.
#define QELVA_STRINGIFY_(x) #x
#define QELVA_STRINGIFY(x) QELVA_STRINGIFY_(x)
#if defined(__clang__)
#define QELVA_COMPILER_TEXT                                                                        \
    "Clang " QELVA_STRINGIFY(__clang_major__) "." QELVA_STRINGIFY(                                 \
        __clang_minor__) "." QELVA_STRINGIFY(__clang_patchlevel__)
#else
#define QELVA_COMPILER_TEXT                                                                        \
    "GCC " QELVA_STRINGIFY(__GNUC__) "." QELVA_STRINGIFY(__GNUC_MINOR__) "." QELVA_STRINGIFY(      \
        __GNUC_PATCHLEVEL__)
#endif

// Joins the parts; the compiler's date pads a one-digit day with a blank,
// which is dropped so that the parts are separated by single blanks.
constexpr BuildText makeBuildText(const char *date, const char *time, const char *compiler) {
    BuildText built{};
    int at = 0;
    auto append = [&](const char *part) {
        for (int i = 0; part[i] && at < QELVA_BUILD_TEXT_SIZE - 1; ++i) {
            bool doubledBlank = part[i] == ' ' && at > 0 && built.text[at - 1] == ' ';
            if (!doubledBlank)
                built.text[at++] = part[i];
        }
    };
    append(date);
    append(" @ ");
    append(time);
    append(" with ");
    append(compiler);
    append(" (32-Bit)");
    return built;
}

// Internal linkage: each file that includes this has its own, equal copy.
constexpr BuildText buildText = makeBuildText(__DATE__, __TIME__, QELVA_COMPILER_TEXT);

} // namespace qelva
