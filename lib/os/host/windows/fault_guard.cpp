// The fault guard on Windows, for both layers. The compiler has no frame-based
// exception syntax, so the guard is built from two pieces:
// - one vectored exception handler, installed on first use, for faults (access
//   violations and the other error-severity codes): each thread keeps its
//   innermost guard record in a thread-local slot; a fault raised while a
//   record is active is recorded in it, and the faulting thread is resumed at
//   a small routine, on the thread's own stack just below the guard, that
//   jumps back into runGuarded;
// - an exception handler of our own around the work, for every other
//   exception (software exceptions raised with RaiseException, guard-page and
//   other warning codes): it sees only what the guarded work did not handle
//   itself, unwinds the work's frames and returns to runGuarded. On x86 it is
//   a registration on the thread's frame chain (fs:[0]); on x86-64, whose
//   exceptions are dispatched from unwind tables, it is the handler of a
//   small frame in assembly that calls the work.
// Exceptions outside any guard are passed on untouched to the application's
// own handlers.
#include "os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <malloc.h>

#include <csetjmp>
#include <cstdint>

namespace {

// What differs between the processors: how the jump back is saved and taken,
// the stack pointer, and how a faulting thread's context is pointed at a call
// of resumeAfterFault(record).
#if defined(__i386__)
using ResumePoint = jmp_buf;
#define QELVA_SAVE_RESUME_POINT(point) setjmp(point)
#define QELVA_JUMP_TO_RESUME_POINT(point) longjmp(point, 1)
#elif defined(__x86_64__)
// The CRT's setjmp on x86-64 unwinds the frames on the jump back, which the
// redirected call (no return address) has none of; the compiler's own pair
// restores only the stack and frame pointers, and the function that saved
// the point treats every other register as lost.
using ResumePoint = void *[5];
#define QELVA_SAVE_RESUME_POINT(point) __builtin_setjmp(point)
#define QELVA_JUMP_TO_RESUME_POINT(point) __builtin_longjmp(point, 1)
#else
#error "the fault guard resumes threads through an x86 or x86-64 CONTEXT"
#endif

// One active guard, in the frame of its runGuarded call. The fields written by
// the exception handler are volatile: they change behind the compiler's back
// and are read again after the jump back.
struct GuardRecord {
    ResumePoint resumePoint;
    GuardRecord *outer;
    uintptr_t stackBelowGuard; // everything under this address belongs to the work
    uint16_t fpuControlWord;
    uint32_t sseControl;
    volatile bool resuming;
    volatile DWORD faultCode;
};

#if defined(__i386__)
inline uintptr_t currentStackPointer() {
    uintptr_t stackPointer;
    __asm__ volatile("movl %%esp, %0" : "=r"(stackPointer));
    return stackPointer;
}
inline void saveFloatingPointControl(GuardRecord &record) {
    __asm__ volatile("fnstcw %0" : "=m"(record.fpuControlWord));
}
// The work may have left values on the x87 register stack.
inline void restoreFloatingPointControl(const GuardRecord &record) {
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(record.fpuControlWord));
}
#else
inline uintptr_t currentStackPointer() {
    uintptr_t stackPointer;
    __asm__ volatile("movq %%rsp, %0" : "=r"(stackPointer));
    return stackPointer;
}
inline void saveFloatingPointControl(GuardRecord &record) {
    __asm__ volatile("fnstcw %0\n\tstmxcsr %1"
                     : "=m"(record.fpuControlWord), "=m"(record.sseControl));
}
// The work may have left values on the x87 register stack, or changed the
// SSE rounding and exception masks.
inline void restoreFloatingPointControl(const GuardRecord &record) {
    __asm__ volatile("fninit\n\tfldcw %0\n\tldmxcsr %1"
                     :
                     : "m"(record.fpuControlWord), "m"(record.sseControl));
}
#endif

DWORD guardSlot = TLS_OUT_OF_INDEXES;

// Reads the innermost guard without disturbing the thread's last-error value,
// which TlsGetValue clears.
GuardRecord *innermostGuard() {
    const DWORD savedError = GetLastError();
    auto *record = static_cast<GuardRecord *>(TlsGetValue(guardSlot));
    SetLastError(savedError);
    return record;
}

// Faults are the system's error-severity status codes (access violations,
// illegal or privileged instructions, divisions by zero, stack overflow, ...)
// and misaligned accesses: caught first-chance. Every other exception is left
// to the handlers inside the guarded work (a plug-in's own C++ exceptions,
// debugger output) and caught by the guard's frame registration only when
// none of them handled it.
constexpr bool isFault(DWORD code) {
    return (code & 0xE0000000u) == 0xC0000000u || code == EXCEPTION_DATATYPE_MISALIGNMENT;
}

// Runs on the faulting thread's stack once the exception dispatch is over.
[[noreturn]] void __cdecl resumeAfterFault(GuardRecord *record) {
    restoreFloatingPointControl(*record);
    QELVA_JUMP_TO_RESUME_POINT(record->resumePoint);
}

