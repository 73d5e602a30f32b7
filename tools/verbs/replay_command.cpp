// qelva replay [-I FILE] [ASSIGNMENT...]: a candump log played back onto
// nets, as canplayer does, with the log's own timing unless told otherwise.
// The log is played as it is read: a pipe (qelva dump -L | qelva replay)
// plays live, and a log of any size takes no memory. A pcap or pcapng capture
// of link type 227 plays the same way, its kind found from its first bytes.
#include "arguments.h"
#include "binary_stream.h"
#include "clock.h"
#include "commands.h"
#include "error_frame.h"
#include "frame_sender.h"
#include "interrupt.h"
#include "log_format.h"
#include "net_handle.h"
#include "net_selector.h"
#include "option_values.h"
#include "pcap_reader.h"
#include "progress.h"
#include "screen_line.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace qelva::tool {

namespace {

// Plays a candump log or a capture onto nets while reading it. runReplayCommand parses the
// options, opens the input, decides its kind and hands all of it to a Player. For each record,
// route finds the destination and waits until the record is due, then deliver sends it or prints
// it. Both readers are built on the same FILE, but only the one that kind_ selects is read. Nets
// are opened when a record first needs them and stay open for the rest of the play, across loops
// too.
constexpr uint32_t TO_STANDARD_OUTPUT = UINT32_MAX; // "stdout=IF"

struct Assignment {
    uint32_t net; // or TO_STANDARD_OUTPUT
    std::string source;
};

struct ReplaySettings {
    const char *input = nullptr;
    uint64_t loops = 1; // 0: for ever
    bool ignoreTimestamps = false;
    double gapMs = 1; // canplayer's default
    uint64_t skipGapSeconds = 0;
    uint64_t count = 0; // frames to send, 0: all
    bool interactive = false;
    bool numbered = false;
    bool verbose = false;
    std::vector<Assignment> assignments;
};

const OptionEntry<ReplaySettings> REPLAY_OPTIONS[] = {
    {nullptr, "FILE", "the log to play (standard input when not given)",
     [](ReplaySettings &s, const char *value) -> const char * {
         // The comma expression stores the pointer and yields nullptr, the sign of success. Only
         // the pointer is kept, so the argument text must outlive the settings.
         return value[0] ? (s.input = value, nullptr) : "expected a file name";
     },
     'I'},
    {nullptr, "NUM", "play the log NUM times, or i for ever (1)",
     [](ReplaySettings &s, const char *value) -> const char * {
         if (value[0] == 'i' && value[1] == '\0')
             return s.loops = 0, nullptr;
         // 0 is the stored form of "for ever", so a typed 0 has to be refused or it would silently
         // mean endless play.
         if (const char *why = parseNumber(value, UINT32_MAX, s.loops))
             return why;
         return s.loops == 0 ? "must not be 0 (i plays for ever)" : nullptr;
     },
     'l'},
    {nullptr, nullptr, "ignore the timestamps: send a frame every -g milliseconds",
     setFlag<&ReplaySettings::ignoreTimestamps>, 't'},
    {nullptr, nullptr, "interactive: wait for Enter before each frame",
     setFlag<&ReplaySettings::interactive>, 'i'},
    {nullptr, "COUNT", "stop after sending COUNT frames",
     setNonZero<&ReplaySettings::count, UINT64_MAX>, 'n'},
    {nullptr, "MS", "gap between frames under -t, in milliseconds (1)",
     setMilliseconds<&ReplaySettings::gapMs>, 'g'},
    {nullptr, "S", "skip gaps in the timestamps of more than S seconds",
     setNonZero<&ReplaySettings::skipGapSeconds, UINT32_MAX>, 's'},
    {nullptr, nullptr, "no local loopback of the frames sent (none here: other programs see them)",
     [](ReplaySettings &, const char *) -> const char * { return nullptr; }, 'x'},
    {"--numbered", nullptr, "play frames of any interface ending in a number N (can0) on net N",
     setFlag<&ReplaySettings::numbered>, 'N'},
    {nullptr, nullptr, "print each frame sent, as canplayer does",
     setFlag<&ReplaySettings::verbose>, 'v'},
};

const CommandTable<ReplaySettings> REPLAY_COMMAND = {
    "[options] [NET=INTERFACE...]",
    "Plays a candump log onto nets, as canplayer does, with the log's timing (a\n"
    "progress line on a terminal), as it reads it: a pipe plays live. Frames logged\n"
    "on qelvaN go to net N. An assignment NET=INTERFACE sends the frames of the\n"
    "log's INTERFACE to NET (qelva1=qelva0, qelva0=can0), stdout=INTERFACE prints\n"
    "its lines; once one is given, only assigned interfaces are played. Error\n"
    "frames are sent as the controller events they stand for; lines not beginning\n"
    "with '(' are skipped. A pcap or pcapng capture of link type 227 plays the same\n"
    "way (its kind found from its content): its interfaces by their names, a\n"
    "classic pcap's frames as interface if0.",
    "assignment",
    REPLAY_OPTIONS,
    std::size(REPLAY_OPTIONS),
    [](ReplaySettings &s, const char *argument) -> const char * {
        // Splits at the first '=', so an interface name may itself contain one. An empty interface
        // name is refused here; an empty net is left to parseNetName.
        const char *equals = std::strchr(argument, '=');
        if (equals == nullptr || equals[1] == '\0')
            return "expected NET=INTERFACE, for example qelva1=qelva0 or qelva0=can0";
        Assignment assignment{0, equals + 1};
        std::string net(argument, equals);
        // Tested before parseNetName, since "stdout" is a destination of this command and not the
        // name of a net.
        if (net == "stdout")
            assignment.net = TO_STANDARD_OUTPUT;
        else if (const char *why = parseNetName(net.c_str(), assignment.net))
            return why;
        s.assignments.push_back(assignment);
        return nullptr;
    },
    "  qelva replay -I traffic.log\n"
    "  qelva replay -I traffic.log -l 3 qelva1=qelva0\n"
    "  qelva replay -I can-utils.log -t -g 1 qelva0=can0\n"
    "  qelva dump -L qelva0 | qelva replay qelva1=qelva0\n"
    "  qelva replay -N -I can-utils.log        can0 to net 0, can1 to net 1, ...",
};

// The net of an interface number at the end of a name (can12: 12).
bool trailingNumber(const std::string &name, uint32_t &net) {
    // For "can12" the last non-digit is at index 2, so digits becomes 3 and "12" is parsed. A name
    // of digits only starts at 0; a name with no digits at its end, such as "can", gives its own
    // size and is refused.
    size_t digits = name.find_last_not_of("0123456789");
    digits = digits == std::string::npos ? 0 : digits + 1;
    if (digits == name.size())
        return false;
    return parseNetName(name.c_str() + digits, net) == nullptr;
}

// Where the frames of a logged interface go; false: not played.
const char *destinationOf(const ReplaySettings &s, const std::string &name, bool &played,
                          uint32_t &net) {
    // Set before any check, so it is true on a refusal as well: callers must look at the returned
    // text first.
    played = true;
    if (!s.assignments.empty()) {
        // Once one assignment exists, the list alone decides: neither a qelvaN name nor -N is
        // considered. The first match wins, so a second assignment of the same interface has no
        // effect.
        for (const Assignment &assignment : s.assignments)
            if (assignment.source == name)
                return net = assignment.net, nullptr;
        played = false;
        return nullptr;
    }
    // The prefix is tested because trailingNumber relies on parseNetName taking bare digits:
    // without the test, an interface named just "3" could go to net 3 without -N.
    if (name.compare(0, 5, "qelva") == 0 && parseNetName(name.c_str(), net) == nullptr)
        return nullptr;
    if (s.numbered && trailingNumber(name, net))
        return nullptr;
    return "no net for this interface: assign one (qelva0=NAME) or give -N";
}

// Results that may pass with time. sendFrame tries again on these, while any other failure ends
// the play.
bool isBusy(QelvaResult result) {
    return result == QELVA_CONTR_BUSY || result == QELVA_TX_TIMEOUT ||
           result == QELVA_PENDING_WRITE || result == QELVA_INSUFFICIENT_RESOURCES;
}

// The longest a wait goes on without looking at the interrupt flag: a tenth of a second.
constexpr uint64_t LONGEST_SLEEP_US = 100000;
constexpr uint64_t BUSY_WAIT_US = 100;
constexpr int BAR_WIDTH = 30;
constexpr uint64_t MICROSECONDS = 1000000;

// Keeps references to the tool and the settings and does not own the input, so all three must
// outlive its use; the caller closes the file.
class Player {
  public:
    Player(const Tool &tool, const ReplaySettings &settings, FILE *input, const char *inputName,
           InputKind kind)
        : tool_(tool), s_(settings), input_(input), inputName_(inputName), reader_(input),
          capture_(input), kind_(kind), progress_(tool.err) {
        // Finds the size for the progress bar and returns to the start. An input that cannot seek,
        // such as a pipe, keeps size 0 and gets no bar.
        if (std::fseek(input, 0, SEEK_END) == 0) {
            long size = std::ftell(input);
            inputBytes_ = size > 0 ? uint64_t(size) : 0;
            std::fseek(input, 0, SEEK_SET);
        }
    }

