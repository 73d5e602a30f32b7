// qelva dump NET[,FILTER...]...: the frames of nets as candump shows or logs
// them. One thread per net reads batches with a short receive timeout, so
// that Ctrl-C ends every loop quickly, into a ring of its own (batch_queue.h)
// and keeps what the net's filters admit; each then takes what is left in
// its queue before the handle closes. One writer formats and writes what the
// rings hold, log lines straight from the records.
#include "arguments.h"
#include "batch_queue.h"
#include "capture_output.h"
#include "clock.h"
#include "commands.h"
#include "dump_output.h"
#include "error_frame.h"
#include "interrupt.h"
#include "local_time.h"
#include "log_format.h"
#include "net_handle.h"
#include "net_reader.h"
#include "net_selector.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace qelva::tool {

namespace {

// Turns the command line into a DumpRun shared by one reader thread per net and a single writer
// thread. Each NetDump receives into its own ring of the BatchQueue, keeps only the records its
// filters admit and publishes them; writeRecords hands them to the chosen output and releases
// them. DumpRun's atomics carry the stop conditions: a limit, an idle time, a read failure or an
// output that takes no more. At the end the readers are joined, the queue is closed and the writer
// is joined, in that order, before drops are reported and handles and files closed.
struct DumpSettings {
    std::vector<NetSelector> nets;
    bool anyNet = false; // "any": every net that opens, with the filters given
    NetSelector anySelector;
    DumpFormat format;
    const char *logFile = nullptr; // -f FILE
    bool automaticLog = false;     // -l: candump-DATE_TIME.log
    bool silenceGiven = false;
    bool events = false;
    bool dropMonitor = false; // -d
    bool nanoseconds = false; // -N
    uint64_t timeoutMs = 0;
    uint64_t queueSize = 16384;
    const char *captureFile = nullptr; // -w
    CaptureFormat captureFormat = CaptureFormat::PCAPNG;
};

// candump's receive buffer (-r) in bytes, as frames of SocketCAN's FD size.
constexpr uint64_t SOCKET_FRAME_BYTES = 72;

// The comparison heeds case, since a and A are different modes. Without -t the mode keeps its
// default, and runDumpCommand refuses any mode but NONE together with -w.
const char *setTimeMode(DumpSettings &s, const char *value) {
    static const struct {
        const char *name;
        TimeMode mode;
    } MODES[] = {{"a", TimeMode::ABSOLUTE},
                 {"A", TimeMode::DATE},
                 {"d", TimeMode::DELTA},
                 {"z", TimeMode::ZERO}};
    for (const auto &mode : MODES)
        if (std::strcmp(mode.name, value) == 0) {
            s.format.time = mode.mode;
            return nullptr;
        }
    return "expected a (absolute), A (with date), d (delta) or z (from zero)";
}

// The member pointer is a template argument, so each view option gets a plain function without
// captured state, as OptionEntry::apply requires.
template <bool ScreenView::*flag> const char *setView(DumpSettings &s, const char *) {
    s.format.view.*flag = true;
    return nullptr;
}

// The same scheme as setView, for flags that lie in DumpSettings itself and not in format.view.
template <bool DumpSettings::*flag> const char *setFlag(DumpSettings &s, const char *) {
    s.*flag = true;
    return nullptr;
}

// Lets command lines written for candump pass with options that change nothing here.
const char *ignoreFlag(DumpSettings &, const char *) {
    return nullptr;
}

// An entry without a long name has nullptr in front, and parseArguments then names it by its
// letter in messages, as in "-t".
const OptionEntry<DumpSettings> DUMP_OPTIONS[] = {
    {nullptr, "MODE", "timestamps: a absolute, A with date, d delta, z from the first frame",
     setTimeMode, 't'},
    {nullptr, nullptr, "timestamps of the frames' own clock (always so here)", ignoreFlag, 'H'},
    {nullptr, nullptr, "colour each identifier",
     [](DumpSettings &s, const char *) -> const char * { return s.format.colour = true, nullptr; },
     'c'},
    {nullptr, nullptr, "data bytes in binary", setView<&ScreenView::binary>, 'i'},
    {nullptr, nullptr, "the data bytes as ASCII too", setView<&ScreenView::ascii>, 'a'},
    {nullptr, nullptr, "data bytes in reverse order, parted by '`'", setView<&ScreenView::swap>,
     'S'},
    {nullptr, "LEVEL", "silent: 0 off (the default without a log file), 1 a turning bar, 2 silent",
     [](DumpSettings &s, const char *value) -> const char * {
         // A local number is parsed first, so that only 0, 1 or 2 is ever cast to Silence.
         uint64_t level = 0;
         if (const char *why = parseNumber(value, 2, level))
             return why;
         s.format.silence = Silence(level);
         // Keeps an explicit -s 0 apart from no -s at all: only in the second case does a log file
         // silence the screen.
         s.silenceGiven = true;
         return nullptr;
     },
     's'},
    {nullptr, nullptr, "log to candump-YYYY-MM-DD_HHMMSS.log (sets -s 2)",
     setFlag<&DumpSettings::automaticLog>, 'l'},
    {nullptr, "FILE", "log to FILE (sets -s 2)",
     [](DumpSettings &s, const char *value) -> const char * {
         // The pointer is kept and the text not copied, which works because argv lives for the
         // whole run.
         return value[0] ? (s.logFile = value, nullptr) : "expected a file name";
     },
     'f'},
    {nullptr, nullptr, "write candump log lines to the screen",
     [](DumpSettings &s, const char *) -> const char * { return s.format.log = true, nullptr; },
     'L'},
    {nullptr, nullptr, "log timestamps with nine decimals (nanoseconds)",
     setFlag<&DumpSettings::nanoseconds>, 'N'},
    {nullptr, "COUNT", "stop after COUNT frames",
     [](DumpSettings &s, const char *value) -> const char * {
         // Zero is refused because readLimit uses it for "read on without a limit".
         if (const char *why = parseNumber(value, UINT64_MAX, s.format.limit))
             return why;
         return s.format.limit == 0 ? "must not be 0" : nullptr;
     },
     'n'},
    {nullptr, "SIZE", "receive buffer of SIZE bytes (a queue of SIZE/72 frames)",
     [](DumpSettings &s, const char *value) -> const char * {
         uint64_t bytes = 0;
         if (const char *why = parseNumber(value, UINT32_MAX, bytes))
             return why;
         if (bytes == 0)
             return "must not be 0";
         // 72000 bytes make a queue of 1000 frames. 50 bytes would make 0 and are raised to 1, and
         // large sizes stop at 1048576, the same ceiling as --queue. Both options set the same
         // field, so the later one wins.
         s.queueSize =
             std::min<uint64_t>(std::max<uint64_t>(bytes / SOCKET_FRAME_BYTES, 1), 1u << 20);
         return nullptr;
     },
     'r'},
    {nullptr, nullptr, "keep going when a net goes away (nets here do not)", ignoreFlag, 'D'},
    {nullptr, nullptr, "tell dropped frames as they are counted (DROPCOUNT lines)",
     setFlag<&DumpSettings::dropMonitor>, 'd'},
    {nullptr, nullptr, "events: error frames with their decoded text, and the other events",
     [](DumpSettings &s, const char *) -> const char * {
         // Two settings are needed: this one makes the screen show the decoded text, while events
         // makes the nets deliver events at all.
         s.format.view.errorText = true;
         return s.events = true, nullptr;
     },
     'e'},
    {nullptr, nullptr, "the raw length code in {} for classic frames",
     setView<&ScreenView::rawCode>, '8'},
    {nullptr, nullptr, "extra columns: RX and the FD flags (B bit-rate switch, E error state)",
     [](DumpSettings &s, const char *) -> const char * {
         return s.format.extraInfo = true, nullptr;
     },
     'x'},
    {nullptr, "MS", "stop when no frame came for MS milliseconds",
     [](DumpSettings &s, const char *value) -> const char * {
         if (const char *why = parseNumber(value, UINT32_MAX, s.timeoutMs))
             return why;
         return s.timeoutMs == 0 ? "must not be 0" : nullptr;
     },
     'T'},
    {"--queue", "N", "receive queue of each net, in frames (16384)",
     [](DumpSettings &s, const char *value) -> const char * {
         if (const char *why = parseNumber(value, 1u << 20, s.queueSize))
             return why;
         return s.queueSize == 0 ? "must not be 0" : nullptr;
     },
     'q'},
    {nullptr, "FILE", "write a pcapng capture (link type 227) to FILE, - for standard output",
     [](DumpSettings &s, const char *value) -> const char * {
         return value[0] ? (s.captureFile = value, nullptr) : "expected a file name or -";
     },
     'w'},
    {"--pcap", nullptr, "with -w: classic pcap instead of pcapng (one link, no net names)",
     [](DumpSettings &s, const char *) -> const char * {
         return s.captureFormat = CaptureFormat::PCAP, nullptr;
     }},
};

const CommandTable<DumpSettings> DUMP_COMMAND = {
    "[options] NET[,FILTER...]...",
    "Shows the frames of one or more nets, as candump does, until Ctrl-C (every\n"
    "frame received by then is written) or -n / -T. A net is qelvaN or N, or any\n"
    "(every net that opens). Filters, candump's (an id/mask test on SocketCAN's\n"
    "can_id: 29-bit flag 80000000, remote flag 40000000):\n"
    "  ID:MASK   frames with can_id & MASK == ID & MASK   (8 digits of ID set the\n"
    "  ID~MASK   frames with can_id & MASK != ID & MASK    29-bit flag)\n"
    "  #MASK     events whose error frame has a class in MASK (CAN_ERR_*)\n"
    "  j         a frame must match every filter, not just one\n"
    "Log lines: (1703412345.123456) qelva0 123#AA55, FD frames 123##5AABB;\n"
    "controller events as SocketCAN error frames (20000088#...).\n"
    "When the receive queue overflowed, dump says so and counts the lost frames.",
    "net",
    DUMP_OPTIONS,
    std::size(DUMP_OPTIONS),
    [](DumpSettings &s, const char *argument) -> const char * {
        NetSelector selector;
        // Only "any" alone or followed by a comma counts, so a word such as "anything" goes to the
        // ordinary net parser and is judged there.
        if (std::strncmp(argument, "any", 3) == 0 && (argument[3] == '\0' || argument[3] == ',')) {
            // Puts a number in place of the word so that the ordinary parser can read the filters:
            // "any,123:7FF" becomes "0,123:7FF". The net 0 is only a filler, which addEveryNet
            // overwrites with each net that opens.
            std::string text = std::string("0") + (argument + 3);
            if (const char *why = parseNetSelector(text.c_str(), true, false, selector))
                return why;
            s.anyNet = true;
            s.anySelector = selector;
            return nullptr;
        }
        if (const char *why = parseNetSelector(argument, true, false, selector))
            return why;
        s.nets.push_back(selector);
        return nullptr;
    },
    "  qelva dump qelva0\n"
    "  qelva dump -t z -e qelva0 qelva1,123:7FF\n"
    "  qelva dump -f traffic.log qelva0          (Ctrl-C to stop)\n"
    "  qelva dump -l any,0:0,#FFFFFFFF           (candump-....log, events too)\n"
    "  qelva dump -L -n 10 qelva0,100~700 > first-ten.log\n"
    "  qelva dump -e -w - qelva0 | wireshark -k -i -",
};

constexpr size_t EVENT_TEXT = 128;

// The state that readers, writer and main thread share. finished ends the reading, but the readers
// still empty their queues; failed and limitTaken also skip that last step. The pointers are
// borrowed and must outlive the threads.
struct DumpRun {
    const Tool *tool;
    const DumpSettings *settings;
    BatchQueue *queue;
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
    // -n for the readers: a dump writes every frame it takes until the limit,
    // so its readers stop once they took that many. 0: read on (a capture
    // file skips the events without an error frame).
    uint64_t readLimit = 0;
    std::atomic<uint64_t> taken{0};      // the frames the readers took
    std::atomic<bool> limitTaken{false}; // every frame to write was taken
    std::atomic<uint64_t> lastFrameUs{0};

