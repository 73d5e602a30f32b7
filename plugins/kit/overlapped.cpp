/*
 * Finishes overlapped requests that could not complete at once on detached threads that are
 * reused. startRequest either completes the caller's record on the spot or queues a copy of the
 * request, which serve moves from waiting to running to spare. collectRequest takes a record found
 * in neither waiting nor running as finished, and abandonRequests ends those still waiting. One
 * lock guards the lists and the idle count; serve releases it while a request runs.
 */
#include "overlapped.h"

#include <condition_variable>
#include <initializer_list>
#include <list>
#include <mutex>
#include <thread>

namespace qelva::kit {

namespace {

// The requests handed on and those running, the records of finished ones
// kept for reuse (a request allocates nothing once warmed up), and the idle
// request threads.
struct Requests {
    std::mutex lock;
    std::condition_variable queued;   // a request waits for a thread
    std::condition_variable finished; // a request completed
    std::list<Request> waiting;
    std::list<Request> running;
    std::list<Request> spare;
    unsigned idleThreads = 0;
};
Requests &requests = *new Requests; // never destroyed: request threads use it until exit

OverlappedView &viewOf(QelvaOverlapped *record) {
    return *reinterpret_cast<OverlappedView *>(record);
}

// Stores the outcome in the caller's record and sets its event.
void complete(const Request &request, QelvaResult result) {
    OverlappedView &view = viewOf(request.record);
    // Stored in bytes: 3 records of 24 bytes give 72, which collectRequest divides by its
    // recordSize. The event is set last, so a caller it wakes finds count and result in place.
    view.InternalHigh = static_cast<uintptr_t>(request.moved) * request.recordSize;
    view.Internal = result;
    if (view.hEvent != nullptr)
        setOverlappedEvent(view.hEvent);
}

void serve() {
    std::unique_lock<std::mutex> hold(requests.lock);
    for (;;) {
        while (requests.waiting.empty()) {
            ++requests.idleThreads;
            requests.queued.wait(hold);
            --requests.idleThreads;
        }
        auto at = requests.waiting.begin();
        requests.running.splice(requests.running.end(), requests.waiting, at);
        hold.unlock();
        // Runs unlocked because it may block. The request stays valid meanwhile: splicing never
        // moves list nodes, and abandonRequests touches only the waiting list.
        QelvaResult result = at->run(*at);
        hold.lock();
        complete(*at, result);
        requests.spare.splice(requests.spare.end(), requests.running, at);
        requests.finished.notify_all();
    }
}

bool runs(QelvaOverlapped *record) {
    for (const std::list<Request> *list : {&requests.waiting, &requests.running})
        for (const Request &request : *list)
            if (request.record == record)
                return true;
    return false;
}

} // namespace

QelvaResult startRequest(const Request &request, QelvaResult first, int32_t *count) {
    *count = 0;
    if (first != QELVA_IO_PENDING) {
        complete(request, first);
        *count = request.moved;
        return first;
    }
    OverlappedView &view = viewOf(request.record);
    try {
        std::lock_guard<std::mutex> hold(requests.lock);
        if (requests.spare.empty())
            requests.spare.emplace_back();
        // Written under the lock, before any thread can complete the request; a later reset could
        // wipe out the event of a finished one.
        view.Internal = REQUEST_RUNNING;
        view.InternalHigh = 0;
        if (view.hEvent != nullptr)
            resetOverlappedEvent(view.hEvent);
        requests.waiting.splice(requests.waiting.end(), requests.spare, requests.spare.begin());
        requests.waiting.back() = request;
        if (requests.idleThreads == 0) {
            keepLoaded();
            std::thread(serve).detach();
        } else {
            requests.queued.notify_one();
        }
    } catch (...) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    return QELVA_IO_PENDING;
}

QelvaResult collectRequest(QelvaOverlapped *record, int32_t *count, bool wait,
                           uint32_t recordSize) {
    *count = 0;
    std::unique_lock<std::mutex> hold(requests.lock);
    // `finished` is signalled for every request, so each wake-up checks again whether this record
    // is still listed.
    while (runs(record)) {
        if (!wait)
            return QELVA_IO_INCOMPLETE;
        requests.finished.wait(hold);
    }
    const OverlappedView &view = viewOf(record);
    if (view.Internal == REQUEST_RUNNING)
        return QELVA_INVALID_PARAMETER; // not a request of this plug-in
    *count = static_cast<int32_t>(view.InternalHigh / recordSize);
    return static_cast<QelvaResult>(view.Internal);
}

void abandonRequests(const HandleBlock *block) {
    std::lock_guard<std::mutex> hold(requests.lock);
    for (auto at = requests.waiting.begin(); at != requests.waiting.end();) {
        // Steps on before the splice, since `current` then belongs to the spare list and could not
        // continue this walk.
        auto current = at++;
        if (current->block == block) {
            complete(*current, QELVA_HANDLE_FORCED_CLOSE);
            requests.spare.splice(requests.spare.end(), requests.waiting, current);
        }
    }
    requests.finished.notify_all();
}

} // namespace qelva::kit
