// qelva busload NET[@BITRATE]...: frames, bits and load of each net every
// second, as canbusload shows them in its exact mode: the bits of each frame
// are its stuffed length from the frame image.
#include "arguments.h"
#include "can_frame.h"
#include "clock.h"
#include "commands.h"
#include "frame_bits.h"
#include "interrupt.h"
#include "net_handle.h"
#include "net_reader.h"
#include "net_selector.h"
#include "progress.h"
#include "terminal.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// In both numbers 0 means "not given": no common bit rate, and no end to the seconds shown. The
// option handlers refuse a typed 0 for that reason.
struct BusloadSettings {
    std::vector<NetSelector> nets;
    uint64_t bitrate = 0;
    uint64_t count = 0;
};

const OptionEntry<BusloadSettings> BUSLOAD_OPTIONS[] = {
    {nullptr, "BITRATE", "bit rate in bit/s of the nets given without @BITRATE",
     [](BusloadSettings &s, const char *value) -> const char * {
         // The UINT32_MAX cap lets runBusloadCommand narrow this value to uint32_t without loss.
         if (const char *why = parseNumber(value, UINT32_MAX, s.bitrate))
             return why;
         return s.bitrate == 0 ? "must not be 0" : nullptr;
     },
     'b'},
    {nullptr, "COUNT", "stop after COUNT seconds",
     [](BusloadSettings &s, const char *value) -> const char * {
         if (const char *why = parseNumber(value, UINT32_MAX, s.count))
             return why;
         return s.count == 0 ? "must not be 0" : nullptr;
     },
     'n'},
};

const CommandTable<BusloadSettings> BUSLOAD_COMMAND = {
    "[options] NET[@BITRATE]...",
    "Shows, each second, the frames, the bits and the load of each net until\n"
    "Ctrl-C. The bits of a classic frame are its exact length on the bus, stuff\n"
    "bits counted, plus 3 bits of intermission; FD frames are estimated without\n"
    "stuff bits at one bit rate. The bit rate is NET@BITRATE, else -b, else the\n"
    "net's own numerical bit rate. On a terminal a bar shows the load.",
    "net",
    BUSLOAD_OPTIONS,
    std::size(BUSLOAD_OPTIONS),
    [](BusloadSettings &s, const char *argument) -> const char * {
        NetSelector selector;
        if (const char *why = parseNetSelector(argument, false, true, selector))
            return why;
        s.nets.push_back(selector);
        return nullptr;
    },
    "  qelva busload qelva0@500000\n"
    "  qelva busload -b 250000 qelva0 qelva1\n"
    "  qelva busload -n 10 qelva0@1000000 > load.txt",
};

// Running totals that one reader thread adds to and the display thread reads. They are not reset;
// loadLine subtracts what it showed last. The two are separate atomics, so a line may include a
// batch's frames while its bits follow in the next line.
struct NetCounters {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bits{0};
};

// The handle and bit rate are set before the reader thread starts, and the shown totals belong to
// the display thread alone, so the counters are the only members both sides change or read while
// running. The atomics make the type immovable, hence the unique_ptr in runBusloadCommand.
struct NetLoad {
    NetHandle handle;
    uint32_t bitrate = 0;
    NetCounters counters;
    uint64_t shownFrames = 0;
    uint64_t shownBits = 0;
};

// Set by the first reader that fails; it ends the other readers and the display loop and turns the
// exit status into 1.
std::atomic<bool> readFailed{false};

// Body of one net's reader thread. It runs until a stop is requested or any net fails to read.
void countFrames(const Tool &tool, NetLoad &load) {
    NetReader reader(load.handle.get());
    while (!stopRequested() && !readFailed.load()) {
        int32_t count = 0;
        QelvaResult result = reader.receive(true, count);
        // Neither result ends the command: the loop goes round and looks at the stop flags again.
        if (result == QELVA_RX_TIMEOUT || result == QELVA_MESSAGE_LOST)
            continue;
        if (result != QELVA_SUCCESS) {
            reportFailure(tool, load.handle.net(), "cannot read", result);
            readFailed = true;
            return;
        }
        // Summed locally so that the shared atomics are touched once per batch, not once per
        // frame.
        uint64_t bits = 0;
        uint64_t frames = 0;
        for (int32_t index = 0; index < count; ++index) {
            CanFrame frame = canFrameOf(reader.record(index));
            if (isEvent(frame))
                continue;
            bits += busBitsOf(frame);
            ++frames;
        }
        load.counters.frames += frames;
        load.counters.bits += bits;
    }
}

constexpr int BAR_WIDTH = 40;
constexpr uint64_t SECOND_US = 1000000;