    bool shouldStop() const { return finished.load() || stopRequested(); }
};

// Records a reader asks for at once: a whole receive queue of the virtual bus.
constexpr int32_t DUMP_READ_BATCH = 4096;
// Records the readers may have read ahead of the writer, shared among the
// nets (some 20 MB), and the least each net has.
constexpr size_t WRITER_BACKLOG = 1u << 18;
constexpr size_t LEAST_BACKLOG = 2 * DUMP_READ_BATCH;
// How long a reader waits for room while the writer is a whole backlog
// behind: a moment while it reads, longer for the last frames.
constexpr std::chrono::microseconds ROOM_WAIT(10000);
// Ten seconds, against 10 ms while reading. During the last pass a missing room ends the reader's
// loop, and what its receive queue still holds would go unwritten.
constexpr std::chrono::microseconds LAST_ROOM_WAIT(10000000);

// Used by two threads at once. The reader thread calls run and owns the reader, lastCount_ and the
// loss counts; the writer thread calls writeTo and, through it, uses state_. interface_ is set in
// the constructor and then only read. The selector and the handle are references into vectors,
// which must not grow while this object lives.
class NetDump {
  public:
    NetDump(DumpRun &run, size_t ring, const NetSelector &selector, NetHandle &handle)
        : run_(run), ring_(ring), selector_(selector), handle_(handle), reader_(handle.get()),
          interface_(interfaceName(selector.net)) {
        state_.ts_freq = 1000000;
        uint32_t bitrate = 0;
        // The rate in the event state stays 0 when the call fails or the value is not a plain
        // number below AUTOBAUD.
        if (canGetBaudrate(handle.get(), &bitrate) == 0 && bitrate < AUTOBAUD)
            state_.baudrate = bitrate;
    }