constexpr DWORD directionFlag = 0x400;
constexpr uintptr_t resumeMargin = 64;

#if defined(__i386__)
// Points the thread at resumeAfterFault(record), called as from an ordinary
// call site: the argument on a 16-byte boundary, a null return address below.
void redirectToResume(CONTEXT *context, GuardRecord *record) {
    const uintptr_t argument = (record->stackBelowGuard - resumeMargin) & ~uintptr_t{15};
    *reinterpret_cast<GuardRecord **>(argument) = record;
    const uintptr_t returnAddress = argument - sizeof(uint32_t);
    *reinterpret_cast<uint32_t *>(returnAddress) = 0;
    context->Esp = static_cast<DWORD>(returnAddress);
    context->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&resumeAfterFault));
    context->EFlags &= ~directionFlag;
}
#else
// The same on x86-64: the argument in RCX, the 32 bytes of home space for
// the callee's arguments on a 16-byte boundary, a null return address below.
void redirectToResume(CONTEXT *context, GuardRecord *record) {
    const uintptr_t homeSpace = (record->stackBelowGuard - resumeMargin) & ~uintptr_t{15};
    const uintptr_t returnAddress = homeSpace - sizeof(uint64_t);
    *reinterpret_cast<uint64_t *>(returnAddress) = 0;
    context->Rsp = returnAddress;
    context->Rcx = reinterpret_cast<uintptr_t>(record);
    context->Rip = reinterpret_cast<uintptr_t>(&resumeAfterFault);
    context->EFlags &= ~directionFlag;
}
#endif

LONG CALLBACK catchGuardedFault(EXCEPTION_POINTERS *exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (!isFault(code))
        return EXCEPTION_CONTINUE_SEARCH;
    GuardRecord *record = innermostGuard();
    if (!record || record->resuming)
        return EXCEPTION_CONTINUE_SEARCH;
    record->resuming = true;
    record->faultCode = code;
    redirectToResume(exception->ContextRecord, record);
    return EXCEPTION_CONTINUE_EXECUTION;
}

constexpr DWORD unwindingFlags = EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND;

#if defined(__i386__)
// An exception registration on the thread's frame chain (fs:[0]): the
// system's two words, then the guard it belongs to.
struct FrameRegistration {
    FrameRegistration *next;
    void *handler;
    GuardRecord *guard;
};

