// qelva replay [-I FILE] [ASSIGNMENT...]: a candump log played back onto
// nets, as canplayer does, with the log's own timing unless told otherwise.
#include "arguments.h"
#include "clock.h"
#include "commands.h"
#include "frame_sender.h"
#include "interrupt.h"
#include "log_format.h"
#include "net_handle.h"
#include "net_selector.h"
#include "pcap_reader.h"
#include "progress.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

// Sends the frames logged on interface `source` to `net`. If two entries name the same source,
// destinationOf takes the first.
struct Assignment {
    uint32_t net;
    std::string source;
};

struct ReplaySettings {
    // nullptr and "-" both mean standard input.
    const char *input = nullptr;
    uint64_t loops = 1; // 0: for ever
    bool ignoreTimestamps = false;
    // Used only together with ignoreTimestamps; 0 sends the frames without a pause.
    double gapMs = 0;
    bool numbered = false;
    bool verbose = false;
    std::vector<Assignment> assignments;
};

// A parser returns nullptr when it has taken the value, otherwise the reason for refusing it. The
// comma expressions store a setting and yield nullptr in one statement.
const OptionEntry<ReplaySettings> REPLAY_OPTIONS[] = {
    {nullptr, "FILE", "the log to play (standard input when not given)",
     [](ReplaySettings &s, const char *value) -> const char * {
         return value[0] ? (s.input = value, nullptr) : "expected a file name";
     },
     'I'},
    {nullptr, "NUM", "play the log NUM times, or i for ever (1)",
     [](ReplaySettings &s, const char *value) -> const char * {
         // Tested before parseNumber, which would refuse the letter. Only the single character
         // counts, so "i2" is refused.
         if (value[0] == 'i' && value[1] == '\0')
             return s.loops = 0, nullptr;
         if (const char *why = parseNumber(value, UINT32_MAX, s.loops))
             return why;
         // A typed 0 must be refused, because 0 in `loops` stands for playing for ever.
         return s.loops == 0 ? "must not be 0 (i plays for ever)" : nullptr;
     },
     'l'},
    {nullptr, nullptr, "ignore the timestamps: send the frames one after the other",
     [](ReplaySettings &s, const char *) -> const char * {
         return s.ignoreTimestamps = true, nullptr;
     },
     't'},
    {nullptr, "MS", "gap between frames in milliseconds; implies -t",
     [](ReplaySettings &s, const char *value) -> const char * {
         char *end = nullptr;
         double gap = std::strtod(value, &end);
         // Written as !(gap >= 0) so that "nan", which strtod accepts, is refused along with
         // negative numbers. The upper limit is one hour.
         if (end == value || *end != '\0' || !(gap >= 0) || gap > 3600000)
             return "expected milliseconds, for example 10 or 0.5";
         s.gapMs = gap;
         s.ignoreTimestamps = true;
         return nullptr;
     },
     'g'},
    {"--numbered", nullptr, "play frames of any interface ending in a number N (can0) on net N",
     [](ReplaySettings &s, const char *) -> const char * { return s.numbered = true, nullptr; },
     'N'},
    {nullptr, nullptr, "print each frame sent, as a log line",
     [](ReplaySettings &s, const char *) -> const char * { return s.verbose = true, nullptr; },
     'v'},
};

const CommandTable<ReplaySettings> REPLAY_COMMAND = {
    "[options] [NET=INTERFACE...]",
    "Plays a candump log onto nets, as canplayer does, with the log's timing (a\n"
    "progress bar on a terminal). Frames logged on qelvaN go to net N. An\n"
    "assignment NET=INTERFACE sends the frames of the log's INTERFACE to NET\n"
    "(qelva1=qelva0, qelva0=can0); once one is given, only assigned interfaces are\n"
    "played. Events and error frames in the log are skipped. A pcap or pcapng\n"
    "capture of link type 227 plays the same way (its kind found from its content):\n"
    "its interfaces by their names, a classic pcap's frames as interface if0.",
    "assignment",
    REPLAY_OPTIONS,
    std::size(REPLAY_OPTIONS),
    [](ReplaySettings &s, const char *argument) -> const char * {
        const char *equals = std::strchr(argument, '=');
        if (equals == nullptr || equals[1] == '\0')
            return "expected NET=INTERFACE, for example qelva1=qelva0 or qelva0=can0";
        // For "qelva1=can0" the source is "can0" and the net's text "qelva1". The split is at the
        // first '=', so a source may itself contain one.
        Assignment assignment{0, equals + 1};
        std::string net(argument, equals);
        if (const char *why = parseNetName(net.c_str(), assignment.net))
            return why;
        s.assignments.push_back(assignment);
        return nullptr;
    },
    "  qelva replay -I traffic.log\n"
    "  qelva replay -I traffic.log -l 3 qelva1=qelva0\n"
    "  qelva replay -I can-utils.log -t -g 1 qelva0=can0\n"
    "  qelva replay -N -I can-utils.log        can0 to net 0, can1 to net 1, ...",
};

