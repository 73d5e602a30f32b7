// The scripted driver: see scripted_driver.h.
#include "scripted_driver.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace qelva::sim {

// Prints the net twice in upper-case hex without padding, so net 0x20 gives \\.\CAN20\20.
std::string devicePath(unsigned net) {
    char path[24];
    std::snprintf(path, sizeof path, "\\\\.\\CAN%X\\%X", net, net);
    return path;
}

namespace {

// A pended request together with its own copy of the answer. Setters called on the script after
// the request arrived no longer reach it.
struct Waiting {
    qelva::emu::PendingRequest request;
    AnswerScript answer;
};

// Copies the scripted reply into the caller's buffer; returns the count to report.
uint32_t writeReply(const AnswerScript &answer, void *output, uint32_t outputLength) {
    // A null output counts as length 0, so memcpy never sees it. Otherwise the shorter side wins:
    // a 3-byte reply into a 2-byte buffer copies 2.
    size_t copied = std::min<size_t>(answer.reply.size(), output != nullptr ? outputLength : 0);
    if (copied > 0)
        std::memcpy(output, answer.reply.data(), copied);
    // A scripted count is reported as it stands, even when it differs from what was copied:
    // count(40) with a 3-byte reply reports 40.
    return answer.countGiven ? answer.count : static_cast<uint32_t>(copied);
}

// Call this only for an entry already taken out of the waiting list, and without the lock, because
// complete() leaves this class.
void completeWaiting(Waiting &waiting) {
    uint32_t bytes =
        writeReply(waiting.answer, waiting.request.output(), waiting.request.outputLength());
    waiting.request.complete(waiting.answer.error, bytes);
}

} // namespace

// The state that the test's side (ScriptedDriver, Answer) shares with the device side (open,
// control, cleanup). Both may run on different threads, so every field below is read and written
// under `lock`, while requests are completed only after it has been dropped.
class ScriptedState : public qelva::emu::DeviceDriver {
  public:
    std::mutex lock;
    // Signalled whenever `waiting` may have grown or shrunk; waitForWaiting sleeps on it.
    std::condition_variable changed;

    // Scripts are held by shared pointer because the Answer handed to the test goes on editing the
    // same object after it has been stored here.
    std::map<uint32_t, std::shared_ptr<AnswerScript>> standing;
    std::map<uint32_t, std::deque<std::shared_ptr<AnswerScript>>> oneShot;
    // Never null, so control can dereference whatever answerFor returns.
    std::shared_ptr<AnswerScript> fallback = std::make_shared<AnswerScript>();

    uint32_t openFailure = 0;
    // Used up one per open, ahead of openFailure. A queued 0 therefore admits a single open even
    // while openFailure refuses the others.
    std::deque<uint32_t> nextOpenFailures;
    uint32_t closeCode = qelva::os::ERROR_HANDLE_EOF;
    // Entries are never removed: an instance found here counts as closed for the rest of the
    // state's life.
    std::set<uint64_t> closedInstances;
    // In arrival order, since control only appends; "oldest" means nearest the front.
    std::deque<Waiting> waiting;
    std::vector<RecordedRequest> log;
    size_t opens = 0;
    size_t cleanups = 0;

    qelva::os::DWORD open(const qelva::emu::DeviceOpening &) override {
        std::lock_guard<std::mutex> hold(lock);
        uint32_t refusal = openFailure;
        if (!nextOpenFailures.empty()) {
            refusal = nextOpenFailures.front();
            nextOpenFailures.pop_front();
        }
        if (refusal == 0)
            ++opens;
        return refusal;
    }