FrameRegistration *frameChain() {
    FrameRegistration *head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void setFrameChain(FrameRegistration *head) {
    __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// Reached by an exception that the guarded work did not handle: the work's
// frames are unwound (their own termination handlers run) and the thread
// jumps back into runGuarded with the exception's code.
extern "C" EXCEPTION_DISPOSITION __cdecl catchUnhandledInGuard(EXCEPTION_RECORD *exception,
                                                               void *establisherFrame, CONTEXT *,
                                                               void *) {
    if (exception->ExceptionFlags & unwindingFlags)
        return ExceptionContinueSearch;
    auto *registration = static_cast<FrameRegistration *>(establisherFrame);
    GuardRecord *record = registration->guard;
    if (record->resuming)
        return ExceptionContinueSearch;
    record->resuming = true;
    record->faultCode = exception->ExceptionCode;
    RtlUnwind(establisherFrame, nullptr, exception, nullptr);
    resumeAfterFault(record);
}
#else
using FrameCall = void (*)(void *argument);
extern "C" {
// Calls call(argument) in a frame of its own whose exception handler is
// qelvaCatchUnhandledInGuard; returns 1 when the call returned, 0 when an
// exception that nothing inside it handled ended it.
uint32_t qelvaCallInGuardFrame(FrameCall call, void *argument);
// Where the unwind of qelvaCatchUnhandledInGuard resumes: the frame's exit
// with the result 0.
extern char qelvaGuardFrameUnwound[];
EXCEPTION_DISPOSITION qelvaCatchUnhandledInGuard(EXCEPTION_RECORD *exception,
                                                 void *establisherFrame, CONTEXT *context,
                                                 DISPATCHER_CONTEXT *dispatcher);
}

// The frame: 40 bytes (home space and alignment), no saved registers, so
// that the unwind leaves it by its ordinary epilogue.
__asm__(".text\n"
        ".globl qelvaCallInGuardFrame\n"
        ".def qelvaCallInGuardFrame; .scl 2; .type 32; .endef\n"
        ".seh_proc qelvaCallInGuardFrame\n"
        "qelvaCallInGuardFrame:\n"
        "  .seh_handler qelvaCatchUnhandledInGuard, @except\n"
        "  subq $40, %rsp\n"
        "  .seh_stackalloc 40\n"
        "  .seh_endprologue\n"
        "  movq %rcx, %rax\n"
        "  movq %rdx, %rcx\n"
        "  callq *%rax\n"
        "  movl $1, %eax\n"
        "  jmp 1f\n"
        ".globl qelvaGuardFrameUnwound\n"
        "qelvaGuardFrameUnwound:\n"
        "  xorl %eax, %eax\n"
        "1:\n"
        "  addq $40, %rsp\n"
        "  retq\n"
        ".seh_endproc\n");

// Reached by an exception that the guarded work did not handle: the code is
// recorded, the work's frames are unwound (their own termination handlers
// run) and qelvaCallInGuardFrame returns 0.
extern "C" EXCEPTION_DISPOSITION qelvaCatchUnhandledInGuard(EXCEPTION_RECORD *exception,
                                                            void *establisherFrame,
                                                            CONTEXT *context,
                                                            DISPATCHER_CONTEXT *dispatcher) {
    if (exception->ExceptionFlags & unwindingFlags)
        return ExceptionContinueSearch;
    GuardRecord *record = innermostGuard();
    if (!record || record->resuming)
        return ExceptionContinueSearch;
    record->resuming = true;
    record->faultCode = exception->ExceptionCode;
    RtlUnwindEx(establisherFrame, qelvaGuardFrameUnwound, exception, nullptr, context,
                dispatcher->HistoryTable);
    return ExceptionContinueSearch; // not reached: the unwind does not return
}

// The work and its outcome, for the call in the guard's frame.
struct FrameWork {
    qelva::os::GuardedWork work;
    void *context;
    uint32_t *result;
    bool finished;
};
#endif

// The handler and its slot, installed on first use, removed when the module
// is unloaded so that no handler is left pointing into freed code.
class Installation {
  public:
    Installation() {
        guardSlot = TlsAlloc();
        if (guardSlot != TLS_OUT_OF_INDEXES)
            handler = AddVectoredExceptionHandler(1, catchGuardedFault);
    }
    ~Installation() {
        if (handler)
            RemoveVectoredExceptionHandler(handler);
        if (guardSlot != TLS_OUT_OF_INDEXES)
            TlsFree(guardSlot);
    }
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    bool ready() const { return handler != nullptr; }

  private:
    void *handler = nullptr;
};

bool installed() {
    const DWORD savedError = GetLastError();
    static Installation installation;
    SetLastError(savedError);
    return installation.ready();
}

// The work itself; a C++ exception escaping it counts as a fault.
bool finishWork(qelva::os::GuardedWork work, void *context, uint32_t *result) {
    try {
        *result = work(context);
        return true;
    } catch (...) {
        return false;
    }
}

void recoverStackGuardPage(DWORD faultCode) {
    if (faultCode == EXCEPTION_STACK_OVERFLOW)
        _resetstkoflw();
}

// The outcome of work that returned or threw: a C++ exception escaping it
// counts as a fault of its own code.
bool workOutcome(bool finished, uint32_t *faultCode) {
    if (finished)
        return true;
    *faultCode = qelva::os::EXCEPTION_CPP_EXCEPTION;
    return false;
}

#if defined(__x86_64__)
void finishFrameWork(void *argument) {
    auto &frameWork = *static_cast<FrameWork *>(argument);
    frameWork.finished = finishWork(frameWork.work, frameWork.context, frameWork.result);
}
#endif

} // namespace

namespace qelva::os {

bool runGuarded(GuardedWork work, void *context, uint32_t *result, uint32_t *faultCode) {
    if (!installed()) {
        // Without a slot there is no guard: only C++ exceptions are caught.
        return workOutcome(finishWork(work, context, result), faultCode);
    }
    GuardRecord record;
    record.outer = innermostGuard();
    record.resuming = false;
    record.faultCode = 0;
    saveFloatingPointControl(record);
    record.stackBelowGuard = currentStackPointer();
    ::TlsSetValue(guardSlot, &record);
#if defined(__i386__)
    // Registered before the jump buffer is filled, so that a jump back
    // unwinds the frame chain down to this registration and no further.
    FrameRegistration registration{frameChain(), reinterpret_cast<void *>(&catchUnhandledInGuard),
                                   &record};
    setFrameChain(&registration);

    if (QELVA_SAVE_RESUME_POINT(record.resumePoint) == 0) {
        const bool finished = finishWork(work, context, result);
        setFrameChain(registration.next);
        ::TlsSetValue(guardSlot, record.outer);
        return workOutcome(finished, faultCode);
    }
    setFrameChain(registration.next);
#else
    if (QELVA_SAVE_RESUME_POINT(record.resumePoint) == 0) {
        FrameWork frameWork{work, context, result, false};
        if (qelvaCallInGuardFrame(finishFrameWork, &frameWork) != 0) {
            ::TlsSetValue(guardSlot, record.outer);
            return workOutcome(frameWork.finished, faultCode);
        }
        // An exception the work did not handle ended it: as after a fault.
    }
#endif
    ::TlsSetValue(guardSlot, record.outer);
    recoverStackGuardPage(record.faultCode);
    *faultCode = record.faultCode;
    return false;
}

} // namespace qelva::os
