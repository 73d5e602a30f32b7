// qelva gen NET: frames generated as cangen does, at a fixed gap or as fast
// as the net takes them.
#include "arguments.h"
#include "can_frame.h"
#include "clock.h"
#include "commands.h"
#include "frame_sender.h"
#include "interrupt.h"
#include "net_handle.h"
#include "net_selector.h"
#include "option_values.h"
#include "progress.h"
#include "screen_line.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qelva::tool {

namespace {

enum class Mode { RANDOM, RANDOM_EVEN, RANDOM_ODD, INCREMENT, FIXED };

// Filled by the option handlers and adjusted once more in runGenCommand before the generator reads
// it. The fixed values count only while their mode is FIXED, and a count of 0 means no limit.
struct GenSettings {
    bool haveNet = false;
    uint32_t net = 0;
    double gapMs = 200;
    Mode idMode = Mode::RANDOM;
    uint32_t fixedId = 0;
    Mode lengthMode = Mode::RANDOM;
    uint8_t fixedLength = 0;
    Mode dataMode = Mode::RANDOM;
    uint8_t fixedData[MAX_FD_BYTES] = {};
    uint8_t fixedDataBytes = 0;
    uint8_t randomNibbles[MAX_FD_BYTES] = {}; // -D 11xx33: 0xF0 / 0x0F of a byte drawn
    bool extended = false;
    bool fd = false;
    bool bitrateSwitch = false;
    bool errorState = false;
    bool remote = false;
    bool rawCodes = false; // -8: length codes 9 to F for 8-byte classic frames
    bool mix = false;
    uint64_t count = 0;
    uint64_t burst = 1;
    bool ignoreBusy = false;
    int verbose = 0;
};

// Like the other handlers here, returns nullptr on success and a message otherwise. The single
// letters are compared as whole strings first, so "e" selects even identifiers, while "e1" goes on
// to be read as hex.
const char *setId(GenSettings &s, const char *value) {
    if (value[0] == 'r' && value[1] == '\0')
        return s.idMode = Mode::RANDOM, nullptr;
    if (value[0] == 'i' && value[1] == '\0')
        return s.idMode = Mode::INCREMENT, nullptr;
    if (value[0] == 'e' && value[1] == '\0')
        return s.idMode = Mode::RANDOM_EVEN, nullptr;
    if (value[0] == 'o' && value[1] == '\0')
        return s.idMode = Mode::RANDOM_ODD, nullptr;
    uint64_t id = 0;
    // The prefix lets the user write bare hex digits: "123" is parsed as 0x123.
    std::string hex = std::string("0x") + value;
    if (parseNumber(hex.c_str(), EXTENDED_ID_MASK, id) != nullptr)
        return "expected r, i or a hex identifier";
    s.idMode = Mode::FIXED;
    s.fixedId = uint32_t(id);
    return nullptr;
}

const char *setLength(GenSettings &s, const char *value) {
    if (value[0] == 'r' && value[1] == '\0')
        return s.lengthMode = Mode::RANDOM, nullptr;
    if (value[0] == 'i' && value[1] == '\0')
        return s.lengthMode = Mode::INCREMENT, nullptr;
    uint64_t length = 0;
    if (parseNumber(value, MAX_FD_BYTES, length) != nullptr)
        return "expected r, i or a length of 0 to 64 bytes";
    s.lengthMode = Mode::FIXED;
    s.fixedLength = uint8_t(length);
    return nullptr;
}

// Gives 0 to 15 for a hex digit of either case, and -1 for other characters, which setData turns
// into its error message.
int hexNibble(char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

// Fixed data in hex, where a nibble written 'x' is drawn for every frame.
const char *setData(GenSettings &s, const char *value) {
    if (value[0] == 'r' && value[1] == '\0')
        return s.dataMode = Mode::RANDOM, nullptr;
    if (value[0] == 'i' && value[1] == '\0')
        return s.dataMode = Mode::INCREMENT, nullptr;
    constexpr const char *WHY = "expected r, i or data bytes in hex (11223344, x: a random nibble)";
    size_t length = std::strlen(value);
    // Two digits make a byte, so an odd count is refused, and 128 digits fill the 64 bytes of an
    // FD frame.
    if (length == 0 || length % 2 != 0 || length > 2 * MAX_FD_BYTES)
        return WHY;
    std::memset(s.fixedData, 0, sizeof s.fixedData);
    for (size_t index = 0; index < length; ++index) {
        char c = value[index];
        // An 'x' adds 0 to the fixed value and marks its nibble in the mask: "1x" stores 0x10 with
        // mask 0x0F. Only the lower-case letter works, since hexNibble refuses 'X'.
        int nibble = c == 'x' ? 0 : hexNibble(c);
        if (nibble < 0)
            return WHY;
        // The first digit of each pair is the high nibble, so "1f" becomes 0x1F.
        uint8_t shift = index % 2 == 0 ? 4 : 0;
        s.fixedData[index / 2] |= uint8_t(nibble << shift);
        if (c == 'x')
            s.randomNibbles[index / 2] |= uint8_t(0xF << shift);
    }
    s.fixedDataBytes = uint8_t(length / 2);
    s.dataMode = Mode::FIXED;
    return nullptr;
}

// Each entry ties a one-letter option to a handler that writes into GenSettings. The handlers for
// 'p', 'x', 'a' and 't' change no setting, so command lines written for cangen are still accepted.
const OptionEntry<GenSettings> GEN_OPTIONS[] = {
    {nullptr, "MS", "gap between frames in milliseconds (200; 0: as fast as the net takes them)",
     setMilliseconds<&GenSettings::gapMs>, 'g'},
    {nullptr, "ID", "identifier: r random, i increment, or a hex id (r)", setId, 'I'},
    {nullptr, "LEN", "data length: r random, i increment, or bytes (r)", setLength, 'L'},
    {nullptr, "DATA", "data: r random, i increment (a counter), or hex bytes (r)", setData, 'D'},
    {nullptr, nullptr, "29-bit identifiers", setFlag<&GenSettings::extended>, 'e'},
    {nullptr, nullptr, "FD frames (up to 64 bytes)", setFlag<&GenSettings::fd>, 'f'},
    {nullptr, nullptr, "FD frames with the bit-rate switch", setFlag<&GenSettings::bitrateSwitch>,
     'b'},
    {nullptr, nullptr, "FD frames with the error-state indicator",
     setFlag<&GenSettings::errorState>, 'E'},
    {nullptr, nullptr, "remote requests", setFlag<&GenSettings::remote>, 'R'},
    {nullptr, nullptr, "length codes 9 to F for 8-byte classic frames",
     setFlag<&GenSettings::rawCodes>, '8'},
    {nullptr, nullptr, "mix 29-bit, FD, bit-rate switch, error state and remote frames",
     setFlag<&GenSettings::mix>, 'm'},
    {nullptr, "COUNT", "stop after COUNT frames", setNonZero<&GenSettings::count, UINT64_MAX>, 'n'},
    {nullptr, "COUNT", "frames sent in a burst at each gap (1)",
     setNonZero<&GenSettings::burst, UINT32_MAX>, 'c'},
    {nullptr, nullptr, "when the net is busy, drop the frame and go on instead of waiting",
     setFlag<&GenSettings::ignoreBusy>, 'i'},
    {nullptr, "MS", "wait while the net is busy (always so here; cangen's poll timeout)",
     [](GenSettings &, const char *value) -> const char * {
         // The number is parsed only so that a malformed value is reported; the result is then
         // discarded.
         uint64_t ms = 0;
         return parseNumber(value, UINT32_MAX, ms);
     },
     'p'},
    {nullptr, nullptr, "no local loopback of the frames (none here: other programs see them)",
     [](GenSettings &, const char *) -> const char * { return nullptr; }, 'x'},
    {nullptr, nullptr, "gaps on an absolute schedule (always so here)",
     [](GenSettings &, const char *) -> const char * { return nullptr; }, 'a'},
    {nullptr, nullptr, "send at the scheduled time (always so here)",
     [](GenSettings &, const char *) -> const char * { return nullptr; }, 't'},
    {nullptr, nullptr, "print each frame sent (-v -v candump's lines, -v -v -v with ASCII)",
     [](GenSettings &s, const char *) -> const char * { return ++s.verbose, nullptr; }, 'v'},
};

const CommandTable<GenSettings> GEN_COMMAND = {
    "[options] NET",
    "Generates frames on the net, as cangen does, until Ctrl-C or -n COUNT. On a\n"
    "terminal a progress line counts the frames sent.",
    "argument",
    GEN_OPTIONS,
    std::size(GEN_OPTIONS),
    [](GenSettings &s, const char *argument) -> const char * {
        // Called for an argument that is not an option; a second net is refused instead of
        // replacing the first.
        if (s.haveNet)
            return "only one net at a time";
        s.haveNet = true;
        return parseNetName(argument, s.net);
    },
    "  qelva gen qelva0                     random frames every 200 ms\n"
    "  qelva gen -g 0 -n 1000000 qelva0     a million frames at full speed\n"
    "  qelva gen -g 10 -I 123 -L 8 -D i qelva0\n"
    "  qelva gen -f -b -L 64 -e qelva1",
};

// A small fast generator; the frames need variety, not quality.
class Random {
  public:
    // A xorshift step on 64 bits of state, of which the upper half is returned. A state of zero
    // would stay zero for good, so the seed must not be zero.
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return uint32_t(state_ >> 32);
    }

  private:
    // Mixing in the clock makes separate runs produce different frames.
    uint64_t state_ = 0x9E3779B97F4A7C15ull ^ monotonicUs();
};

// Builds one frame per call of next() from the settings. It keeps a reference to them, so they
// must outlive the generator.
class Generator {
  public:
    explicit Generator(const GenSettings &settings) : s_(settings) {}

