// The scan of the plug-in configuration: one subkey of the Plugins key per
// plug-in library, taken in the registry's enumeration order.
#include "plugins/plugin_table.h"

#include <cstring>

namespace qelva {

namespace {

constexpr const char *PLUGINS_KEY = "Software\\Varnel\\QELVA\\Plugins";
constexpr qos::DWORD SUBKEY_NAME_CAPACITY = 256;
constexpr qos::DWORD ENTRY_VALUE_CAPACITY = 256;
constexpr qos::DWORD LOG_NETS_CAPACITY = 32;
constexpr size_t NAME_LIMIT = sizeof(PluginSlot::libraryName) - 1; // 63 characters

static_assert(sizeof(PluginSlot::logNets) == LOG_NETS_CAPACITY, "LogNets fills logNets");
static_assert(sizeof(PluginSlot::entryName) == NAME_LIMIT + 1, "Entry and subkey names alike");

// Reads "Entry" into text; false unless it is a REG_SZ of at most 63 characters.
bool readEntryName(qos::HKEY subkey, char (&text)[ENTRY_VALUE_CAPACITY], size_t *length) {
    qos::DWORD type = 0;
    qos::DWORD size = ENTRY_VALUE_CAPACITY;
    if (qos::RegQueryValueExA(subkey, "Entry", nullptr, &type, reinterpret_cast<qos::BYTE *>(text),
                              &size) != qos::ERROR_SUCCESS ||
        type != qos::REG_SZ)
        return false;
    *length = strnlen(text, size); // ends at the first NUL or at the end of the data
    return *length <= NAME_LIMIT;
}

// Reads "LogNets" straight into the slot's net set; false unless it is a
// REG_BINARY of at most 32 bytes (missing bytes count as zero).
bool readLogNets(qos::HKEY subkey, PluginSlot &slot) {
    std::memset(slot.logNets, 0, sizeof slot.logNets);
    qos::DWORD type = 0;
    qos::DWORD size = LOG_NETS_CAPACITY;
    return qos::RegQueryValueExA(subkey, "LogNets", nullptr, &type,
                                 reinterpret_cast<qos::BYTE *>(slot.logNets),
                                 &size) == qos::ERROR_SUCCESS &&
           type == qos::REG_BINARY;
}

// Fills the candidate slot from one subkey; accepted only when both values are valid.
void considerSubkey(qos::HKEY plugins, const char *name, PluginTable &table) {
    PluginSlot &candidate = table.slots[table.count];
    std::memcpy(candidate.libraryName, name, strlen(name) + 1);
    qos::HKEY subkey = nullptr;
    if (qos::RegOpenKeyExA(plugins, name, 0, qos::KEY_READ, &subkey) != qos::ERROR_SUCCESS)
        return;
    char entryText[ENTRY_VALUE_CAPACITY];
    size_t entryLength = 0;
    if (readEntryName(subkey, entryText, &entryLength) && readLogNets(subkey, candidate)) {
        std::memcpy(candidate.entryName, entryText, entryLength);
        candidate.entryName[entryLength] = '\0';
        ++table.count;
        candidate.module = nullptr;
        candidate.configured = 1;
    }
    qos::RegCloseKey(subkey);
}

} // namespace

void scanPluginConfiguration() {
    qos::HKEY plugins = nullptr;
    if (qos::RegOpenKeyExA(qos::HKEY_LOCAL_MACHINE, PLUGINS_KEY, 0, qos::KEY_READ, &plugins) !=
        qos::ERROR_SUCCESS)
        return;
    PluginTable &table = pluginTable();
    for (qos::DWORD index = 0; table.count < MAX_PLUGINS; ++index) {
        char name[SUBKEY_NAME_CAPACITY];
        qos::DWORD nameLength = SUBKEY_NAME_CAPACITY;
        if (qos::RegEnumKeyExA(plugins, index, name, &nameLength, nullptr, nullptr, nullptr,
                               nullptr) != qos::ERROR_SUCCESS)
            break;
        if (nameLength > NAME_LIMIT)
            continue;
        considerSubkey(plugins, name, table);
    }
    qos::RegCloseKey(plugins);
}

} // namespace qelva
