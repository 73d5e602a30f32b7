// A scratch stream for text a test catches. tmpfile() can fail under Wine
// while many programs make one at once; a file of the test's own in the
// working folder is made then, deleted when it is closed (Windows: the "D"
// mode; elsewhere it is unlinked at once).
#pragma once

#include <cstdio>
#include <random>
#include <string>

namespace tool_test {

inline std::FILE *scratchFile() {
    if (std::FILE *file = std::tmpfile())
        return file;
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = "scratch_" + std::to_string(random()) + ".tmp";
        if (std::FILE *file = std::fopen(name.c_str(), "w+bD")) {
            std::remove(name.c_str()); // POSIX: gone once closed; Windows: "D" deletes it
            return file;
        }
    }
    return nullptr;
}

} // namespace tool_test
