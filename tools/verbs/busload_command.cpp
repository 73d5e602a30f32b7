// qelva busload NET[@BITRATE]...: frames, bits and load of each net every
// second, as canbusload shows them in its exact mode: the bits of each frame
// are its stuffed length from the frame image.
#include "arguments.h"
#include "can_frame.h"
#include "clock.h"
#include "commands.h"
#include "frame_bits.h"
#include "interrupt.h"
#include "local_time.h"
#include "net_handle.h"
#include "net_reader.h"
#include "net_selector.h"
#include "option_values.h"
#include "progress.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace qelva::tool {

namespace {

// How the bits of a frame are counted: canbusload's modes.
enum class BitCount { EXACT, WORST_CASE, NO_STUFFING };

// A bitrate or count of 0 stands for not given: the rate then comes from the net itself, and the
// display runs until it is stopped. A rate written with a net is kept in that net's selector and
// comes before this one.
struct BusloadSettings {
    std::vector<NetSelector> nets;
    uint64_t bitrate = 0;
    uint64_t count = 0;
    BitCount mode = BitCount::EXACT;
    bool time = false;   // -t
    bool colour = false; // -c
    bool bar = false;    // -b
    bool redraw = false; // -r
};

// The mode is a template argument, so -i, -e and --worst-case each get a plain function of the
// type OptionEntry::apply wants. The last one given wins.
template <BitCount mode> const char *setMode(BusloadSettings &s, const char *) {
    s.mode = mode;
    return nullptr;
}

const OptionEntry<BusloadSettings> BUSLOAD_OPTIONS[] = {
    {"--bitrate", "BITRATE", "bit rate in bit/s of the nets given without @BITRATE",
     setNonZero<&BusloadSettings::bitrate, UINT32_MAX>, 0},
    {nullptr, "COUNT", "stop after COUNT seconds", setNonZero<&BusloadSettings::count, UINT32_MAX>,
     'n'},
    {nullptr, nullptr, "show the time (and how bits are counted) on a first line",
     setFlag<&BusloadSettings::time>, 't'},
    {nullptr, nullptr, "colour the lines", setFlag<&BusloadSettings::colour>, 'c'},
    {nullptr, nullptr, "a bar of the load in 5 % steps", setFlag<&BusloadSettings::bar>, 'b'},
    {nullptr, nullptr, "redraw the screen each second, as top does",
     setFlag<&BusloadSettings::redraw>, 'r'},
    {nullptr, nullptr, "count the bits without stuff bits", setMode<BitCount::NO_STUFFING>, 'i'},
    {nullptr, nullptr, "count the exact stuffed bits (the default here)", setMode<BitCount::EXACT>,
     'e'},
    {"--worst-case", nullptr, "count the stuff bits of the worst case (canbusload's default)",
     setMode<BitCount::WORST_CASE>, 0},
};

const CommandTable<BusloadSettings> BUSLOAD_COMMAND = {
    "[options] NET[@BITRATE]...",
    "Shows, each second, per net what canbusload shows: the frames, the bits in\n"
    "all, the bits of data, the bits at a data bit rate (FD frames with the\n"
    "bit-rate switch, -i and --worst-case only) and the load, until Ctrl-C. The\n"
    "bits of a classic frame are by default its exact length on the bus, stuff\n"
    "bits counted, plus 3 bits of intermission; FD frames are estimated without\n"
    "stuff bits at one bit rate. The bit rate is NET@BITRATE, else --bitrate,\n"
    "else the net's own numerical bit rate.",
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
    "  qelva busload -t -b -r qelva0@500000 qelva1@250000\n"
    "  qelva busload --bitrate 250000 qelva0 qelva1\n"
    "  qelva busload -n 10 qelva0@1000000 > load.txt",
};

// canbusload's counts of the modes it estimates (its frame length rules).
// A remote request counts the length code it asks for.
uint64_t countedBytesOf(const qelva::kit::Frame &frame) {
    return qelva::kit::isRemote(frame) ? qelva::kit::lengthCodeOf(frame)
                                       : qelva::kit::carriedBytesOf(frame);
}

uint64_t estimatedBits(const qelva::kit::Frame &frame, BitCount mode) {
    bool extended = (frame.id & EXTENDED_ID_FLAG) != 0;
    uint64_t length = countedBytesOf(frame);
    if (qelva::kit::isExtendedLength(frame)) {
        // With an 11-bit identifier and 8 bytes this is 1 + 11 + 17 + 5 + 12 + 64 = 110. The worst
        // case makes it 137, since the integer division drops the half bit.
        uint64_t plain = 1 + (extended ? 29 : 11) + (length >= 16 ? 21 : 17) + 5 + 12 + length * 8;
        return mode == BitCount::WORST_CASE ? plain * 5 / 4 : plain;
    }
    // With an 11-bit identifier and 8 bytes, the worst case is 55 + 80 = 135 and the count without
    // stuff bits 47 + 64 = 111. EXACT does not come this way: countFrames calls busBitsOf for it.
    if (mode == BitCount::WORST_CASE)
        return (extended ? 80 : 55) + length * 10;
    return (extended ? 67 : 47) + length * 8;
}

// The bits of an FD frame's data phase under the bit-rate switch.
uint64_t dataPhaseBits(const qelva::kit::Frame &frame, BitCount mode) {
    if (!(qelva::kit::fdDigitOf(frame) & qelva::kit::FD_DIGIT_BITRATE_SWITCH) ||
        mode == BitCount::EXACT)
        return 0;
    uint64_t length = qelva::kit::carriedBytesOf(frame);
    // 8 bytes give 1 + 1 + 4 + 17 + 64 = 87, or 108 in the worst case. The payload is also part of
    // estimatedBits, so this column must not be added to the total.
    uint64_t plain = 1 + 1 + 4 + (length >= 16 ? 21 : 17) + length * 8;
    return mode == BitCount::WORST_CASE ? plain * 5 / 4 : plain;
}

// One reader thread adds to these and the printing thread reads them. The totals only grow; a line
// shows the difference from the shown values in NetLoad, so nothing has to be reset while the
// reader is adding.
struct NetCounters {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bits{0};
    std::atomic<uint64_t> payloadBits{0};
    std::atomic<uint64_t> dataPhaseBits{0};
};

// The atomics make this type impossible to copy or move, so runBusloadCommand keeps each one
// behind a unique_ptr, whose target stays put while the vector grows. The shown values belong to
// the printing thread alone.
struct NetLoad {
    NetHandle handle;
    uint32_t bitrate = 0;
    NetCounters counters;
    uint64_t shownFrames = 0;
    uint64_t shownBits = 0;
    uint64_t shownPayload = 0;
    uint64_t shownDataPhase = 0;
};

// Shared by the readers and the printing loop: one net that cannot be read ends the whole display,
// with exit status 1.
std::atomic<bool> readFailed{false};

void countFrames(const Tool &tool, NetLoad &load, BitCount mode) {
    NetReader reader(load.handle.get());
    while (!stopRequested() && !readFailed.load()) {
        int32_t count = 0;
        QelvaResult result = reader.receive(true, count);
        // Both results lead back to the loop condition, where a stop is seen. Frames lost in the
        // queue do not enter the load.
        if (result == QELVA_RX_TIMEOUT || result == QELVA_MESSAGE_LOST)
            continue;
        if (result != QELVA_SUCCESS) {
            reportFailure(tool, load.handle.net(), "cannot read", result);
            readFailed = true;
            return;
        }
        // Sums of one batch, so that the shared counters are touched once per batch and not once
        // per frame. The four additions below are separate, so a line printed between them can
        // show frames whose bits appear only in the next line.
        uint64_t bits = 0;
        uint64_t frames = 0;
        uint64_t payload = 0;
        uint64_t dataPhase = 0;
        for (int32_t index = 0; index < count; ++index) {
            qelva::kit::Frame frame = qelva::kit::receivedFrameOf(reader.record(index));
            if (isEvent(frame))
                continue;
            bits += mode == BitCount::EXACT ? busBitsOf(frame) : estimatedBits(frame, mode);
            payload += countedBytesOf(frame) * 8;
            dataPhase += dataPhaseBits(frame, mode);
            ++frames;
        }
        load.counters.frames += frames;
        load.counters.bits += bits;
        load.counters.payloadBits += payload;
        load.counters.dataPhaseBits += dataPhase;
    }
}

constexpr int BAR_STEPS = 20; // 5 % each
constexpr uint64_t SECOND_US = 1000000;
constexpr const char *RED = "\x1b[31m";
constexpr const char *BLUE = "\x1b[34m";
constexpr const char *PLAIN = "\x1b[0m";
constexpr const char *HOME = "\x1b[H";
constexpr const char *CLEAR = "\x1b[H\x1b[2J";

uint64_t taken(std::atomic<uint64_t> &counter, uint64_t &shown) {
    // The counter is loaded once for both uses. A second load for the new mark could include
    // frames added in between, which would then never be shown. With 1500 counted and 1200 shown,
    // this returns 300 and keeps 1500.
    uint64_t now = counter.load();
    uint64_t fresh = now - shown;
    shown = now;
    return fresh;
}

struct Widths {
    int name = 0;
    int bitrate = 0;
};

// canbusload's line: " qelva0@500000   805   74491  36656      0  74%".
std::string loadLine(NetLoad &load, double seconds, const Widths &widths, bool bar) {
    uint64_t frames = taken(load.counters.frames, load.shownFrames);
    uint64_t bits = taken(load.counters.bits, load.shownBits);
    uint64_t payload = taken(load.counters.payloadBits, load.shownPayload);
    uint64_t dataPhase = taken(load.counters.dataPhaseBits, load.shownDataPhase);
    // Uses the time really measured, since a line may come a little late: 370000 bits in 1.0 s at
    // 500000 bit/s give 74. The fraction is cut off. The bit rate is not 0 here, because
    // runBusloadCommand refuses such a net.
    int percent = int(double(bits) * 100 / (double(load.bitrate) * seconds));
    char text[160];
    std::snprintf(text, sizeof text, " %*s@%-*u %5llu %7llu %6llu %6llu %3d%%", widths.name,
                  interfaceName(load.handle.net()).c_str(), widths.bitrate, unsigned(load.bitrate),
                  (unsigned long long)frames, (unsigned long long)bits, (unsigned long long)payload,
                  (unsigned long long)dataPhase, percent);
    std::string line = text;
    if (bar) {
        line += " |";
        // A step stands for 100 / 20 = 5 %, so 74 % fills 14 places. The limit keeps a load above
        // 100 % from overrunning the bar.
        int filled = std::min(percent, 100) / (100 / BAR_STEPS);
        for (int step = 0; step < BAR_STEPS; ++step)
            line += step < filled ? 'X' : '.';
        line += '|';
    }
    return line;
}

std::string timeLine(BitCount mode) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    toLocalTime(now, local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    const char *how = mode == BitCount::EXACT        ? "(exact bitstuffing)"
                      : mode == BitCount::WORST_CASE ? "(worst case bitstuffing)"
                                                     : "(ignore bitstuffing)";
    return std::string("qelva busload ") + date + " " + how + "\n";
}

} // namespace