    qelva::kit::Frame next() {
        qelva::kit::Frame frame{};
        bool extended = s_.extended;
        bool fd = s_.fd || s_.bitrateSwitch || s_.errorState;
        bool bitrateSwitch = s_.bitrateSwitch;
        bool errorState = s_.errorState;
        bool remote = s_.remote;
        if (s_.mix) { // cangen's mix: a quarter of the classic frames are remote
            // One draw decides all properties through separate bits: bit 0 for 29-bit, bit 1 for
            // FD, bits 2 and 3 for the FD extras. Remote needs bits 3 and 4 both set, so a draw of
            // 24 gives a classic remote frame, while 26 gives an FD frame with the error state.
            uint32_t draw = random_.next();
            extended = draw & 1;
            fd = draw & 2;
            bitrateSwitch = fd && (draw & 4);
            errorState = fd && (draw & 8);
            remote = (draw & 24) == 24;
        }
        // The flags have to be in place before setLength, which asks the frame itself whether it
        // is FD.
        if (fd)
            frame.flags = qelva::kit::fdFlagsOfDigit(
                uint8_t((bitrateSwitch ? qelva::kit::FD_DIGIT_BITRATE_SWITCH : 0) |
                        (errorState ? qelva::kit::FD_DIGIT_ERROR_STATE : 0)));
        // The mask keeps any identifier within the frame's format. A counting identifier therefore
        // wraps, from 0x7FF to 0 on standard frames, and in a mix a fixed 0x12345 goes out as
        // 0x345 on a standard one.
        uint32_t idMask = extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK;
        uint32_t id = s_.idMode == Mode::FIXED       ? s_.fixedId
                      : s_.idMode == Mode::INCREMENT ? uint32_t(sequence_)
                                                     : random_.next();
        // Forcing the lowest bit after the draw leaves the rest random, and masking later does not
        // disturb that bit.
        if (s_.idMode == Mode::RANDOM_EVEN)
            id &= ~1u;
        if (s_.idMode == Mode::RANDOM_ODD)
            id |= 1u;
        frame.id = (id & idMask) | (extended ? EXTENDED_ID_FLAG : 0);
        // FD has no remote frames, so the request is dropped for them here. The order matters:
        // fillData takes its size from the length set here, and the sequence moves on last so that
        // identifier, length and data of one frame count from the same number.
        setLength(frame, remote && !fd);
        fillData(frame);
        ++sequence_;
        return frame;
    }

