// The fault guard on POSIX: one chained handler for SIGSEGV, SIGBUS, SIGFPE
// and SIGILL, installed on the first guarded call. A fault on a thread inside
// a guarded call jumps back into the innermost guard of that thread; every
// other fault goes to the handler that was installed before ours, or gets the
// default action. Installing after the sanitizers' runtime (which sets its
// handlers at start-up) keeps theirs in charge outside guarded calls.
#include "os.h"

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <ucontext.h>

namespace qelva::os {
namespace {

struct GuardFrame {
    sigjmp_buf resume;
    GuardFrame *outer;
    volatile uint32_t faultCode;
};

// initial-exec: the handler must reach it without any allocation.
__attribute__((tls_model("initial-exec"))) thread_local GuardFrame *innermostGuard = nullptr;

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof(kGuardedSignals) / sizeof(kGuardedSignals[0]);
struct sigaction previousActions[kSignalCount];
std::once_flag installOnce;

uint32_t faultCodeOf(int signal) {
    switch (signal) {
    case SIGFPE:
        return EXCEPTION_INT_DIVIDE_BY_ZERO;
    case SIGILL:
        return EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
        return EXCEPTION_ACCESS_VIOLATION;
    }
}

const struct sigaction *previousActionOf(int signal) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kGuardedSignals[i] == signal)
            return &previousActions[i];
    return nullptr;
}

// A fault outside every guard: as if our handler were not there.
void passOn(int signal, siginfo_t *info, void *context) {
    const struct sigaction *previous = previousActionOf(signal);
    if (previous != nullptr && (previous->sa_flags & SA_SIGINFO) != 0 &&
        previous->sa_sigaction != nullptr) {
        previous->sa_sigaction(signal, info, context);
        return;
    }
    if (previous != nullptr && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
        previous->sa_handler(signal);
        return;
    }
    // Default action: restore it; the faulting instruction runs again on
    // return (or the signal is raised again when it was sent) and the
    // process ends the way it would have without us.
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0)
        raise(signal);
}

void onFault(int signal, siginfo_t *info, void *context) {
    GuardFrame *guard = innermostGuard;
    if (guard == nullptr) {
        passOn(signal, info, context);
        return;
    }
    guard->faultCode = faultCodeOf(signal);
    // Leave with the signal mask the thread had when it faulted (the one the
    // kernel would restore on return), so that the guard need not save it on
    // every call.
    if (context != nullptr)
        pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t *>(context)->uc_sigmask, nullptr);
    siglongjmp(guard->resume, 1);
}

void installHandler() {
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(kGuardedSignals[i], &action, &previousActions[i]);
    }
}

// Runs the work; a C++ exception that escapes it counts as a fault.
bool runCatchingExceptions(GuardedWork work, void *context, uint32_t *result) {
    try {
        *result = work(context);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

bool runGuarded(GuardedWork work, void *context, uint32_t *result, uint32_t *faultCode) {
    std::call_once(installOnce, installHandler);
    GuardFrame frame;
    frame.outer = innermostGuard;
    frame.faultCode = 0;
    // Locals written between sigsetjmp and a jump back must be volatile.
    volatile uint32_t value = 0;
    volatile bool completed = false;
    // The signal mask need not be saved: the handler restores the mask of the
    // moment of the fault before it jumps back.
    if (sigsetjmp(frame.resume, 0) == 0) {
        innermostGuard = &frame;
        uint32_t workResult = 0;
        completed = runCatchingExceptions(work, context, &workResult);
        value = workResult;
        if (!completed)
            frame.faultCode = EXCEPTION_CPP_EXCEPTION;
    }
    innermostGuard = frame.outer;
    if (completed) {
        if (result != nullptr)
            *result = value;
        return true;
    }
    if (faultCode != nullptr)
        *faultCode = frame.faultCode;
    return false;
}

} // namespace qelva::os