    void run() {
        while (!run_.shouldStop()) {
            // False comes only from a failed read, which has already set both failed and finished,
            // so there is nothing left to empty.
            if (!receive(true))
                return;
            checkTimeout();
        }
        // Stopped: write what the queue still holds, then close (with -n
        // once every frame to write was taken, nothing more).
        while (!run_.failed.load() && !run_.limitTaken.load() && receive(false) && lastCount_ > 0)
            ;
    }

    uint64_t lossReports() const { return lossReports_; }

    // On the writer's thread: the records the reader kept, frames straight
    // from their records and events as frames of their own. False once the
    // output takes no more.
    template <typename Output>
    bool writeTo(Output &output, const FrameRecordX *records, size_t count) {
        // Frames between events go out in one piece. For frame, frame, event, frame this writes
        // records 0 and 1, then the event, then record 3. Two events in a row give an empty piece
        // in between.
        size_t run = 0; // the first record not yet written
        for (size_t index = 0; index < count; ++index) {
            if (!QELVA_IS_EVENT_ID(records[index].id))
                continue;
            // The frames before the event must go first, or the output would lose the order of
            // reception.
            if (!output.writeRecords(interface(), records + run, index - run))
                return false;
            TakenFrame event = eventFrameOf(records[index]);
            if (!output.write(interface(), &event, 1))
                return false;
            run = index + 1;
        }
        return output.writeRecords(interface(), records + run, count - run);
    }
    const char *interface() const { return interface_.c_str(); }