// A frame whose destination is already settled. Since this happens while loading, an interface
// without a net is refused before anything is sent.
struct PlayedFrame {
    uint64_t timeUs;
    uint32_t net;
    CanFrame frame;
};

// The net of an interface number at the end of a name (can12: 12).
bool trailingNumber(const std::string &name, uint32_t &net) {
    // For "can12" the last non-digit is at index 2, so the number starts at 3. A name made of
    // digits only gives npos and is taken whole.
    size_t digits = name.find_last_not_of("0123456789");
    digits = digits == std::string::npos ? 0 : digits + 1;
    // Nothing follows the last non-digit, or the name is empty: there is no number to use.
    if (digits == name.size())
        return false;
    // A number that is no valid net, such as the 300 in "can300", also gives false.
    return parseNetName(name.c_str() + digits, net) == nullptr;
}

// Where the frames of a logged interface go; false: not played.
const char *destinationOf(const ReplaySettings &s, const std::string &name, bool &played,
                          uint32_t &net) {
    // There are three outcomes: nullptr with `played` true and `net` set; nullptr with `played`
    // false, where the frame is silently left out; or a reason, which ends the loading.
    played = true;
    // Once there are assignments they alone decide: neither a qelvaN name nor -N is looked at any
    // more.
    if (!s.assignments.empty()) {
        for (const Assignment &assignment : s.assignments)
            if (assignment.source == name)
                return net = assignment.net, nullptr;
        played = false;
        return nullptr;
    }
    // parseNetName also accepts a bare number, so the prefix is checked first. An interface named
    // "3" is played only by assignment or with -N.
    if (name.compare(0, 5, "qelva") == 0 && parseNetName(name.c_str(), net) == nullptr)
        return nullptr;
    if (s.numbered && trailingNumber(name, net))
        return nullptr;
    return "no net for this interface: assign one (qelva0=NAME) or give -N";
}

// Reads the whole log into `frames` before anything is played, so a bad line near the end stops
// the replay with nothing sent. Returns 0, or 1 after printing the reason with the line's number.
int loadLog(const Tool &tool, const ReplaySettings &s, FILE *input, const char *inputName,
            std::vector<PlayedFrame> &frames) {
    LogReader reader(input);
    std::string line;
    bool tooLong = false;
    uint64_t skipped = 0;
    while (reader.nextLine(line, tooLong)) {
        LogRecord record;
        bool blank = false;
        const char *why = tooLong ? "the line is too long"
                                  : parseLogLine(line.data(), line.size(), record, blank);
        // The order matters: `record` is looked at only when the line was parsed and isn't blank.
        if (why == nullptr && !blank && !isEvent(record.frame) && !isErrorFrame(record.frame)) {
            bool played = false;
            uint32_t net = 0;
            // Asked only for ordinary frames, so that an event on an interface without a net is
            // skipped instead of ending the replay.
            why = destinationOf(s, record.interface, played, net);
            if (why == nullptr && played)
                frames.push_back({record.timeUs, net, record.frame});
        } else if (why == nullptr && !blank) {
            // Counts only events and error frames, not frames left out by the assignments.
            ++skipped;
        }
        if (why != nullptr) {
            std::fprintf(tool.err, "qelva replay: %s:%lu: %s\n", inputName, reader.lineNumber(),
                         why);
            return 1;
        }
    }
    // The loop's end alone doesn't tell the end of the input from a failed read; without this
    // check a log cut short would be played as if whole.
    if (std::ferror(input)) {
        std::fprintf(tool.err, "qelva replay: cannot read %s\n", inputName);
        return 1;
    }
    if (skipped != 0)
        std::fprintf(tool.err, "qelva replay: %llu events and error frames skipped\n",
                     (unsigned long long)skipped);
    return 0;
}

