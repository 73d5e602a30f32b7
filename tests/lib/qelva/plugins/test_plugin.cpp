// A plug-in library for the loader's tests, built twice (a and b) so that
// two plug-ins can serve one net. Each entry function plays one kind of
// plug-in; what the library did to them is counted and read back by the test
// through the exported probe functions.
#include "qelva.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace {

struct Counters {
    std::atomic<int> entryCalls{0};
    std::atomic<int> closeCalls{0};
    std::atomic<uint32_t> lastHostTag{0};
    std::atomic<uint32_t> lastNet{0};
    std::atomic<uint32_t> lastArguments[5];
};
Counters counters;

// An access violation that the compiler and its sanitizers take for a plain
// store: the address comes from a volatile word.
void accessViolation() {
    volatile uintptr_t unmapped = 16;
    *reinterpret_cast<volatile uint32_t *>(unmapped) = 1;
}

struct Extension {
    uint32_t magic;
};
Extension validExtension{PLUGIN_MAGIC};
Extension wrongExtension{0x47554C50u}; // the magic's bytes in the wrong order

QelvaResult QELVA_CDECL countedClose(HandleBlock *) {
    ++counters.closeCalls;
    return QELVA_SUCCESS;
}
QelvaResult QELVA_CDECL faultingClose(HandleBlock *) {
    ++counters.closeCalls;
    accessViolation();
    return QELVA_SUCCESS;
}
QelvaResult QELVA_CDECL unusedTake(HandleBlock *, FrameRecord *, int32_t *) {
    return QELVA_SUCCESS;
}
QelvaResult QELVA_CDECL unusedRead(HandleBlock *, FrameRecord *, int32_t *, QelvaOverlapped *) {
    return QELVA_SUCCESS;
}
QelvaResult QELVA_CDECL unusedStatus(HandleBlock *, StatusRecord *) {
    return QELVA_SUCCESS;
}
QelvaResult QELVA_CDECL unusedIoctl(HandleBlock *, uint32_t, void *) {
    return QELVA_SUCCESS;
}

const BackendOps countingOps = {countedClose, nullptr,    unusedTake,   unusedRead,
                                unusedTake,   unusedRead, unusedStatus, unusedIoctl};
const BackendOps faultingCloseOps = {faultingClose, nullptr,    unusedTake,   unusedRead,
                                     unusedTake,    unusedRead, unusedStatus, unusedIoctl};

void record(uint32_t net, uint32_t mode, uint32_t tx, uint32_t rx, uint32_t txTimeout,
            uint32_t rxTimeout, const HandleBlock *block) {
    ++counters.entryCalls;
    counters.lastHostTag = block->hostTag;
    counters.lastNet = net;
    uint32_t values[5] = {mode, tx, rx, txTimeout, rxTimeout};
    for (int i = 0; i < 5; ++i)
        counters.lastArguments[i] = values[i];
}

} // namespace

#define TEST_ENTRY(name)                                                                           \
    extern "C" QelvaResult QELVA_CDECL name(uint32_t net, uint32_t mode, uint32_t tx, uint32_t rx, \
                                            uint32_t txTimeout, uint32_t rxTimeout,                \
                                            HandleBlock *block)

// Takes the handle as the contract asks.
TEST_ENTRY(acceptEntry) {
    record(net, mode, tx, rx, txTimeout, rxTimeout, block);
    block->ops = &countingOps;
    block->pluginExtension = &validExtension;
    return QELVA_SUCCESS;
}

// Refuses with a code of its own.
TEST_ENTRY(refuseEntry) {
    record(net, mode, tx, rx, txTimeout, rxTimeout, block);
    return QELVA_SOCK_HOST_NOT_FOUND;
}

// Refuses with 3, which canOpen reports as 2.
TEST_ENTRY(pathNotFoundEntry) {
    record(net, mode, tx, rx, txTimeout, rxTimeout, block);
    return 3;
}

// Claims the handle but leaves pluginExtension null.
TEST_ENTRY(noExtensionEntry) {
    record(net, mode, tx, rx, txTimeout, rxTimeout, block);
    block->ops = &countingOps;
    return QELVA_SUCCESS;
}

// Claims the handle with an extension whose first word is not the magic.
TEST_ENTRY(wrongMagicEntry) {
    record(net, mode, tx, rx, txTimeout, rxTimeout, block);
    block->ops = &countingOps;
    block->pluginExtension = &wrongExtension;
    return QELVA_SUCCESS;
}

// Claims the handle without an extension, and its close faults.
TEST_ENTRY(faultingCloseEntry) {
    record(net, mode, tx, rx, txTimeout, rxTimeout, block);
    block->ops = &faultingCloseOps;
    return QELVA_SUCCESS;
}

// Raises an access violation.
TEST_ENTRY(faultEntry) {
    record(net, mode, tx, rx, txTimeout, rxTimeout, block);
    accessViolation();
    return QELVA_SUCCESS;
}

// Lets a C++ exception escape.
TEST_ENTRY(throwEntry) {
    record(net, mode, tx, rx, txTimeout, rxTimeout, block);
    throw std::runtime_error("escapes the plug-in");
}

// Probes for the test.
extern "C" int QELVA_CDECL testPluginEntryCalls() {
    return counters.entryCalls;
}
extern "C" int QELVA_CDECL testPluginCloseCalls() {
    return counters.closeCalls;
}
extern "C" uint32_t QELVA_CDECL testPluginLastHostTag() {
    return counters.lastHostTag;
}
extern "C" uint32_t QELVA_CDECL testPluginLastNet() {
    return counters.lastNet;
}
extern "C" uint32_t QELVA_CDECL testPluginLastArgument(int index) {
    return counters.lastArguments[index];
}
extern "C" void QELVA_CDECL testPluginResetCounters() {
    counters.entryCalls = 0;
    counters.closeCalls = 0;
    counters.lastHostTag = 0;
}