  private:
    // Picks a byte count from the mode, fits it to the frame format, then stores it as a length
    // code.
    void setLength(qelva::kit::Frame &frame, bool remote) {
        bool fd = qelva::kit::isExtendedLength(frame);
        uint8_t most = fd ? uint8_t(MAX_FD_BYTES) : 8;
        uint8_t wanted = 0;
        if (s_.lengthMode == Mode::FIXED)
            wanted = s_.fixedLength;
        else if (s_.lengthMode == Mode::INCREMENT) // cangen counts FD length codes 0 to F
            wanted = fd ? uint8_t(qelva::kit::bytesOfCode(uint8_t(sequence_ % 16), true))
                        : uint8_t(sequence_ % 9);
        else if (s_.dataMode == Mode::FIXED) // fixed data without -L: its own length
            wanted = s_.fixedDataBytes;
        else
            wanted = uint8_t(random_.next() % (most + 1u));
        // A fixed length may exceed what the format holds: -L 64 gives 8 bytes on a classic frame,
        // which also happens to the classic frames of a mix.
        if (wanted > most)
            wanted = most;
        if (s_.dataMode == Mode::INCREMENT && wanted == 0) // as cangen: a counter needs a byte
            wanted = 1;
        // Up to 8 bytes the classic code equals the byte count; FD needs the table for its longer
        // lengths.
        uint8_t code = fd ? qelva::kit::fdCodeFor(wanted) : wanted;
        // -8: an 8-byte classic frame may carry a length code of 9 to F.
        if (s_.rawCodes && !fd && wanted == 8)
            code = uint8_t(8 + random_.next() % 8);
        frame.len = uint8_t(code | (remote ? REMOTE_FLAG : 0));
    }