// Opens the nets and settles their bit rates before the first thread starts, so that a bad net
// ends the command with nothing to join. Then countFrames runs in one thread per net, while this
// thread prints.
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
        // The rate given with the net comes first, then --bitrate, then the net's own if it is a
        // plain number. 0 means that none is known.
        load->bitrate = selector.bitrate   ? selector.bitrate
                        : settings.bitrate ? uint32_t(settings.bitrate)
                        : numeric          ? own
                                           : 0;
        if (load->bitrate == 0) {
            std::fprintf(tool.err,
                         "qelva busload: %s has no numerical bit rate: give %s@BITRATE or "
                         "--bitrate\n",
                         interfaceName(selector.net).c_str(), interfaceName(selector.net).c_str());
            return 1;
        }
        loads.push_back(std::move(load));
    }
    installInterruptHandler();
    readFailed = false;
    std::vector<std::thread> threads;
    // The reference captured below names the element in loads itself, so the vector must keep its
    // size until the threads are joined.
    for (auto &load : loads)
        threads.emplace_back(
            [&tool, &load, &settings] { countFrames(tool, *load, settings.mode); });

    Widths widths;
    for (auto &load : loads) {
        widths.name = std::max(widths.name, int(interfaceName(load->handle.net()).size()));
        widths.bitrate = std::max(widths.bitrate, int(std::to_string(load->bitrate).size()));
    }
    if (settings.redraw)
        std::fputs(CLEAR, tool.out);
    uint64_t shown = 0;
    uint64_t previousUs = monotonicUs();
    uint64_t nextUs = previousUs + SECOND_US;
    while (!stopRequested() && !readFailed.load() &&
           (settings.count == 0 || shown < settings.count)) {
        uint64_t now = monotonicUs();
        if (now < nextUs) {
            // Sleeps at most 100 ms at a time, so that Ctrl-C or a read failure is seen well
            // before the next line is due.
            sleepUs(std::min<uint64_t>(nextUs - now, 100000));
            continue;
        }
        double seconds = double(now - previousUs) / SECOND_US;
        previousUs = now;
        // Counts on from the planned time and not from now, so that small delays do not add up
        // over a long run.
        nextUs += SECOND_US;
        std::string screen = settings.redraw ? HOME : "";
        if (settings.time)
            screen += timeLine(settings.mode);
        for (size_t index = 0; index < loads.size(); ++index) {
            if (settings.colour)
                screen += index % 2 ? RED : BLUE;
            screen += loadLine(*loads[index], seconds, widths, settings.bar);
            if (settings.colour)
                screen += PLAIN;
            screen += '\n';
        }
        screen += '\n';
        std::fputs(screen.c_str(), tool.out);
        std::fflush(tool.out);
        ++shown;
    }
    // After -n nothing has told the readers to stop, and without this the joins would wait for
    // ever.
    requestStop();
    for (std::thread &thread : threads)
        thread.join();
    clearStopRequest();
    return readFailed.load() ? 1 : 0;
}

} // namespace qelva::tool
