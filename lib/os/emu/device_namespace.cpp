// The device namespace: paths that drivers answer, and CreateFileA on them.
// Names compare without regard to case, as in the Windows object manager.
#include "device_file.h"
#include "fault_injection.h"

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>

namespace qelva::emu {
namespace {

// Drivers sit under their paths in one locked, process-wide map. CreateFileA looks the path up,
// asks the driver to admit the opening, and then wraps driver and instance number in a DeviceFile
// whose handle it returns. The lookup holds the lock only while it copies the shared pointer, so
// the driver's own code runs without it during an open, and the copy keeps the driver alive if the
// path is unregistered meanwhile.
struct CaseBlindLess {
    bool operator()(const std::string &a, const std::string &b) const {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            int ca = std::tolower(static_cast<unsigned char>(a[i]));
            int cb = std::tolower(static_cast<unsigned char>(b[i]));
            if (ca != cb)
                return ca < cb;
        }
        // One string is a prefix of the other here, so the shorter sorts first: "CAN1" before
        // "CAN10". Strings that differ only in case have equal lengths and count as one key.
        return a.size() < b.size();
    }
};

struct Namespace {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<DeviceDriver>, CaseBlindLess> devices;
};

Namespace &deviceNamespace() {
    static Namespace *names = new Namespace; // lives past static destruction
    return *names;
}

std::atomic<uint64_t> nextInstance{1};

std::shared_ptr<DeviceDriver> driverAt(const char *path) {
    Namespace &names = deviceNamespace();
    std::lock_guard<std::mutex> hold(names.lock);
    auto found = names.devices.find(path);
    return found == names.devices.end() ? nullptr : found->second;
}

} // namespace

bool registerDevice(const char *path, std::shared_ptr<DeviceDriver> driver) {
    if (path == nullptr || !driver)
        return false;
    Namespace &names = deviceNamespace();
    std::lock_guard<std::mutex> hold(names.lock);
    // emplace leaves an existing entry alone: with "CAN0" taken, registering "can0" returns false
    // and the first driver stays.
    return names.devices.emplace(path, std::move(driver)).second;
}

bool unregisterDevice(const char *path) {
    Namespace &names = deviceNamespace();
    std::lock_guard<std::mutex> hold(names.lock);
    return path != nullptr && names.devices.erase(path) == 1;
}

} // namespace qelva::emu

namespace qelva::os {

HANDLE CreateFileA(const char *path, DWORD access, DWORD, void *, DWORD disposition, DWORD flags,
                   HANDLE) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::CreateFileA))
        return INVALID_HANDLE_VALUE;
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<qelva::emu::DeviceDriver> driver = qelva::emu::driverAt(path);
    if (!driver) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != OPEN_EXISTING) {
        SetLastError(ERROR_ACCESS_DENIED); // device objects cannot be created or truncated
        return INVALID_HANDLE_VALUE;
    }
    uint64_t instance = qelva::emu::nextInstance.fetch_add(1);
    // The driver gets the caller's own path pointer, so it must copy the text if it needs it after
    // open returns. A refusal ends here without cleanup, because nothing was admitted.
    DWORD refusal = driver->open({instance, path, access, flags});
    if (refusal != ERROR_SUCCESS) {
        SetLastError(refusal);
        return INVALID_HANDLE_VALUE;
    }
    std::unique_ptr<qelva::emu::DeviceFile> file(
        new (std::nothrow) qelva::emu::DeviceFile(driver, instance, flags));
    if (!file)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    HANDLE handle = file ? qelva::emu::insertObject(std::move(file)) : nullptr;
    if (handle == nullptr) {
        // The driver's cleanup may change the thread's last error, so the reason is saved before
        // it and put back after.
        DWORD reason = GetLastError();
        driver->cleanup(instance); // undo the opening the driver admitted
        SetLastError(reason);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace qelva::os
