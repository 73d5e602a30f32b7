// A plain driver for the fuzz targets where libFuzzer is not available: it
// replays every file of the corpus folders given, then a bounded number of
// inputs made from them by seeded random mutations and of random bytes.
//
// Usage: program [--random N] [--seed S] CORPUS_DIR...
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

constexpr size_t MAX_INPUT = 4096;

void run(const std::string &input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

// Pieces that make the parser go deep: words, numbers, brackets, spaces.
const char *const TOKENS[] = {
    "<",       ">",        " ",        "< ",   " >",    "frame",    "send",
    "sendrtr", "rtr",      "error",    "open", "echo",  "ok",       "hi",
    "rawmode", "123",      "1FFFFFFF", "8",    "0",     "1.000000", "999999999999.999999",
    "11",      "AABBCCDD", "\r\n",     "\x01", "qelva0"};

std::string mutate(std::string input, std::mt19937 &random) {
    int edits = 1 + static_cast<int>(random() % 8);
    for (int edit = 0; edit < edits; ++edit) {
        size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        switch (random() % 4) {
        case 0: // flip a byte
            if (!input.empty())
                input[at % input.size()] = static_cast<char>(random());
            break;
        case 1: // drop a run
            if (!input.empty())
                input.erase(at % input.size(), 1 + random() % 8);
            break;
        case 2: // insert a token
            input.insert(at, TOKENS[random() % (sizeof TOKENS / sizeof TOKENS[0])]);
            break;
        default: // repeat a run
            if (!input.empty()) {
                size_t from = at % input.size();
                input.insert(at, input.substr(from, 1 + random() % 64));
            }
            break;
        }
    }
    if (input.size() > MAX_INPUT)
        input.resize(MAX_INPUT);
    return input;
}

} // namespace

int main(int argc, char **argv) {
    unsigned long randomCount = 10000;
    unsigned long seed = 1;
    std::vector<std::string> corpus;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--random") == 0 && index + 1 < argc) {
            randomCount = std::strtoul(argv[++index], nullptr, 10);
        } else if (std::strcmp(argv[index], "--seed") == 0 && index + 1 < argc) {
            seed = std::strtoul(argv[++index], nullptr, 10);
        } else {
            for (const auto &entry : std::filesystem::directory_iterator(argv[index])) {
                std::ifstream file(entry.path(), std::ios::binary);
                corpus.emplace_back(std::istreambuf_iterator<char>(file),
                                    std::istreambuf_iterator<char>());
            }
        }
    }
    for (const std::string &input : corpus)
        run(input);
    std::mt19937 random(static_cast<uint32_t>(seed));
    for (unsigned long round = 0; round < randomCount; ++round) {
        if (!corpus.empty() && round % 4 != 3) {
            run(mutate(corpus[random() % corpus.size()], random));
        } else {
            std::string bytes(random() % 512, '\0');
            for (char &c : bytes)
                c = static_cast<char>(random());
            run(bytes);
        }
    }
    std::printf("replayed %zu corpus inputs and %lu generated ones\n", corpus.size(), randomCount);
    return 0;
}