    // Logs the request, picks its answer, then either completes it on the calling thread or parks
    // it in `waiting` for release, completeOldest or cleanup to finish.
    void control(qelva::emu::DeviceRequest &request) override {
        std::unique_lock<std::mutex> hold(lock);
        record(request);
        // Copied under the lock, as a setter may change the script from another thread. A one-shot
        // answer is used up here even if the closed-handle check below replaces it.
        AnswerScript answer = *answerFor(request.controlCode());
        // Cleanup marks the instance and sweeps `waiting` under this same lock. A request is thus
        // either parked in time to be swept or sees the mark here; without the check it could be
        // parked after the sweep, with no close left to end it. The blank script completes at
        // once, so it takes the branch below.
        if (answer.completion != Completion::AtOnce && closedInstances.count(request.instance())) {
            answer = AnswerScript{};
            answer.error = closeCode;
        }
        if (answer.completion == Completion::AtOnce) {
            // Completion must not run with the lock held: whatever it wakes or calls may come
            // straight back to this driver.
            hold.unlock();
            uint32_t bytes = writeReply(answer, request.output(), request.outputLength());
            request.complete(answer.error, bytes);
            return;
        }
        waiting.push_back({request.pend(), std::move(answer)});
        changed.notify_all();
    }

    // Moves the instance's waiting requests out under the lock, whatever kind of wait they were
    // scripted for, and completes them after it is dropped. Their scripted replies are discarded:
    // each gets the close code and a count of 0.
    void cleanup(uint64_t instance) override {
        std::deque<Waiting> released;
        uint32_t code = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            ++cleanups;
            closedInstances.insert(instance);
            code = closeCode;
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (it->request.instance() == instance) {
                    released.push_back(std::move(*it));
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
            changed.notify_all();
        }
        for (Waiting &w : released)
            w.request.complete(code, 0);
    }

    // Takes out the oldest `n` waiting requests that `wanted` accepts.
    template <typename Wanted> std::deque<Waiting> takeWaiting(size_t n, Wanted wanted) {
        std::deque<Waiting> taken;
        std::lock_guard<std::mutex> hold(lock);
        // Entries that `wanted` refuses stay in place and do not count towards `n`. With one
        // close-bound request ahead of two releasable ones, n = 1 takes the second entry.
        for (auto it = waiting.begin(); it != waiting.end() && taken.size() < n;) {
            if (wanted(*it)) {
                taken.push_back(std::move(*it));
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        changed.notify_all();
        return taken;
    }

  private:
    // Called under the lock, on the thread that issued control, which is why get_id() names the
    // requester. A null input leaves the recorded bytes empty.
    void record(const qelva::emu::DeviceRequest &request) {
        const auto *input = static_cast<const uint8_t *>(request.input());
        RecordedRequest entry{request.controlCode(),      {},
                              request.outputLength(),     request.overlapped(),
                              std::this_thread::get_id(), request.instance()};
        if (input != nullptr)
            entry.input.assign(input, input + request.inputLength());
        log.push_back(std::move(entry));
    }

    // Under lock.
    std::shared_ptr<AnswerScript> answerFor(uint32_t code) {
        auto queued = oneShot.find(code);
        // A drained queue stays in the map, so finding the code is not enough.
        if (queued != oneShot.end() && !queued->second.empty()) {
            std::shared_ptr<AnswerScript> answer = queued->second.front();
            queued->second.pop_front();
            return answer;
        }
        auto standingAnswer = standing.find(code);
        return standingAnswer != standing.end() ? standingAnswer->second : fallback;
    }
};

// The script is live as soon as onCode, next or byDefault returns, so the setters take the state's
// lock. Finish the chain before the request is issued: one that arrives halfway gets the
// half-filled answer.
Answer &Answer::reply(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(state_->lock);
    script_->reply = std::move(bytes);
    return *this;
}

// The flag keeps an explicit count(0) apart from no count at all, which reports the bytes copied.
Answer &Answer::count(uint32_t bytes) {
    std::lock_guard<std::mutex> hold(state_->lock);
    script_->countGiven = true;
    script_->count = bytes;
    return *this;
}

// Sets only the error; a scripted reply is still copied and its count still reported.
Answer &Answer::fail(uint32_t error) {
    std::lock_guard<std::mutex> hold(state_->lock);
    script_->error = error;
    return *this;
}

Answer &Answer::pend() {
    std::lock_guard<std::mutex> hold(state_->lock);
    script_->completion = Completion::OnRelease;
    return *this;
}

Answer &Answer::pendUntilClose() {
    std::lock_guard<std::mutex> hold(state_->lock);
    script_->completion = Completion::OnClose;
    return *this;
}

Answer &Answer::atOnce() {
    std::lock_guard<std::mutex> hold(state_->lock);
    script_->completion = Completion::AtOnce;
    return *this;
}

ScriptedDriver::ScriptedDriver(std::string path)
    : path_(std::move(path)), state_(std::make_shared<ScriptedState>()) {
    // path_ is used because `path` has been moved from. A taken path aborts, since the test's
    // opens would otherwise reach another driver object.
    if (!qelva::emu::registerDevice(path_.c_str(), state_)) {
        std::fprintf(stderr, "scripted driver: %s is already registered\n", path_.c_str());
        std::abort();
    }
}

ScriptedDriver::~ScriptedDriver() {
    qelva::emu::unregisterDevice(path_.c_str());
}

Answer ScriptedDriver::onCode(uint32_t controlCode) {
    std::lock_guard<std::mutex> hold(state_->lock);
    auto &answer = state_->standing[controlCode];
    // A fresh script replaces the old one instead of being edited, so each onCode starts from the
    // defaults, and an Answer kept from an earlier call no longer affects this code.
    answer = std::make_shared<AnswerScript>();
    return Answer(state_, answer);
}

Answer ScriptedDriver::next(uint32_t controlCode) {
    std::lock_guard<std::mutex> hold(state_->lock);
    auto answer = std::make_shared<AnswerScript>();
    state_->oneShot[controlCode].push_back(answer);
    return Answer(state_, answer);
}

Answer ScriptedDriver::byDefault() {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->fallback = std::make_shared<AnswerScript>();
    return Answer(state_, state_->fallback);
}

void ScriptedDriver::failOpens(uint32_t error) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->openFailure = error;
}

void ScriptedDriver::failNextOpen(uint32_t error) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->nextOpenFailures.push_back(error);
}

