// A scratch stream for text a test catches, in a file of the test's own in
// the working folder, deleted when it is closed (Windows: the "D" mode;
// elsewhere it is unlinked at once). Not tmpfile(): under Wine two programs
// making one at the same moment can be given the same file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace qelva::test {

inline std::FILE *scratchFile() {
    static int local;
    static std::mt19937_64 random{
        std::random_device{}() ^
        uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        uint64_t(reinterpret_cast<uintptr_t>(&local))};
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = "scratch_" + std::to_string(random()) + ".tmp";
        if (std::FILE *file = std::fopen(name.c_str(), "w+bD")) {
            std::remove(name.c_str()); // POSIX: gone once closed; Windows: "D" deletes it
            return file;
        }
    }
    return std::tmpfile();
}

} // namespace qelva::test