    int play() {
        uint64_t loop = 0;
        while (!finished()) {
            // A failure returns at once, without the closing progress line and the count of
            // skipped error frames.
            if (int status = playOnce())
                return status;
            ++loop;
            currentLoop_ = loop;
            if (s_.loops != 0 && loop >= s_.loops)
                break;
            // Rewinds the reader that is in use. Failing to do so is reported but does not change
            // the exit status: the pass already played still counts.
            if (kind_ == InputKind::LOG ? !reader_.rewind() : !capture_.rewind()) {
                std::fprintf(tool_.err,
                             "qelva replay: %s cannot be played again (-l needs a file)\n",
                             inputName_);
                break;
            }
        }
        showProgress(true);
        progress_.finish();
        if (skipped_ != 0)
            std::fprintf(tool_.err,
                         "qelva replay: %llu error frames of no controller event "
                         "skipped\n",
                         (unsigned long long)skipped_);
        // A play that neither sent nor printed anything is a failure, so a log holding only
        // skipped frames returns 1. An interrupt before the first frame is not.
        if (sent_ == 0 && printed_ == 0 && !stopRequested()) {
            std::fprintf(tool_.err, "qelva replay: %s holds no frame to play\n", inputName_);
            return 1;
        }
        return 0;
    }

  private:
    // Only sent_ counts towards -n; lines printed for a stdout assignment do not.
    bool finished() const { return stopRequested() || (s_.count != 0 && sent_ >= s_.count); }

