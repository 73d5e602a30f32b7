// The plug-in's registry values on Windows: the first subkey of the Plugins
// key whose "Entry" is virtualEntry and whose name is not a Linux library
// (".so").
#include "plugin_config.h"

#include "qelva_virtual.h"

#include <cstring>
#include <windows.h>

namespace qelva::virtual_bus {

namespace {

const char PLUGINS_KEY[] = "Software\\Varnel\\QELVA\\Plugins";

// Leaves value untouched on failure, so callers keep their defaults. One byte of the buffer is
// held back for the terminator, as registry strings may be stored without one; a value over 255
// bytes fails.
bool readString(HKEY key, const char *name, std::string &value) {
    char text[256];
    DWORD type = 0, size = sizeof text - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    text[size] = '\0';
    value = text; // up to the first NUL
    return true;
}

bool endsWithSo(const char *name) {
    size_t n = std::strlen(name);
    return n >= 3 && _stricmp(name + n - 3, ".so") == 0;
}

} // namespace

PluginConfig readRegistry();

// The environment overrides the registry's namespace; an unset or empty variable leaves it as it
// was.
PluginConfig readPluginConfig() {
    PluginConfig config = readRegistry();
    char value[256];
    // Returns the length without the NUL if the value fits, else the size needed with it: 300
    // characters give 301, hence 301 question marks below.
    DWORD length = GetEnvironmentVariableA(QELVA_VIRTUAL_NAMESPACE_ENV, value, sizeof value);
    if (length > 0 && length < sizeof value)
        config.nameSpace = value;
    else if (length >= sizeof value)
        config.nameSpace = std::string(length, '?'); // refused as unsafe, not cut short
    return config;
}

PluginConfig readRegistry() {
    PluginConfig config;
    HKEY plugins = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PLUGINS_KEY, 0, KEY_READ, &plugins) != ERROR_SUCCESS)
        return config;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(plugins, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY subkey = nullptr;
        // The name is tested first, so a skipped library is never opened and there is no key to
        // close on this path.
        if (endsWithSo(name) || RegOpenKeyExA(plugins, name, 0, KEY_READ, &subkey) != ERROR_SUCCESS)
            continue;
        std::string entry;
        bool ours = readString(subkey, "Entry", entry) && entry == QELVA_VIRTUAL_ENTRY_NAME;
        if (ours) {
            // Results are ignored on purpose: a missing value keeps the default in config.
            readString(subkey, QELVA_VIRTUAL_VALUE_NAMESPACE, config.nameSpace);
            readString(subkey, QELVA_VIRTUAL_VALUE_GROUP, config.group);
        }
        RegCloseKey(subkey);
        if (ours)
            break;
    }
    RegCloseKey(plugins);
    return config;
}

} // namespace qelva::virtual_bus