  private:
    // Reads into the net's ring what the net's filters admit.
    bool receive(bool wait) {
        // Cleared first, so that the early returns below count as "nothing received" and end the
        // last pass in run.
        lastCount_ = 0;
        size_t room = 0;
        FrameRecordX *into = run_.queue->room(ring_, room, wait ? ROOM_WAIT : LAST_ROOM_WAIT);
        if (into == nullptr)
            return true; // the writer is behind: a full receive queue is told as a loss
        // Goes in as the records wanted and comes back as the records read. It is held to the free
        // room, so the read cannot run past it.
        auto count = int32_t(std::min<size_t>(room, DUMP_READ_BATCH));
        QelvaResult result = reader_.receiveInto(wait, into, count);
        if (result == QELVA_RX_TIMEOUT)
            return true;
        if (result == QELVA_MESSAGE_LOST) {
            // The first loss is told at once, the count of all at the end.
            if (lossReports_++ == 0)
                std::fprintf(run_.tool->err,
                             "qelva dump: %s: frames were lost: the receive queue was full\n",
                             interface_.c_str());
            if (run_.settings->dropMonitor)
                reportDropCount();
            return true;
        }
        if (result != QELVA_SUCCESS) {
            reportFailure(*run_.tool, selector_.net, "cannot read", result);
            // failed makes the exit status 1 and keeps the other readers from their last pass;
            // finished makes them leave their loops.
            run_.failed = true;
            run_.finished = true;
            return false;
        }
        lastCount_ = count;
        if (count == 0)
            return true;
        // Set before filtering, so frames that the filters turn away also hold off -T.
        run_.lastFrameUs = monotonicUs();
        // The records were read straight into the ring's free room and are filtered there. Only
        // the kept ones are published, and the room behind them is used again by the next read.
        size_t kept = keepAdmitted(into, size_t(count));
        run_.queue->publish(ring_, kept);
        uint64_t limit = run_.readLimit;
        // fetch_add returns the sum before this batch, so adding kept gives the sum with it. With
        // a limit of 10, 8 taken before and 5 kept now, 13 ends the reading. The readers together
        // may thus publish more than the limit.
        if (limit != 0 && run_.taken.fetch_add(kept) + kept >= limit) {
            run_.limitTaken = true;
            run_.finished = true;
        }
        return true;
    }

