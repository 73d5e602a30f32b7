// DeviceIoControl and GetOverlappedResult over the drivers of the device
// namespace.
//
// An overlapped record carries the request's state as on Windows: Internal
// holds the status (0x103 while the request runs), InternalHigh the byte
// count, and the record's event is reset when the request starts and set
// when it completes, also when it completes at once.
#include "device_file.h"
#include "events.h"
#include "fault_injection.h"

#include <condition_variable>
#include <mutex>

namespace qelva::emu {
namespace {

constexpr uintptr_t kStatusPending = 0x103;
// ERROR_NO_MORE_ITEMS has the pending value; it travels as the status that
// Windows maps to it.
constexpr uintptr_t kStatusNoMoreEntries = 0x8000001A;

uintptr_t statusOf(qelva::os::DWORD error) {
    return error == kStatusPending ? kStatusNoMoreEntries : error;
}

qelva::os::DWORD errorOf(uintptr_t status) {
    return status == kStatusNoMoreEntries ? static_cast<qelva::os::DWORD>(kStatusPending)
                                          : static_cast<qelva::os::DWORD>(status);
}

uintptr_t statusIn(const qelva::os::OVERLAPPED *record) {
    return __atomic_load_n(&record->Internal, __ATOMIC_ACQUIRE);
}

void fillRecord(qelva::os::OVERLAPPED *record, qelva::os::DWORD error, qelva::os::DWORD bytes) {
    record->InternalHigh = bytes;
    __atomic_store_n(&record->Internal, statusOf(error), __ATOMIC_RELEASE);
}

qelva::os::HANDLE eventOf(const qelva::os::OVERLAPPED *record) {
    // The low bit of hEvent is a flag for completion ports, not part of the handle.
    return reinterpret_cast<qelva::os::HANDLE>(reinterpret_cast<uintptr_t>(record->hEvent) &
                                               ~static_cast<uintptr_t>(1));
}

} // namespace

// A request that the driver keeps going.
struct RequestState {
    ObjectRef file; // the file lives until its requests complete
    qelva::os::OVERLAPPED *record;
    qelva::os::HANDLE event; // taken when the request started, as Windows does
    void *output;
    qelva::os::DWORD outputLength;
    uint64_t instance;

    std::mutex lock;
    std::condition_variable finished;
    bool completed = false;
    qelva::os::DWORD error = 0;
    qelva::os::DWORD bytes = 0;

    void complete(qelva::os::DWORD completionError, qelva::os::DWORD completionBytes) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (completed)
                return;
            completed = true;
            error = completionError;
            bytes = completionBytes;
            if (record != nullptr)
                fillRecord(record, completionError, completionBytes);
        }
        if (event != nullptr)
            signalEvent(event);
        DeviceFile *device = file.as<DeviceFile>();
        device->noteCompletion();
        finished.notify_all();
        file.release();
    }

    void waitUntilComplete() {
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [this] { return completed; });
    }
};

struct RequestOutcome {
    enum Kind { kUnanswered, kCompleted, kPending } kind = kUnanswered;
    qelva::os::DWORD error = 0;
    qelva::os::DWORD bytes = 0;
    std::shared_ptr<RequestState> pending;
    const ObjectRef *file = nullptr;
    qelva::os::HANDLE event = nullptr;
};

void DeviceRequest::complete(qelva::os::DWORD error, qelva::os::DWORD bytes) {
    if (outcome_->kind != RequestOutcome::kUnanswered)
        return;
    outcome_->kind = RequestOutcome::kCompleted;
    outcome_->error = error;
    outcome_->bytes = bytes;
}

PendingRequest DeviceRequest::pend() {
    if (outcome_->kind != RequestOutcome::kUnanswered)
        return {};
    auto state = std::make_shared<RequestState>();
    state->file = outcome_->file->duplicate();
    state->record = overlapped_;
    state->event = outcome_->event;
    state->output = output_;
    state->outputLength = outputLength_;
    state->instance = instance_;
    outcome_->kind = RequestOutcome::kPending;
    outcome_->pending = state;
    return PendingRequest(std::move(state));
}

PendingRequest &PendingRequest::operator=(PendingRequest &&other) noexcept {
    if (this != &other) {
        if (state_)
            state_->complete(qelva::os::ERROR_OPERATION_ABORTED, 0);
        state_ = std::move(other.state_);
    }
    return *this;
}

PendingRequest::~PendingRequest() {
    if (state_)
        state_->complete(qelva::os::ERROR_OPERATION_ABORTED, 0);
}

void *PendingRequest::output() const {
    return state_ ? state_->output : nullptr;
}
qelva::os::DWORD PendingRequest::outputLength() const {
    return state_ ? state_->outputLength : 0;
}
uint64_t PendingRequest::instance() const {
    return state_ ? state_->instance : 0;
}