    // Fills just the bytes the frame carries, as worked out from its finished length field.
    void fillData(qelva::kit::Frame &frame) {
        size_t length = qelva::kit::carriedBytesOf(frame);
        for (size_t index = 0; index < length; ++index) {
            switch (s_.dataMode) {
            case Mode::FIXED: {
                // Mask bits select the random value and the others the fixed one: for "1x" a draw
                // of 0xA7 gives 0x17. With -L 4 -D 1122 the frame carries 11 22 00 00.
                uint8_t drawn = s_.randomNibbles[index];
                frame.data[index] =
                    uint8_t((s_.fixedData[index] & ~drawn) | (uint8_t(random_.next()) & drawn));
                break;
            }
            case Mode::INCREMENT: // the counter in the first 8 bytes, zeros after
                // The lowest byte comes first: sequence 258 (0x102) starts with 02 01. The test on
                // the index also keeps the shift below 64, beyond which it would be undefined.
                frame.data[index] = index < 8 ? uint8_t(sequence_ >> (8 * index)) : 0;
                break;
            default:
                frame.data[index] = uint8_t(random_.next());
                break;
            }
        }
    }

    const GenSettings &s_;
    Random random_;
    uint64_t sequence_ = 0;
};

// Results that mean the frames may be accepted on a later try. Any other failure ends the run.
bool isBusy(QelvaResult result) {
    return result == QELVA_CONTR_BUSY || result == QELVA_TX_TIMEOUT ||
           result == QELVA_PENDING_WRITE || result == QELVA_INSUFFICIENT_RESOURCES;
}

// Handing over many frames per call saves calls at full speed; it is also how many are generated
// between two looks at the count and the progress line.
constexpr size_t FULL_SPEED_BATCH = 64;

// cangen -v: "  qelva0  123#11.22", -v -v candump's line, -v -v -v with ASCII.
void printFrames(const Tool &tool, const std::string &name,
                 const std::vector<qelva::kit::Frame> &frames, int verbose) {
    // The whole batch is gathered into one string and written with a single call.
    std::string lines;
    ScreenView view;
    view.ascii = verbose > 2;
    for (const qelva::kit::Frame &frame : frames) {
        lines += "  " + name + "  ";
        if (verbose > 1) {
            appendLongFrame(lines, frame, view, nullptr);
        } else {
            char text[MAX_DOTTED_FRAME_TEXT];
            lines.append(text, formatCanFrame(frame, text, true));
        }
        lines += '\n';
    }
    std::fputs(lines.c_str(), tool.out);
}
// Pause between two attempts on a busy net, short enough to refill it soon without spinning.
constexpr uint64_t BUSY_WAIT_US = 100;

} // namespace