    // Locates the fault by line number, which only a log has; refuseCapture gives a byte position
    // instead.
    int refuse(const char *why) {
        std::fprintf(tool_.err, "qelva replay: %s:%lu: %s\n", inputName_, reader_.lineNumber(),
                     why);
        return 1;
    }

    int playOnce() { return kind_ == InputKind::LOG ? playLogOnce() : playCaptureOnce(); }

    int playLogOnce() {
        std::string line;
        bool tooLong = false;
        bool binary = false;
        // True again for each pass, so that waitFor starts the clock afresh when the log is
        // looped.
        bool first = true;
        // finished() comes first so that no further line is read once the count is reached; on a
        // live pipe that read could block until the next frame arrives.
        while (!finished() && reader_.nextLine(line, tooLong, binary)) {
            if (binary)
                return refuse("a NUL byte: this is not a log (binary input)");
            if (tooLong)
                return refuse("the line is too long");
            size_t start = line.find_first_not_of(" \t\r");
            if (start == std::string::npos || line[start] != '(')
                continue; // canplayer skips what is not a log line
            LogRecord record;
            bool blank = false;
            if (const char *why = parseLogLine(line.data(), line.size(), record, blank))
                return refuse(why);
            bool played = false;
            uint32_t net = 0;
            if (const char *why = route(record, first, played, net))
                return refuse(why);
            if (!played)
                continue;
            if (int status = deliver(net, record, &line))
                return status;
        }
        // The loop also ends when nextLine returns false, which by itself does not tell a read
        // error from the end of the input.
        if (std::ferror(input_)) {
            std::fprintf(tool_.err, "qelva replay: cannot read %s\n", inputName_);
            return 1;
        }
        return 0;
    }

