/*
 * Binds the tests to qelva.dll at run time and gives them a second way to the same net, through
 * its device object. Tests set a rule through NetControl, whose public methods all go through
 * send(), then make the library call the rule should affect. The control handle and its event
 * belong to the NetControl object, while the resolved functions are shared by the whole program.
 */
#include "sim_device_client.h"

#include <cstdio>

namespace qelva::test {

static_assert(sizeof(QelvasimControl) == QELVASIM_CONTROL_SIZE, "the control record's size");

bool Library::load() {
    module = LoadLibraryA("qelva.dll");
    if (!module)
        return false;
    bool complete = true;
// A missing name clears complete but the rest are still resolved, so after a partial failure only
// the missing pointers are null.
#define SIMTEST_RESOLVE(name)                                                                      \
    name =                                                                                         \
        reinterpret_cast<decltype(name)>(reinterpret_cast<void *>(GetProcAddress(module, #name))); \
    complete = complete && name != nullptr;
    SIMTEST_FUNCTIONS(SIMTEST_RESOLVE)
#undef SIMTEST_RESOLVE
    return complete;
}

const Library &qelva() {
    static Library library;
    // The static runs load() once, even with several threads calling. Its result is dropped, so
    // callers must test a pointer before using it.
    static const bool loaded = library.load();
    (void)loaded;
    return library;
}

NetControl::NetControl(uint32_t net) {
    // Net 0xE2 gives \\.\CANE2\E2, 12 characters and the terminator.
    char path[16];
    std::snprintf(path, sizeof path, "\\\\.\\CAN%X\\%X", unsigned(net), unsigned(net));
    device_ = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    reset();
}

NetControl::~NetControl() {
    if (opened()) {
        // Completes whatever still waits before the rules and the handle go.
        release(statusCancelled);
        reset();
        CloseHandle(device_);
    }
    if (event_)
        CloseHandle(event_);
}

bool NetControl::send(uint32_t action, uint32_t code, uint32_t status, uint32_t length,
                      uint32_t count) {
    if (!opened())
        return false;
    QelvasimControl control{action, code, status, length, count};
    OVERLAPPED record{};
    record.hEvent = event_;
    DWORD bytes = 0;
    BOOL done = DeviceIoControl(device_, QELVASIM_CONTROL_CODE, &control, sizeof control, nullptr,
                                0, &bytes, &record);
    // The control record and the OVERLAPPED are on this stack frame, so a pending request must be
    // waited out before returning.
    if (!done && GetLastError() == ERROR_IO_PENDING)
        done = GetOverlappedResult(device_, &record, &bytes, TRUE);
    return done != FALSE;
}

bool NetControl::fail(uint32_t code, uint32_t status, uint32_t count) {
    return send(QELVASIM_COMPLETE, code, status, 0, count);
}
bool NetControl::leavePending(uint32_t code, uint32_t count) {
    return send(QELVASIM_LEAVE_PENDING, code, 0, 0, count);
}
bool NetControl::replyLength(uint32_t code, uint32_t length, uint32_t count) {
    return send(QELVASIM_REPLY_LENGTH, code, 0, length, count);
}
bool NetControl::release(uint32_t status, uint32_t length) {
    return send(QELVASIM_RELEASE, 0, status, length, 0);
}
bool NetControl::driverVersion(uint32_t version) {
    return send(QELVASIM_DRIVER_VERSION, 0, version, 0, 0);
}
bool NetControl::reset() {
    return send(QELVASIM_RESET_NET, 0, 0, 0, 0);
}

QelvaHandle openNet(uint32_t net, uint32_t mode, uint32_t rxQueueSize) {
    QelvaHandle handle = nullptr;
    if (qelva().canOpen(net, mode, 64, rxQueueSize, 100, 2000, &handle) != QELVA_SUCCESS)
        return nullptr;
    return handle;
}

} // namespace qelva::test