// The counterpart of loadLog for captures. Here readCapture drives and calls `take` for each
// frame; a reason returned by `take` stops it and is reported with the byte offset, as a capture
// has no lines.
int loadCapture(const Tool &tool, const ReplaySettings &s, FILE *input, const char *inputName,
                std::vector<PlayedFrame> &frames) {
    uint64_t skipped = 0;
    uint64_t position = 0;
    auto take = [&](const CapturedFrame &captured) -> const char * {
        bool played = false;
        uint32_t net = 0;
        // Checked before the destination, as in loadLog: an error frame on an interface without a
        // net doesn't stop the loading.
        if (captured.frame.errorFrame)
            return ++skipped, nullptr;
        const char *why = destinationOf(s, *captured.interface, played, net);
        if (why == nullptr && played)
            frames.push_back({captured.timeUs, net, captured.frame});
        return why;
    };
    if (const char *why = readCapture(input, take, position)) {
        std::fprintf(tool.err, "qelva replay: %s: byte %llu: %s\n", inputName,
                     (unsigned long long)position, why);
        return 1;
    }
    if (skipped != 0)
        std::fprintf(tool.err, "qelva replay: %llu error frames skipped\n",
                     (unsigned long long)skipped);
    return 0;
}

// Results that may pass with waiting. Player::send tries again on these and gives up on any other
// failure.
bool isBusy(QelvaResult result) {
    return result == QELVA_CONTR_BUSY || result == QELVA_TX_TIMEOUT ||
           result == QELVA_PENDING_WRITE || result == QELVA_INSUFFICIENT_RESOURCES;
}

// Waits are cut into pieces of at most 0.1 s, so that a stop request is noticed soon even within a
// long gap in the log.
constexpr uint64_t LONGEST_SLEEP_US = 100000;
// The pause between two attempts to send on a busy net.
constexpr uint64_t BUSY_WAIT_US = 100;
constexpr int BAR_WIDTH = 30;

// Plays the loaded frames in their order. openNets must succeed before play, as send looks up the
// net's sender without checking. The tool, settings and frames are held by reference and must
// outlive the player, and the frames must not be empty.
class Player {
  public:
    Player(const Tool &tool, const ReplaySettings &settings, const std::vector<PlayedFrame> &frames)
        : tool_(tool), s_(settings), frames_(frames), progress_(tool.err) {}

    // Opens each net that occurs in the frames once, before the first frame is sent: a net that
    // can't be opened stops the replay before it has begun.
    int openNets() {
        for (const PlayedFrame &played : frames_) {
            if (senders_.count(played.net))
                continue;
            auto handle = std::make_unique<NetHandle>();
            if (!openNet(tool_, played.net, OpenSettings{}, *handle))
                return 1;
            // The sender works on the handle it is given here, so the NetHandle is kept in
            // handles_ for as long as the player lives.
            senders_[played.net] = std::make_unique<FrameSender>(handle->get());
            handles_.push_back(std::move(handle));
        }
        return 0;
    }

    int play() {
        uint64_t loop = 0;
        // With loops 0 only a stop request or a failed send ends the replay. A stop request is no
        // failure: the status is still 0.
        while (!stopRequested() && (s_.loops == 0 || loop < s_.loops)) {
            if (int status = playOnce(loop))
                return status;
            ++loop;
        }
        // Drawn even if no update is due, so that the last line shows the final count.
        showProgress(true);
        progress_.finish();
        return 0;
    }

  private:
    int playOnce(uint64_t loop) {
        // Taken anew for each pass, so that delays in one pass don't shift the next. A new pass
        // begins as soon as the last frame of the one before is sent.
        uint64_t startUs = monotonicUs();
        uint64_t firstUs = frames_.front().timeUs;
        // Milliseconds become whole microseconds: 0.5 gives 500, and a fraction of a microsecond
        // is cut off.
        uint64_t gapUs = uint64_t(s_.gapMs * 1000);
        for (size_t index = 0; index < frames_.size() && !stopRequested(); ++index) {
            const PlayedFrame &played = frames_[index];
            // Offsets count from the start of the pass, not from the frame before, so delays don't
            // add up: with -g 0.5 frame 3 is due at 1500 us. A frame stamped earlier than the
            // first gets 0, as the unsigned difference would wrap to a huge wait; it's sent at
            // once.
            uint64_t offset = s_.ignoreTimestamps        ? index * gapUs
                              : played.timeUs >= firstUs ? played.timeUs - firstUs
                                                         : 0;
            waitUntil(startUs + offset);
            if (int status = send(played))
                return status;
            ++sent_;
            current_ = index + 1;
            currentLoop_ = loop;
            showProgress(false);
        }
        return 0;
    }