    int playCaptureOnce() {
        CapturedFrame captured;
        bool first = true;
        while (!finished() && capture_.next(captured)) {
            // The captured frame is copied into a log record so that route and deliver serve both
            // kinds of input.
            LogRecord record;
            record.timeUs = captured.timeUs;
            record.interface = *captured.interface;
            record.frame = captured.frame;
            bool played = false;
            uint32_t net = 0;
            if (const char *why = route(record, first, played, net))
                return refuseCapture(why);
            if (!played)
                continue;
            // There is no line of text to repeat, so deliver formats one if the record goes to
            // standard output.
            if (int status = deliver(net, record, nullptr))
                return status;
        }
        // next() returning false can mean the end or a refusal; only the refusal text tells them
        // apart.
        if (capture_.refusal() != nullptr)
            return refuseCapture(capture_.refusal());
        return 0;
    }

    // Where a record goes (played false: nowhere), once the wait its time
    // asks for is over; the refusal's text, or nullptr.
    const char *route(const LogRecord &record, bool &first, bool &played, uint32_t &net) {
        if (const char *why = destinationOf(s_, record.interface, played, net))
            return why;
        if (!played)
            return nullptr;
        // Reached only by records that are played. Those of other interfaces neither wait nor
        // touch the clock, so the first record played goes out at once, however late in the log it
        // stands.
        waitFor(record.timeUs, first);
        first = false;
        // Comes after the timed wait, so Enter can hold a frame back but not bring it forward.
        if (s_.interactive)
            std::getchar();
        return nullptr;
    }

    // Plays the record on its net, or writes it to standard output as a log
    // line: the line as read where there is one, else formatted. 0, or the
    // exit status.
    int deliver(uint32_t net, const LogRecord &record, const std::string *line) {
        // Sending and printing are counted apart, in sent_ and printed_; play() needs both to tell
        // whether the input held anything to play.
        if (net != TO_STANDARD_OUTPUT) {
            if (int status = play(net, record))
                return status;
            showProgress(false);
            return 0;
        }
        if (line != nullptr) {
            std::fprintf(tool_.out, "%s\n", line->c_str());
        } else {
            char text[MAX_LOG_LINE];
            formatLogLine(record.timeUs, record.interface.c_str(), record.frame, text);
            std::fputs(text, tool_.out);
        }
        // Flushed for each line so that a program reading the output gets it when it is due, not
        // when a buffer fills.
        std::fflush(tool_.out);
        ++printed_;
        return 0;
    }

    int refuseCapture(const char *why) {
        std::fprintf(tool_.err, "qelva replay: %s: byte %llu: %s\n", inputName_,
                     (unsigned long long)capture_.position(), why);
        return 1;
    }

    // canplayer's timing: the log's time from its first line on, started
    // again where the log jumps backwards or (with -s) skips a long gap.
    void waitFor(uint64_t logUs, bool first) {
        uint64_t now = monotonicUs();
        // The gap runs from the moment the last wait ended, so time lost is not caught up. -g 0.5
        // gives 500 microseconds. The first record of each pass goes out without a gap.
        if (s_.ignoreTimestamps) {
            if (!first)
                waitUntil(lastSendUs_ + uint64_t(s_.gapMs * 1000));
            lastSendUs_ = monotonicUs();
            return;
        }
        // The backwards test must come first: the times are unsigned, and the subtraction would
        // wrap to a huge gap if logUs were the smaller.
        bool jump = logUs < lastLogUs_ || (s_.skipGapSeconds != 0 &&
                                           logUs - lastLogUs_ > s_.skipGapSeconds * MICROSECONDS);
        // The offset from log time to the monotonic clock. A first record at 1000000 played at
        // 5000000 gives 4000000, so a record at 1250000 is due at 5250000. It is signed because a
        // log's times can be larger than the clock's. With due times fixed like this, a late frame
        // does not delay those after it.
        if (first || jump)
            baseUs_ = int64_t(now) - int64_t(logUs);
        lastLogUs_ = logUs;
        waitUntil(uint64_t(int64_t(logUs) + baseUs_));
    }