// Consumes the interval: the shown totals move forward on each call, so call it once per net and
// line. With 125000 new bits in 1 second at 500000 bit/s the fraction is 0.25 and the line says
// 25%.
std::string loadLine(NetLoad &load, double seconds, bool bar) {
    uint64_t frames = load.counters.frames.load();
    uint64_t bits = load.counters.bits.load();
    uint64_t newFrames = frames - load.shownFrames;
    uint64_t newBits = bits - load.shownBits;
    load.shownFrames = frames;
    load.shownBits = bits;
    double fraction = double(newBits) / (double(load.bitrate) * seconds);
    char text[128];
    std::snprintf(text, sizeof text, " %-8s@%-8u %8llu %10llu %4d%%",
                  interfaceName(load.handle.net()).c_str(), unsigned(load.bitrate),
                  (unsigned long long)newFrames, (unsigned long long)newBits,
                  int(fraction * 100 + 0.5));
    std::string line = text;
    if (bar)
        line += "  " + progressBar(fraction, BAR_WIDTH).substr(0, BAR_WIDTH + 2);
    return line;
}

} // namespace

// All nets are opened and their bit rates settled before the first thread starts, so the early
// returns have no thread to join.
int runBusloadCommand(const Tool &tool, int argc, char **argv) {
    BusloadSettings settings;
    int status = parseArguments(tool, BUSLOAD_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    if (settings.nets.empty())
        return usageError(tool, "no net given (see --help)");

    std::vector<std::unique_ptr<NetLoad>> loads;
    OpenSettings open;
    open.admitFrames = true;
    open.rxQueueSize = 16384;
    for (const NetSelector &selector : settings.nets) {
        auto load = std::make_unique<NetLoad>();
        if (!openNet(tool, selector.net, open, load->handle))
            return 1;
        uint32_t own = 0;
        bool numeric = canGetBaudrate(load->handle.get(), &own) == 0 && own != 0 && own < AUTOBAUD;
        // The net's own @BITRATE wins over the common one, which wins over the rate read from the
        // net. With 250000 as the common rate, qelva0@500000 uses 500000 and a plain qelva1 uses
        // 250000.
        load->bitrate = selector.bitrate   ? selector.bitrate
                        : settings.bitrate ? uint32_t(settings.bitrate)
                        : numeric          ? own
                                           : 0;
        if (load->bitrate == 0) {
            std::fprintf(tool.err,
                         "qelva busload: %s has no numerical bit rate: give %s@BITRATE or -b\n",
                         interfaceName(selector.net).c_str(), interfaceName(selector.net).c_str());
            return 1;
        }
        loads.push_back(std::move(load));
    }
    installInterruptHandler();
    readFailed = false;
    std::vector<std::thread> threads;
    // Each thread refers to its element of loads, so the vector must not change until the threads
    // are joined.
    for (auto &load : loads)
        threads.emplace_back([&tool, &load] { countFrames(tool, *load); });

    bool terminal = isTerminal(tool.out);
    uint64_t shown = 0;
    uint64_t previousUs = monotonicUs();
    uint64_t nextUs = previousUs + SECOND_US;
    while (!stopRequested() && !readFailed.load() &&
           (settings.count == 0 || shown < settings.count)) {
        uint64_t now = monotonicUs();
        if (now < nextUs) {
            // Sleeps at most 100 ms at a time, so that a stop request or a failed reader is
            // noticed well before the second is over.
            sleepUs(std::min<uint64_t>(nextUs - now, 100000));
            continue;
        }
        // The load is divided by the time that really passed, while the next deadline moves by
        // exactly one second so that delays do not add up. A line due at 1000000 us but written at
        // 1050000 uses 1.05 seconds, and the next is still due at 2000000.
        double seconds = double(now - previousUs) / SECOND_US;
        previousUs = now;
        nextUs += SECOND_US;
        if (terminal && shown > 0)
            std::fprintf(tool.out, "\x1b[%zuA", loads.size()); // back to the first net's line
        // On a terminal each line overwrites the previous one, and the escape sequence erases what
        // a longer old line left behind.
        for (auto &load : loads)
            std::fprintf(tool.out, "%s%s\n", loadLine(*load, seconds, terminal).c_str(),
                         terminal ? "\x1b[K" : "");
        if (!terminal && loads.size() > 1)
            std::fputc('\n', tool.out);
        std::fflush(tool.out);
        ++shown;
    }
    // After the last counted second or a read failure nobody has asked for a stop yet, and a
    // reader would keep join waiting. The request is cleared only after the joins, or a reader
    // could miss it.
    requestStop();
    for (std::thread &thread : threads)
        thread.join();
    clearStopRequest();
    return readFailed.load() ? 1 : 0;
}