    // Reads the clock again after each piece of sleep, so a sleep that ends early or late does no
    // harm. A time already past returns at once, which lets a late replay catch up.
    void waitUntil(uint64_t dueUs) {
        for (uint64_t now = monotonicUs(); now < dueUs && !stopRequested(); now = monotonicUs())
            sleepUs(std::min(dueUs - now, LONGEST_SLEEP_US));
    }

    // Keeps trying one frame until the net takes it, so frames never overtake each other. Returns
    // 0 when it was sent or a stop was requested, and 1 after reporting a lasting failure.
    int send(const PlayedFrame &played) {
        FrameSender &sender = *senders_[played.net];
        while (!stopRequested()) {
            size_t sent = 0;
            QelvaResult result = sender.send(&played.frame, 1, sent);
            if (result == QELVA_SUCCESS) {
                // Printed only once the frame was taken, with its logged time but the net it went
                // to: under qelva1=can0 the line names qelva1.
                if (s_.verbose) {
                    char line[MAX_LOG_LINE];
                    formatLogLine(played.timeUs, interfaceName(played.net).c_str(), played.frame,
                                  line);
                    std::fputs(line, tool_.out);
                }
                return 0;
            }
            if (!isBusy(result)) {
                reportFailure(tool_, played.net, "cannot send", result);
                return 1;
            }
            sleepUs(BUSY_WAIT_US);
        }
        // Stopped while the net was busy: not an error, and the loops in playOnce and play end on
        // the same request.
        return 0;
    }

    void showProgress(bool always) {
        if (!always && !progress_.due())
            return;
        // Needs at least one frame; runReplayCommand refuses an empty list before it builds a
        // Player.
        double fraction = double(current_) / double(frames_.size());
        std::string text = "qelva replay: " + progressBar(fraction, BAR_WIDTH) + " " +
                           std::to_string(current_) + "/" + std::to_string(frames_.size());
        // The loop's number is shown only when more than one pass was asked for; it counts from 0
        // inside and from 1 on the screen.
        if (s_.loops != 1)
            text += " loop " + std::to_string(currentLoop_ + 1);
        progress_.show(text);
    }

    const Tool &tool_;
    const ReplaySettings &s_;
    const std::vector<PlayedFrame> &frames_;
    // Drawn on the error stream, apart from the log lines that -v prints to the output.
    ProgressLine progress_;
    std::map<uint32_t, std::unique_ptr<FrameSender>> senders_;
    std::vector<std::unique_ptr<NetHandle>> handles_;
    uint64_t sent_ = 0;
    size_t current_ = 0;
    uint64_t currentLoop_ = 0;
};

} // namespace

int runReplayCommand(const Tool &tool, int argc, char **argv) {
    ReplaySettings settings;
    int status = parseArguments(tool, REPLAY_COMMAND, argc, argv, settings);
    // A negative status means that the arguments were read and the command should go on; anything
    // else is already the final status, for example after --help.
    if (status >= 0)
        return status;
    FILE *input = stdin;
    const char *inputName = "standard input";
    if (settings.input != nullptr && std::strcmp(settings.input, "-") != 0) {
        // Binary mode, because captures must arrive byte for byte on platforms that translate line
        // ends.
        input = std::fopen(settings.input, "rb");
        inputName = settings.input;
        if (input == nullptr) {
            std::fprintf(tool.err, "qelva replay: cannot read %s: %s\n", settings.input,
                         std::strerror(errno));
            return 1;
        }
    }
    std::vector<PlayedFrame> frames;
    // May replace `input` by a temporary file when it's a pipe, so only the variable is used from
    // here on, not stdin itself.
    status = detectInputKind(input) == InputKind::LOG
                 ? loadLog(tool, settings, input, inputName, frames)
                 : loadCapture(tool, settings, input, inputName, frames);
    // Closes a named file and also the temporary copy of a piped standard input. stdin itself
    // stays open.
    if (input != stdin)
        std::fclose(input);
    if (status != 0)
        return status;
    // Also reached when the assignments match no interface in the log. The player relies on this
    // check: it takes the first frame's time and divides by the number of frames.
    if (frames.empty()) {
        std::fprintf(tool.err, "qelva replay: %s holds no frame to play\n", inputName);
        return 1;
    }
    Player player(tool, settings, frames);
    if (int opened = player.openNets())
        return opened;
    // From here play() watches stopRequested(); the loading and opening above don't.
    installInterruptHandler();
    return player.play();
}