    // Moves the records the net's filters admit to the front; returns their count.
    size_t keepAdmitted(FrameRecordX *records, size_t count) const {
        // Without filters each frame is wanted, which saves building a Frame for the test. Events
        // still have to pass admitsEvent.
        bool everyFrame = selector_.filters.empty();
        size_t kept = 0;
        for (size_t index = 0; index < count; ++index) {
            const FrameRecordX &record = records[index];
            bool wanted =
                QELVA_IS_EVENT_ID(record.id)
                    ? admitsEvent(selector_, eventRecordOf(record), run_.settings->events)
                    : everyFrame || admitsFrame(selector_, qelva::kit::receivedFrameOf(record));
            if (!wanted)
                continue;
            // kept never passes index, so a move cannot overwrite a record not yet looked at, and
            // the order stays. If records 0, 2 and 3 are wanted, they end at 0, 1 and 2.
            if (kept != index)
                records[kept] = record;
            ++kept;
        }
        return kept;
    }

    // An event as the output takes it: its error frame, or its text.
    TakenFrame eventFrameOf(const FrameRecordX &record) {
        // Begins as the record itself with its timestamp. An event that has an error frame then
        // gets that frame; for the others the decoded text is added.
        TakenFrame frame{qelva::kit::receivedFrameOf(record), timestampOf(record), {}};
        FrameRecord event = eventRecordOf(record);
        ErrorFrame error;
        if (errorFrameOfEvent(event, error))
            frame.frame = qelva::kit::errorFrameOf(error.canId, error.data, CAN_ERROR_LENGTH);
        else
            frame.eventText = decode(event, record);
        return frame;
    }

    // candump -d: the frames dropped since the last report, and in all.
    void reportDropCount() {
        StatusRecord status{};
        // Leaving reportedDrops_ as it is means that the next report which succeeds also covers
        // these drops.
        if (canStatus(handle_.get(), &status) != 0)
            return;
        uint64_t total = status.replyComposite;
        // The net gives a running total: after a report at 5, a total of 12 prints 7 dropped and
        // 12 in all.
        uint64_t fresh = total - reportedDrops_;
        reportedDrops_ = total;
        if (fresh == 0)
            return;
        std::fprintf(run_.tool->out,
                     "DROPCOUNT: dropped %llu CAN frame%s on '%s' socket (total "
                     "drops %llu)\n",
                     (unsigned long long)fresh, fresh > 1 ? "s" : "", interface_.c_str(),
                     (unsigned long long)total);
    }