void ScriptedDriver::setCloseCode(uint32_t error) {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->closeCode = error;
}

size_t ScriptedDriver::release(size_t n) {
    // Requests scripted with pendUntilClose are passed over and remain for cleanup.
    std::deque<Waiting> taken = state_->takeWaiting(
        n, [](const Waiting &w) { return w.answer.completion == Completion::OnRelease; });
    for (Waiting &w : taken)
        completeWaiting(w);
    return taken.size();
}

bool ScriptedDriver::completeOldest(uint32_t error, uint32_t bytes,
                                    const std::vector<uint8_t> &reply) {
    std::deque<Waiting> taken = state_->takeWaiting(1, [](const Waiting &) { return true; });
    if (taken.empty())
        return false;
    Waiting &w = taken.front();
    // The given outcome overrides the scripted one entirely, but the reply is still cut to the
    // caller's buffer.
    w.answer.reply = reply;
    w.answer.countGiven = true;
    w.answer.count = bytes;
    w.answer.error = error;
    completeWaiting(w);
    return true;
}

size_t ScriptedDriver::waitingCount() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->waiting.size();
}

bool ScriptedDriver::waitForWaiting(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(state_->lock);
    // The condition is tested before sleeping, so requests that already wait are enough. The wait
    // gives up the lock, which control needs to park a request. Both kinds of waiting request
    // count.
    return state_->changed.wait_for(hold, timeout, [&] { return state_->waiting.size() >= n; });
}

std::vector<RecordedRequest> ScriptedDriver::requests() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->log;
}

std::vector<uint32_t> ScriptedDriver::codes() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    std::vector<uint32_t> result;
    for (const RecordedRequest &r : state_->log)
        result.push_back(r.controlCode);
    return result;
}

void ScriptedDriver::clearRequests() {
    // Empties the log only; waiting requests and the open and cleanup counters stay.
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->log.clear();
}

size_t ScriptedDriver::opens() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->opens;
}

size_t ScriptedDriver::cleanups() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->cleanups;
}

} // namespace qelva::sim