    // Sleeps in slices so that an interrupt is noticed during a long gap. A time already past
    // returns at once, which lets a play that fell behind catch up.
    void waitUntil(uint64_t dueUs) {
        for (uint64_t now = monotonicUs(); now < dueUs && !stopRequested(); now = monotonicUs())
            sleepUs(std::min(dueUs - now, LONGEST_SLEEP_US));
    }

    // Opens a net the first time a record goes to it and reuses it from then on. Returns nullptr
    // if it cannot be opened; sender is then left unset and nothing is stored, as the maps are
    // filled only after success.
    QelvaHandle handleOf(uint32_t net, FrameSender *&sender) {
        auto at = senders_.find(net);
        if (at == senders_.end()) {
            auto handle = std::make_unique<NetHandle>();
            if (!openNet(tool_, net, OpenSettings{}, *handle))
                return nullptr;
            // The sender takes the raw handle, so this must come before handle is moved from on
            // the next line. handles_ then keeps the net open for the sender's later use.
            at = senders_.emplace(net, std::make_unique<FrameSender>(handle->get())).first;
            handles_[net] = std::move(handle);
        }
        sender = at->second.get();
        return handles_[net]->get();
    }

    int play(uint32_t net, const LogRecord &record) {
        FrameSender *sender = nullptr;
        QelvaHandle handle = handleOf(net, sender);
        if (handle == nullptr)
            return 1;
        if (!isErrorFrame(record.frame) && !isEvent(record.frame))
            return sendFrame(*sender, net, record);
        // Error frames go out as the controller events they stand for;
        // events of older logs as they are.
        FrameRecord events[MAX_EVENTS_OF_ERROR_FRAME];
        // Right for a stored event, which is sent as one. For an error frame it is replaced by the
        // number of events the frame stands for, which may be 0.
        size_t count = 1;
        if (isEvent(record.frame)) {
            qelva::kit::storeFrame(record.frame, events[0]);
            events[0].len = qelva::kit::carriedBytesOf(record.frame);
        } else {
            ErrorFrame error;
            error.canId = record.frame.id;
            std::memcpy(error.data, record.frame.data, CAN_ERROR_LENGTH);
            count = eventsOfErrorFrame(error, events);
        }
        // An error frame that stands for no event is not a failure: it is counted here and
        // reported once, at the end of the play.
        if (count == 0)
            ++skipped_;
        // Sent one at a time, so when one fails the events before it have already gone out.
        for (size_t index = 0; index < count; ++index)
            if (QelvaResult result = canSendEvent(handle, &events[index])) {
                reportFailure(tool_, net, "cannot send the event", result);
                return 1;
            }
        // Counts the record once, however many events it became, so -n counts frames of the log
        // and not events.
        if (count != 0)
            sent_++, printVerbose(net, record);
        return 0;
    }

    // Tries a busy net again every 100 microseconds with no limit on attempts. Nothing else is
    // played meanwhile, so the log's order is kept across all nets.
    int sendFrame(FrameSender &sender, uint32_t net, const LogRecord &record) {
        while (!stopRequested()) {
            size_t sent = 0;
            QelvaResult result = sender.send(&record.frame, 1, sent);
            if (result == QELVA_SUCCESS) {
                ++sent_;
                printVerbose(net, record);
                return 0;
            }
            if (!isBusy(result)) {
                reportFailure(tool_, net, "cannot send", result);
                return 1;
            }
            sleepUs(BUSY_WAIT_US);
        }
        // Reached only on an interrupt. The frame is not counted, and 0 lets the caller's loop end
        // through finished() rather than as a failure.
        return 0;
    }