void PendingRequest::complete(qelva::os::DWORD error, qelva::os::DWORD bytes) {
    std::shared_ptr<RequestState> state = std::move(state_);
    if (state)
        state->complete(error, bytes);
}

struct DeviceIo {
    // Hands one request to the driver; what it did is in `outcome`.
    static void deliver(const ObjectRef &file, qelva::os::DWORD code, void *input,
                        qelva::os::DWORD inputLength, void *output, qelva::os::DWORD outputLength,
                        qelva::os::OVERLAPPED *record, RequestOutcome &outcome) {
        DeviceFile *device = file.as<DeviceFile>();
        DeviceRequest request;
        request.controlCode_ = code;
        request.input_ = input;
        request.inputLength_ = inputLength;
        request.output_ = output;
        request.outputLength_ = outputLength;
        request.overlapped_ = record;
        request.instance_ = device->instance();
        request.outcome_ = &outcome;
        outcome.file = &file;
        outcome.event = record != nullptr ? eventOf(record) : nullptr;
        device->driver().control(request);
        if (outcome.kind == RequestOutcome::kUnanswered) {
            outcome.kind = RequestOutcome::kCompleted;
            outcome.error = qelva::os::ERROR_INVALID_FUNCTION;
        }
    }
};

} // namespace qelva::emu

namespace qelva::os {
namespace {

BOOL finishAtOnce(DWORD error, DWORD bytes, DWORD *bytesReturned) {
    if (bytesReturned != nullptr)
        *bytesReturned = bytes;
    if (error == ERROR_SUCCESS)
        return TRUE;
    SetLastError(error);
    return FALSE;
}

} // namespace

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, void *input, DWORD inputLength, void *output,
                     DWORD outputLength, DWORD *bytesReturned, OVERLAPPED *overlapped) {
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    if (qelva::emu::injectedFailure(qelva::emu::Call::DeviceIoControl))
        return FALSE;
    qelva::emu::ObjectRef file =
        qelva::emu::referenceObject(device, qelva::emu::ObjectType::DeviceFile);
    if (!file)
        return FALSE;
    if (overlapped != nullptr) {
        overlapped->InternalHigh = 0;
        __atomic_store_n(&overlapped->Internal, qelva::emu::kStatusPending, __ATOMIC_RELEASE);
        HANDLE event = qelva::emu::eventOf(overlapped);
        if (event != nullptr)
            qelva::emu::clearEvent(event);
    }
    qelva::emu::RequestOutcome outcome;
    qelva::emu::DeviceIo::deliver(file, controlCode, input, inputLength, output, outputLength,
                                  overlapped, outcome);
    if (outcome.kind == qelva::emu::RequestOutcome::kCompleted) {
        if (overlapped != nullptr) {
            qelva::emu::fillRecord(overlapped, outcome.error, outcome.bytes);
            if (outcome.event != nullptr)
                qelva::emu::signalEvent(outcome.event);
        }
        return finishAtOnce(outcome.error, outcome.bytes, bytesReturned);
    }
    if (overlapped != nullptr || file.as<qelva::emu::DeviceFile>()->overlappedIo()) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // A device opened for synchronous I/O: the call lasts as long as the request.
    outcome.pending->waitUntilComplete();
    return finishAtOnce(outcome.pending->error, outcome.pending->bytes, bytesReturned);
}

BOOL GetOverlappedResult(HANDLE device, OVERLAPPED *overlapped, DWORD *bytesTransferred,
                         BOOL wait) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::GetOverlappedResult))
        return FALSE;
    if (overlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // As on Windows, the record alone tells the outcome; the file is needed
    // only to wait on when the record has no event. So a request that a
    // close ended can still be collected after its handle is gone.
    auto running = [overlapped] {
        return qelva::emu::statusIn(overlapped) == qelva::emu::kStatusPending;
    };
    if (running()) {
        if (wait == FALSE) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        HANDLE event = qelva::emu::eventOf(overlapped);
        while (running() && event != nullptr) {
            if (qelva::emu::waitForEvent(event, INFINITE) == WAIT_FAILED)
                event = nullptr; // the event is gone: wait on the file instead
        }
        if (running()) {
            qelva::emu::ObjectRef file =
                qelva::emu::referenceObject(device, qelva::emu::ObjectType::DeviceFile);
            if (!file)
                return FALSE;
            file.as<qelva::emu::DeviceFile>()->waitForCompletion([&running] { return !running(); });
        }
    }
    uintptr_t status = qelva::emu::statusIn(overlapped);
    if (bytesTransferred != nullptr)
        *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (status == 0)
        return TRUE;
    SetLastError(qelva::emu::errorOf(status));
    return FALSE;
}

} // namespace qelva::os
