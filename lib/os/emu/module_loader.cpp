// The loader's calls of the library's entry routine: DLL_PROCESS_ATTACH when
// the module is loaded (its static initialisation), DLL_PROCESS_DETACH when it
// is unloaded (static destruction or library unload), DLL_THREAD_DETACH on
// every thread that ends while the module is attached. Like the Windows
// loader lock, one lock serialises the calls. A failed attach is followed by
// one DLL_PROCESS_DETACH and leaves the module unattached: no thread or
// process detach notification follows. A program that carries the module
// inside it may instead attach it when it first needs it (loadModule()), as
// one that loads the DLL then.
#include "emu_control.h"
#include "thread_state.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace qelva::emu {
namespace {

enum LoadState : int { kNotLoaded, kAttached, kAttachFailed, kDetached };

std::atomic<int> loadState{kNotLoaded};
std::atomic<EntryObserver> entryObserver{nullptr};
std::mutex loaderLock;
char moduleIdentity; // its address is the module handle

qelva::os::HMODULE thisModule() {
    return &moduleIdentity;
}

// Under loaderLock.
qelva::os::BOOL callEntryRoutine(qelva::os::DWORD reason) {
    EntryObserver observer = entryObserver.load();
    if (observer != nullptr)
        observer(reason);
    return qelva::os::libraryEntryRoutine(thisModule(), reason, nullptr);
}

void applyPlatformFromEnvironment() {
    const char *value = std::getenv("QELVA_EMU_PLATFORM_ID");
    if (value == nullptr || *value == '\0')
        return;
    char *end = nullptr;
    unsigned long id = std::strtoul(value, &end, 0);
    if (end != nullptr && *end == '\0')
        setPlatformId(static_cast<qelva::os::DWORD>(id));
}

// Under loaderLock, once.
void attachModule() {
    applyPlatformFromEnvironment();
    if (callEntryRoutine(qelva::os::DLL_PROCESS_ATTACH) != qelva::os::FALSE) {
        loadState.store(kAttached);
        return;
    }
    callEntryRoutine(qelva::os::DLL_PROCESS_DETACH);
    loadState.store(kAttachFailed);
}

void detachModule() {
    std::lock_guard<std::mutex> hold(loaderLock);
    if (loadState.load() != kAttached)
        return;
    loadState.store(kDetached);
    callEntryRoutine(qelva::os::DLL_PROCESS_DETACH);
}

struct ModuleLifetime {
    ModuleLifetime() {
        if (attachesOnFirstUse())
            return;
        std::lock_guard<std::mutex> hold(loaderLock);
        attachModule();
    }
    ~ModuleLifetime() { detachModule(); }
    ModuleLifetime(const ModuleLifetime &) = delete;
    ModuleLifetime &operator=(const ModuleLifetime &) = delete;
};

ModuleLifetime moduleLifetime;

} // namespace

__attribute__((weak)) bool attachesOnFirstUse() {
    return false;
}

void loadModule() {
    if (loadState.load() != kNotLoaded)
        return;
    std::lock_guard<std::mutex> hold(loaderLock);
    if (loadState.load() != kNotLoaded)
        return;
    attachModule();
    // exit() detaches before it destroys what the attach made, as it does
    // after an attach at the start.
    if (loadState.load() == kAttached)
        std::atexit(detachModule);
}

bool loadAttachSucceeded() {
    int state = loadState.load();
    return state == kAttached || state == kDetached;
}

void setEntryObserver(EntryObserver observer) {
    entryObserver.store(observer);
}

void notifyThreadDetach() {
    if (loadState.load() != kAttached)
        return;
    std::lock_guard<std::mutex> hold(loaderLock);
    if (loadState.load() == kAttached)
        callEntryRoutine(qelva::os::DLL_THREAD_DETACH);
}

} // namespace qelva::emu