    // canplayer -v: "qelva1 (can0) " and the frame as candump shows it.
    void printVerbose(uint32_t net, const LogRecord &record) {
        if (!s_.verbose)
            return;
        std::string line = interfaceName(net) + " (" + record.interface + ") ";
        ScreenView view;
        view.indentStandard = true;
        appendLongFrame(line, record.frame, view, nullptr);
        line += '\n';
        std::fputs(line.c_str(), tool_.out);
    }

    // due() decides when the line is drawn during play; always overrides it for the last one.
    void showProgress(bool always) {
        if (!always && !progress_.due())
            return;
        std::string text = "qelva replay: ";
        if (inputBytes_ != 0) {
            long at = std::ftell(input_);
            // ftell gives -1 on failure, which counts as 0. The fraction is held at 1 because a
            // file still being written can grow past the size measured at the start.
            double fraction = at > 0 ? double(at) / double(inputBytes_) : 0;
            text += progressBar(fraction > 1 ? 1 : fraction, BAR_WIDTH) + " ";
        }
        text += std::to_string(sent_) + " sent";
        if (s_.loops != 1)
            text += " loop " + std::to_string(currentLoop_ + 1);
        progress_.show(text);
    }

    const Tool &tool_;
    // A reference, not a copy: runReplayCommand keeps the settings alive until the play is over.
    const ReplaySettings &s_;
    FILE *input_;
    const char *inputName_;
    LogReader reader_;
    CaptureReader capture_;
    InputKind kind_;
    ProgressLine progress_;
    uint64_t inputBytes_ = 0; // 0: not a file of known size
    // Keyed by net number, so several logged interfaces assigned to one net share its sender and
    // handle.
    std::map<uint32_t, std::unique_ptr<FrameSender>> senders_;
    std::map<uint32_t, std::unique_ptr<NetHandle>> handles_;
    uint64_t sent_ = 0;
    uint64_t printed_ = 0;
    uint64_t skipped_ = 0;
    uint64_t currentLoop_ = 0;
    uint64_t lastLogUs_ = 0;
    int64_t baseUs_ = 0;
    uint64_t lastSendUs_ = 0;
};

// The first byte of a candump log line, or of the spaces before it; no
// capture starts with one (pcap: D4, A1, 4D; pcapng: 0A). Left unread.
bool startsLikeLog(FILE *input) {
    int first = std::getc(input);
    // Empty input is taken as a log, so it ends in the message that there is no frame to play. The
    // end-of-file mark is cleared so the reader starts on a clean stream.
    if (first == EOF) {
        std::clearerr(input);
        return true;
    }
    // One byte of push-back is guaranteed by the standard even where seeking is impossible, so
    // this works on a pipe.
    std::ungetc(first, input);
    return first == '(' || first == ' ' || first == '\t';
}

} // namespace

int runReplayCommand(const Tool &tool, int argc, char **argv) {
    ReplaySettings settings;
    int status = parseArguments(tool, REPLAY_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    FILE *input = stdin;
    const char *inputName = "standard input";
    // A file name of "-" means standard input too, as if -I had not been given.
    if (settings.input != nullptr && std::strcmp(settings.input, "-") != 0) {
        input = std::fopen(settings.input, "rb");
        inputName = settings.input;
        if (input == nullptr) {
            std::fprintf(tool.err, "qelva replay: cannot read %s: %s\n", settings.input,
                         std::strerror(errno));
            return 1;
        }
    }
    // A log on a pipe plays as it comes: only input that cannot start a log
    // line is looked at more closely (a pipe is then read whole first).
    makeBinary(input); // a capture's bytes as they are; a log's line ends are read either way
    // The look at the first byte must come first: it lets a live log start playing without waiting
    // for the rest of the pipe.
    InputKind kind = startsLikeLog(input) ? InputKind::LOG : detectInputKind(input);
    // Installed before the play starts, so that an interrupt ends it through stopRequested(), with
    // the closing progress line and summary.
    installInterruptHandler();
    Player player(tool, settings, input, inputName, kind);
    status = player.play();
    // Closes only what was opened here; standard input is left alone.
    if (input != stdin)
        std::fclose(input);
    return status;
}

} // namespace qelva::tool