// Checks the settings, opens the net, then repeats generate, print, send and wait until the count
// is reached or a stop is requested. Returns 1 when the net cannot be opened or a send fails for a
// reason other than a busy net; an interrupt by itself leaves the status at 0.
int runGenCommand(const Tool &tool, int argc, char **argv) {
    GenSettings settings;
    int status = parseArguments(tool, GEN_COMMAND, argc, argv, settings);
    // Zero or more is already an exit status; only a negative value means the command should run.
    if (status >= 0)
        return status;
    if (!settings.haveNet)
        return usageError(tool, "no net given (see --help)");
    if (settings.remote && (settings.fd || settings.bitrateSwitch))
        return usageError(tool, "FD frames have no remote requests: give -R or -f, not both");
    // Such an identifier does not fit 11 bits, so -I 12345 implies -e.
    if (settings.idMode == Mode::FIXED && settings.fixedId > STANDARD_ID_MASK)
        settings.extended = true;
    NetHandle handle;
    if (!openNet(tool, settings.net, OpenSettings{}, handle))
        return 1;
    installInterruptHandler();

    Generator generator(settings);
    FrameSender sender(handle.get());
    ProgressLine progress(tool.err);
    std::string name = interfaceName(settings.net);
    // The fraction of a microsecond is cut off, so a gap below 0.001 ms counts as 0 and selects
    // full speed. The burst size applies only when there is a gap.
    uint64_t gapUs = uint64_t(settings.gapMs * 1000);
    size_t batchSize = gapUs == 0 ? FULL_SPEED_BATCH : size_t(settings.burst);
    std::vector<qelva::kit::Frame> batch;
    uint64_t total = 0;
    uint64_t dropped = 0;
    uint64_t startUs = monotonicUs();
    int exitStatus = 0;
    while (!stopRequested() && (settings.count == 0 || total < settings.count)) {
        size_t wanted = batchSize;
        // Trims the last batch so the count is met exactly: -n 100 at full speed generates 64
        // frames, then 36.
        if (settings.count != 0 && settings.count - total < wanted)
            wanted = size_t(settings.count - total);
        batch.clear();
        for (size_t index = 0; index < wanted; ++index)
            batch.push_back(generator.next());
        if (settings.verbose != 0)
            printFrames(tool, name, batch, settings.verbose);
        size_t done = 0;
        // A send may take only part of the batch. The loop resumes at the first frame not yet
        // taken, so frames are neither repeated nor reordered while the net is busy.
        while (done < batch.size() && !stopRequested()) {
            size_t sent = 0;
            QelvaResult result = sender.send(batch.data() + done, batch.size() - done, sent);
            // Added before the result is examined, so frames accepted ahead of a failure still
            // count.
            done += sent;
            if (result == QELVA_SUCCESS)
                break;
            if (!isBusy(result)) {
                reportFailure(tool, settings.net, "cannot send", result);
                exitStatus = 1;
                break;
            }
            if (settings.ignoreBusy) {
                // The rest of the batch is marked as done so that -n and the schedule move on
                // without it.
                dropped += batch.size() - done;
                done = batch.size();
                break;
            }
            sleepUs(BUSY_WAIT_US);
        }
        total += done;
        if (exitStatus != 0)
            break;
        if (progress.due())
            progress.show("qelva gen: " + name + ": " + std::to_string(total) + " frames sent");
        if (gapUs != 0) {
            // The due time is counted from the start, so delays do not add up. With bursts of 5
            // and a gap of 200 ms, a total of 10 makes two bursts, and the next is due 400 ms
            // after the start. When sending has fallen behind, the wait is skipped until it
            // catches up.
            uint64_t due = startUs + (total + batchSize - 1) / batchSize * gapUs;
            uint64_t now = monotonicUs();
            while (now < due && !stopRequested()) {
                // Long gaps are slept in pieces of at most 100 ms so that Ctrl-C is noticed soon.
                sleepUs(std::min<uint64_t>(due - now, 100000));
                now = monotonicUs();
            }
        }
    }
    // Shown without asking due(), so the line ends on the final total.
    progress.show("qelva gen: " + name + ": " + std::to_string(total) + " frames sent");
    progress.finish();
    if (dropped != 0)
        std::fprintf(tool.err, "qelva gen: %s: %llu frames dropped while the net was busy\n",
                     name.c_str(), (unsigned long long)dropped);
    return exitStatus;
}

} // namespace qelva::tool