    static FrameRecord eventRecordOf(const FrameRecordX &record) {
        FrameRecord event{};
        event.id = record.id;
        event.len = record.len;
        // Copies only as many bytes as the smaller record holds.
        std::memcpy(event.data, record.data, sizeof event.data);
        return event;
    }

    std::string decode(const FrameRecord &event, const FrameRecordX &record) {
        // state_ is kept from one event to the next, so events must be decoded in order and by one
        // thread, the writer's.
        state_.ts = timestampOf(record);
        char buffer[EVENT_TEXT];
        canFormatEvent(&event, &state_, buffer, sizeof buffer);
        return buffer;
    }

    void checkTimeout() {
        // The limit is 0 when -T was not given. The last time is shared by the nets, so one busy
        // net keeps the quiet ones open too; -T 2000 compares against 2000000 microseconds.
        uint64_t limitMs = run_.settings->timeoutMs;
        if (limitMs != 0 && monotonicUs() - run_.lastFrameUs.load() > limitMs * 1000)
            run_.finished = true;
    }

    DumpRun &run_;
    size_t ring_;
    const NetSelector &selector_;
    NetHandle &handle_;
    NetReader reader_;
    std::string interface_;
    EventFormatState state_{};
    // The records of the latest read, before filtering. The last pass in run goes on while this is
    // above 0, so a batch in which nothing was wanted does not end it.
    int32_t lastCount_ = 0;
    uint64_t lossReports_ = 0;
    // The total at the last DROPCOUNT line, from which reportDropCount takes the difference.
    uint64_t reportedDrops_ = 0;
};

// Writes what the readers took. Output is flushed once the readers have
// nothing more for a moment, so that a fast net fills the buffers and a slow
// one still shows each frame at once, and at least every FLUSH_EVERY.
template <typename Output>
void writeRecords(BatchQueue &queue, std::vector<std::unique_ptr<NetDump>> &dumps, Output &output,
                  DumpRun &run) {
    using std::chrono::microseconds;
    using std::chrono::steady_clock;
    constexpr microseconds FLUSH_AFTER(5000);
    constexpr microseconds IDLE(100000);
    constexpr microseconds FLUSH_EVERY(200000);
    bool unflushed = false;
    steady_clock::time_point flushed = steady_clock::now();
    // Waits only 5 ms while written output is still unflushed, otherwise up to 100 ms. The loop
    // ends through queue.close, which runDumpCommand calls once the readers are joined.
    while (queue.awaitRecords(unflushed ? FLUSH_AFTER : IDLE)) {
        bool any = false;
        for (size_t index = 0; index < queue.rings(); ++index) {
            RecordRing &ring = queue.ring(index);
            size_t count = 0;
            const FrameRecordX *records = ring.ready(count);
            if (count == 0)
                continue;
            // An output that takes no more stops the readers, but this loop goes on releasing
            // records, so that no reader is left waiting for room.
            if (!dumps[index]->writeTo(output, records, count))
                run.finished = true;
            // Must follow the write, since the records lie in the ring itself and the reader may
            // fill the released room again.
            ring.release(count);
            any = true;
        }
        unflushed = unflushed || any;
        steady_clock::time_point now = steady_clock::now();
        // Flushes when a pass found nothing new, or when 200 ms went by under steady traffic.
        // Without the second case a net that never pauses would show its lines only as buffers
        // fill up.
        if (unflushed && (!any || now - flushed >= FLUSH_EVERY)) {
            output.flush();
            unflushed = false;
            flushed = now;
        }
    }
    output.flush();
}

void reportDrops(const Tool &tool, NetHandle &handle, uint64_t lossReports) {
    StatusRecord status{};
    uint64_t dropped = canStatus(handle.get(), &status) == 0 ? status.replyComposite : 0;
    // Either sign is enough: if the status cannot be read but losses were seen, the line is still
    // printed, with 0 frames.
    if (dropped == 0 && lossReports == 0)
        return;
    std::fprintf(tool.err, "qelva dump: %s: %llu frames dropped (receive queue overrun)\n",
                 interfaceName(handle.net()).c_str(), (unsigned long long)dropped);
}

// "any": the nets that open, each with the filters given after "any".
void addEveryNet(DumpSettings &settings, const OpenSettings &open,
                 std::vector<NetHandle> &handles) {
    for (uint32_t net = 0; net < NET_COUNT; ++net) {
        NetHandle handle;
        // A net that does not open is passed over, since "any" asks only for those that do.
        if (!openNetQuietly(net, open, handle))
            continue;
        // The selector and the handle are added together, because runDumpCommand pairs
        // settings.nets and handles by index.
        NetSelector selector = settings.anySelector;
        selector.net = net;
        selector.text = interfaceName(net);
        settings.nets.push_back(selector);
        handles.push_back(std::move(handle));
    }
}

std::string automaticLogName() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    toLocalTime(now, local);
    char name[64];
    std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", &local);
    return name;
}

