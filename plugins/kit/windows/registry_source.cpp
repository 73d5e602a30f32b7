// The registry on Windows: the real one, read with the registry calls.
#include "registry_source.h"

#include <windows.h>

namespace qelva::kit {

namespace {

constexpr DWORD MAX_NAME = 256;
// In bytes; a longer text makes the query fail, so text() gives false rather than a cut value.
constexpr DWORD MAX_TEXT = 1024;

// Owns one key handle for the length of a call; copying is deleted because two owners would close
// the same handle twice.
class OpenKey {
  public:
    explicit OpenKey(const std::string &path) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~OpenKey() {
        if (key_ != nullptr)
            RegCloseKey(key_);
    }
    OpenKey(const OpenKey &) = delete;
    OpenKey &operator=(const OpenKey &) = delete;
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

class WindowsRegistry : public RegistrySource {
  public:
    bool subkeys(const std::string &path, std::vector<std::string> &names) const override {
        OpenKey key(path);
        if (key.get() == nullptr)
            return false;
        names.clear();
        for (DWORD index = 0; index < 4096; ++index) {
            char name[MAX_NAME];
            // Going in, the buffer's size including the NUL; coming out, the name's length without
            // it. It must be set again for each key, or a short name would shrink the room for the
            // next one.
            DWORD length = MAX_NAME;
            if (RegEnumKeyExA(key.get(), index, name, &length, nullptr, nullptr, nullptr,
                              nullptr) != ERROR_SUCCESS)
                break;
            names.emplace_back(name, length);
        }
        return true;
    }

    bool text(const std::string &path, const char *name, std::string &value) const override {
        OpenKey key(path);
        if (key.get() == nullptr)
            return false;
        char data[MAX_TEXT + 1] = {};
        DWORD type = 0;
        // One byte less than the buffer: stored text need not end in a NUL, and when all 1024
        // bytes are filled the terminator still fits at data[1024].
        DWORD size = MAX_TEXT;
        if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE *>(data),
                             &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            return false;
        data[size < MAX_TEXT ? size : MAX_TEXT] = '\0';
        value = data; // ends at the first NUL
        return true;
    }

    bool number(const std::string &path, const char *name, uint32_t &value) const override {
        OpenKey key(path);
        if (key.get() == nullptr)
            return false;
        DWORD data = 0;
        DWORD type = 0;
        DWORD size = sizeof data;
        // A REG_DWORD stored with another length is refused too, and value is written only on
        // success.
        if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE *>(&data),
                             &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof data)
            return false;
        value = data;
        return true;
    }
};

} // namespace

// The object keeps no handle between calls: each lookup opens its key and closes it again.
std::unique_ptr<RegistrySource> openMachineRegistry() {
    return std::make_unique<WindowsRegistry>();
}

} // namespace qelva::kit
