#include "dynamic_library.h"

#include "fault_injection.h"
#include "host/host_loader.h"
#include "os.h"

#include <map>
#include <mutex>

namespace qelva::emu {
namespace {

// Every module handle LoadLibraryA gave out, with its count of references,
// so that GetProcAddress and FreeLibrary refuse what is not a live module
// instead of handing it to the host loader.
struct LoadedModules {
    std::mutex lock;
    std::map<void *, long> references;
};

// Never destroyed: the process-detach call at exit frees libraries after
// static destruction has begun.
LoadedModules &loadedModules() {
    static LoadedModules *instance = new LoadedModules;
    return *instance;
}

bool isLoaded(void *module) {
    LoadedModules &modules = loadedModules();
    std::lock_guard<std::mutex> hold(modules.lock);
    return modules.references.count(module) != 0;
}

} // namespace

long liveLibraryReferences() {
    LoadedModules &modules = loadedModules();
    std::lock_guard<std::mutex> hold(modules.lock);
    long total = 0;
    for (const auto &entry : modules.references)
        total += entry.second;
    return total;
}

} // namespace qelva::emu

namespace qelva::os {

HMODULE LoadLibraryA(const char *fileName) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::LoadLibraryA))
        return nullptr;
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void *module = host::loadLibrary(fileName);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    qelva::emu::LoadedModules &modules = qelva::emu::loadedModules();
    std::lock_guard<std::mutex> hold(modules.lock);
    ++modules.references[module];
    return module;
}

FARPROC GetProcAddress(HMODULE module, const char *procName) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::GetProcAddress))
        return nullptr;
    if (!qelva::emu::isLoaded(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void *address = procName == nullptr ? nullptr : host::findSymbol(module, procName);
    if (address == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::FreeLibrary))
        return FALSE;
    {
        qelva::emu::LoadedModules &modules = qelva::emu::loadedModules();
        std::lock_guard<std::mutex> hold(modules.lock);
        auto at = modules.references.find(module);
        if (at == modules.references.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--at->second == 0)
            modules.references.erase(at);
    }
    // Outside the lock: the library's own teardown may load or free others.
    return host::freeLibrary(module) ? TRUE : FALSE;
}

} // namespace qelva::os