// "-f qelva0" with no net after it: the net was taken as the file name.
int noNetGiven(const Tool &tool, const DumpSettings &settings) {
    uint32_t net = 0;
    // parseNetName returns nullptr for a valid net name. logFile can only come from -f at this
    // point, as the automatic name is chosen later.
    if (settings.logFile != nullptr && parseNetName(settings.logFile, net) == nullptr)
        return usageError(tool,
                          "no net given: '%s' was taken as -f's file name (-f FILE NET...; "
                          "-l logs to an automatic file name)",
                          settings.logFile);
    return usageError(tool, "no net given (see --help)");
}

} // namespace

int runDumpCommand(const Tool &tool, int argc, char **argv) {
    DumpSettings settings;
    int status = parseArguments(tool, DUMP_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    if (settings.nets.empty() && !settings.anyNet)
        return noNetGiven(tool, settings);
    if (settings.captureFile != nullptr &&
        (settings.logFile != nullptr || settings.automaticLog || settings.format.log ||
         settings.format.time != TimeMode::NONE))
        return usageError(tool, "-w writes a capture file: it takes no -f, -l, -L or -t");
    // Declared out here because settings.logFile points into this string until the end of the
    // command.
    std::string automaticName;
    // With both -f and -l, the name given with -f is used.
    if (settings.automaticLog && settings.logFile == nullptr) {
        automaticName = automaticLogName();
        settings.logFile = automaticName.c_str();
    }
    FILE *logFile = nullptr;
    if (settings.logFile != nullptr) {
        if (!settings.silenceGiven)
            settings.format.silence = Silence::SILENT;
        if (settings.format.silence != Silence::SILENT)
            std::fprintf(tool.err, "Warning: Console output active while logging!\n");
        if (settings.automaticLog)
            std::fprintf(tool.err, "Enabling Logfile '%s'\n", settings.logFile);
        // An existing file is emptied. This comes before any net is opened, so a failure can
        // return at once.
        logFile = std::fopen(settings.logFile, "wb");
        if (logFile == nullptr) {
            std::fprintf(tool.err, "qelva dump: cannot write %s: %s\n", settings.logFile,
                         std::strerror(errno));
            return 1;
        }
        // The output writes the log in large blocks of its own.
        std::setvbuf(logFile, nullptr, _IONBF, 0);
    }
    settings.format.nanoseconds = settings.nanoseconds;
    // A #MASK filter asks for events by itself, so the nets must deliver them even without -e.
    // Delivery is decided for all nets together; admitsEvent then judges each net's events.
    bool events = settings.events || settings.anySelector.eventMaskGiven;
    for (const NetSelector &selector : settings.nets)
        events = events || selector.eventMaskGiven;

    // One slot per named net, so that a handle has the same index as its selector. The handles of
    // "any" are appended behind them.
    std::vector<NetHandle> handles(settings.nets.size());
    OpenSettings open;
    open.rxQueueSize = uint32_t(settings.queueSize);
    open.admitFrames = true;
    open.admitEvents = events;
    int exitStatus = 0;
    // Stops at the first net that fails, but does not return, so that the code below still closes
    // the handles and the log file.
    for (size_t index = 0; index < settings.nets.size() && exitStatus == 0; ++index)
        if (!openNet(tool, settings.nets[index].net, open, handles[index]))
            exitStatus = 1;
    if (exitStatus == 0 && settings.anyNet) {
        addEveryNet(settings, open, handles);
        // This also protects the division by handles.size() further down.
        if (handles.empty()) {
            std::fprintf(tool.err, "qelva dump: any: no net opens (qelva status lists the nets)\n");
            exitStatus = 1;
        }
    }
    // candump pads every interface name to the longest one.
    for (const NetSelector &selector : settings.nets)
        settings.format.nameWidth =
            std::max(settings.format.nameWidth, interfaceName(selector.net).size());

    std::unique_ptr<CaptureOutput> capture;
    // Opened only now, when addEveryNet has completed settings.nets, which the capture output
    // receives.
    if (exitStatus == 0 && settings.captureFile != nullptr &&
        !(capture = openCaptureOutput(tool, settings.captureFile, settings.captureFormat,
                                      settings.format.limit, settings.nets)))
        exitStatus = 1;
    if (exitStatus == 0) {
        installInterruptHandler();
        DumpOutput output(tool.out, logFile, settings.format);
        // The backlog is split among the nets: one net gets 262144 records, four get 65536 each,
        // and from 32 nets on each has the least, 8192.
        BatchQueue queue(handles.size(), std::max(LEAST_BACKLOG, WRITER_BACKLOG / handles.size()));
        DumpRun run;
        run.tool = &tool;
        run.settings = &settings;
        run.queue = &queue;
        run.readLimit = capture ? 0 : settings.format.limit;
        // Starts the idle time for -T here. With 0 the first check could end the dump before a
        // frame had a chance to come.
        run.lastFrameUs = monotonicUs();
        std::vector<std::unique_ptr<NetDump>> dumps;
        // settings.nets and handles must not change from here on, since each NetDump keeps
        // references to its elements.
        for (size_t index = 0; index < handles.size(); ++index)
            dumps.push_back(
                std::make_unique<NetDump>(run, index, settings.nets[index], handles[index]));
        // Started before the readers, so that their rings are emptied from the first batch on. The
        // choice of output is made once, and each branch runs its own instance of the template.
        std::thread writer([&] {
            capture ? writeRecords(queue, dumps, *capture, run)
                    : writeRecords(queue, dumps, output, run);
        });
        std::vector<std::thread> threads;
        for (auto &dump : dumps)
            threads.emplace_back([&dump] { dump->run(); });
        for (std::thread &thread : threads)
            thread.join();
        // Closing before the readers are joined could end the writer while records are still being
        // published.
        queue.close();
        writer.join();
        // The threads are done, so the loss counts are final and need no lock. The handles must
        // still be open for the status.
        for (size_t index = 0; index < handles.size(); ++index)
            reportDrops(tool, handles[index], dumps[index]->lossReports());
        if (run.failed)
            exitStatus = 1;
    }
    for (NetHandle &handle : handles)
        handle.close();
    // Returning here leaves no log file open, because -w together with -f or -l was refused above.
    if (capture && !closeCaptureOutput(tool, settings.captureFile, std::move(capture)))
        return 1;
    bool logFailed =
        logFile != nullptr && (std::ferror(logFile) != 0) | (std::fclose(logFile) != 0);
    if (logFailed) {
        std::fprintf(tool.err, "qelva dump: cannot write %s\n", settings.logFile);
        return 1;
    }
    // Catches failed writes to the screen or a redirected output, so that an incomplete dump does
    // not end with status 0.
    if (std::ferror(tool.out) != 0) {
        std::fprintf(tool.err, "qelva dump: cannot write the output\n");
        return 1;
    }
    return exitStatus;
}

} // namespace qelva::tool
