#include "overlapped.h"

#include "platform.h"

#include <condition_variable>
#include <list>
#include <new>
#include <thread>

namespace qelva::virtual_bus {

namespace {

// The running requests of the process, and the records of finished ones
// kept for reuse so that a request allocates nothing once warmed up.
struct Requests {
    std::mutex lock;
    std::condition_variable finished; // a request completed
    std::condition_variable started;  // a request joined
    std::list<Request> running;
    std::list<Request> spare;
};
// Never destroyed: service threads wait on it until the process ends.
Requests &requests = *new Requests;

OverlappedView &viewOf(QelvaOverlapped *record) {
    return *reinterpret_cast<OverlappedView *>(record);
}

// Stores the outcome in the caller's record and sets its event.
void complete(Request &request, QelvaResult result) {
    OverlappedView &view = viewOf(request.record);
    view.InternalHigh = static_cast<uintptr_t>(request.moved) * request.recordSize;
    view.Internal = result;
    if (view.hEvent != nullptr)
        setOverlappedEvent(view.hEvent);
}

void finish(std::list<Request>::iterator at, QelvaResult result) {
    complete(*at, result);
    if (at->read)
        at->handle->net->bus.overlappedReadsChanged(at->handle->port.index, -1);
    requests.spare.splice(requests.spare.end(), requests.running, at);
    requests.finished.notify_all();
}

// One round over the net's running requests: completes what can complete;
// gives the earliest deadline of those left, NEVER when none is left and
// 0 when there was nothing of this net.
int64_t serveRound(NetSlot &net, bool &any) {
    any = false;
    int64_t next = NEVER;
    int64_t now = net.bus.transport().nowNs();
    for (auto at = requests.running.begin(); at != requests.running.end();) {
        auto current = at++;
        if (current->handle->net != &net)
            continue;
        QelvaResult result = QELVA_SUCCESS;
        if (current->attempt(*current, result) == Outcome::DONE) {
            finish(current, result);
            continue;
        }
        if (now >= current->deadlineNs) {
            finish(current, current->read ? QELVA_RX_TIMEOUT : QELVA_TX_TIMEOUT);
            continue;
        }
        any = true;
        next = std::min(next, current->deadlineNs);
    }
    return next;
}

// The net's service thread: runs while the net is mapped.
void serve(NetSlot *net) {
    Bus &bus = net->bus;
    constexpr int64_t RETRY_NS = 1000000; // a reader held the handle: look again soon
    for (;;) {
        WaitWord &word = bus.activityWord();
        uint32_t observed = word.value.load();
        bool any = false;
        int64_t deadline;
        {
            std::unique_lock<std::mutex> hold(requests.lock);
            if (net->stopping.load())
                return;
            deadline = serveRound(*net, any);
            if (!any) {
                requests.started.wait(hold);
                continue;
            }
        }
        int64_t now = bus.transport().nowNs();
        deadline = std::min({deadline, bus.nextDueNs(), now + RETRY_NS});
        if (deadline <= now)
            bus.advance();
        else
            bus.waitOn(word, ACTIVITY_WORD, observed, deadline);
        if (bus.nextDueNs() <= bus.transport().nowNs())
            bus.advance();
    }
}

} // namespace

QelvaResult startRequest(Request &request, int32_t *count) {
    OverlappedView &view = viewOf(request.record);
    *count = 0;
    QelvaResult result = QELVA_SUCCESS;
    if (request.wanted == 0 || request.attempt(request, result) == Outcome::DONE) {
        complete(request, result);
        *count = request.moved;
        return result;
    }
    NetSlot &net = *request.handle->net;
    try {
        std::call_once(net.serviceStarted, [&net] { net.service = std::thread(serve, &net); });
        std::lock_guard<std::mutex> hold(requests.lock);
        if (requests.spare.empty())
            requests.spare.emplace_back();
        view.Internal = REQUEST_RUNNING;
        view.InternalHigh = 0;
        if (view.hEvent != nullptr)
            resetOverlappedEvent(view.hEvent);
        requests.running.splice(requests.running.end(), requests.spare, requests.spare.begin());
        requests.running.back() = request;
        if (request.read)
            net.bus.overlappedReadsChanged(request.handle->port.index, +1);
    } catch (...) {
        return QELVA_INSUFFICIENT_RESOURCES;
    }
    requests.started.notify_all();
    net.bus.nudge();
    *count = 0;
    return QELVA_IO_PENDING;
}

QelvaResult collectOverlapped(Handle &handle, const HandleBlock *block, QelvaOverlapped *record,
                              int32_t *count, bool wait, uint32_t recordSize) {
    *count = 0;
    if (record == nullptr)
        return QELVA_INVALID_PARAMETER;
    if (handle.owner.load() != block)
        return QELVA_INVALID_HANDLE;
    std::unique_lock<std::mutex> hold(requests.lock);
    auto runs = [&] {
        for (const Request &request : requests.running)
            if (request.record == record)
                return true;
        return false;
    };
    while (runs()) {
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

void stopOverlappedService(NetSlot &net) {
    if (!net.service.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(requests.lock);
        net.stopping.store(true);
    }
    requests.started.notify_all();
    net.bus.nudge();
    net.service.join();
}

void abandonOverlapped(Handle &handle, const HandleBlock *block) {
    std::lock_guard<std::mutex> hold(requests.lock);
    for (auto at = requests.running.begin(); at != requests.running.end();) {
        auto current = at++;
        if (current->handle == &handle && current->block == block)
            finish(current, QELVA_HANDLE_FORCED_CLOSE);
    }
}

} // namespace qelva::virtual_bus
