// The scan of the plug-in configuration: one subkey of the Plugins key per
// plug-in library, taken in the registry's enumeration order.
#include "plugins/plugin_table.h"
#include "plugins/plugin_trace.h"

#include <cstring>

namespace qelva {

namespace {

constexpr const char *PLUGINS_KEY = "Software\\Varnel\\QELVA\\Plugins";
constexpr qelva::os::DWORD SUBKEY_NAME_CAPACITY = 256;
constexpr qelva::os::DWORD ENTRY_VALUE_CAPACITY = 256;
constexpr qelva::os::DWORD LOG_NETS_CAPACITY = 32;
constexpr size_t NAME_LIMIT = sizeof(PluginSlot::libraryName) - 1; // 63 characters

static_assert(sizeof(PluginSlot::logNets) == LOG_NETS_CAPACITY, "LogNets fills logNets");
static_assert(sizeof(PluginSlot::entryName) == NAME_LIMIT + 1, "Entry and subkey names alike");

// The reason a value could not be read, for the trace.
const char *readFailure(qelva::os::LONG error) {
    if (error == static_cast<qelva::os::LONG>(qelva::os::ERROR_MORE_DATA))
        return "longer than the space for it";
    if (error == static_cast<qelva::os::LONG>(qelva::os::ERROR_FILE_NOT_FOUND))
        return "missing";
    return "not readable";
}

// Reads "Entry" into text; false unless it is a REG_SZ of at most 63 characters.
bool readEntryName(qelva::os::HKEY subkey, const char *name, char (&text)[ENTRY_VALUE_CAPACITY],
                   size_t *length) {
    qelva::os::DWORD type = 0;
    qelva::os::DWORD size = ENTRY_VALUE_CAPACITY;
    const qelva::os::LONG read = qelva::os::RegQueryValueExA(
        subkey, "Entry", nullptr, &type, reinterpret_cast<qelva::os::BYTE *>(text), &size);
    if (read != qelva::os::ERROR_SUCCESS) {
        QELVA_TRACE("registry: subkey \"%s\" skipped: \"Entry\" is %s (error %ld)", name,
                    readFailure(read), static_cast<long>(read));
        return false;
    }
    if (type != qelva::os::REG_SZ) {
        QELVA_TRACE("registry: subkey \"%s\" skipped: \"Entry\" is of type %u, not REG_SZ (1)",
                    name, static_cast<unsigned>(type));
        return false;
    }
    *length = strnlen(text, size); // ends at the first NUL or at the end of the data
    if (*length > NAME_LIMIT) {
        QELVA_TRACE("registry: subkey \"%s\" skipped: \"Entry\" has %u characters, at most %u",
                    name, static_cast<unsigned>(*length), static_cast<unsigned>(NAME_LIMIT));
        return false;
    }
    return true;
}

// Reads "LogNets" straight into the slot's net set; false unless it is a
// REG_BINARY of at most 32 bytes (missing bytes count as zero).
bool readLogNets(qelva::os::HKEY subkey, const char *name, PluginSlot &slot) {
    std::memset(slot.logNets, 0, sizeof slot.logNets);
    qelva::os::DWORD type = 0;
    qelva::os::DWORD size = LOG_NETS_CAPACITY;
    const qelva::os::LONG read =
        qelva::os::RegQueryValueExA(subkey, "LogNets", nullptr, &type,
                                    reinterpret_cast<qelva::os::BYTE *>(slot.logNets), &size);
    if (read != qelva::os::ERROR_SUCCESS) {
        QELVA_TRACE("registry: subkey \"%s\" skipped: \"LogNets\" is %s (error %ld; at most %u "
                    "bytes)",
                    name, readFailure(read), static_cast<long>(read),
                    static_cast<unsigned>(LOG_NETS_CAPACITY));
        return false;
    }
    if (type != qelva::os::REG_BINARY) {
        QELVA_TRACE(
            "registry: subkey \"%s\" skipped: \"LogNets\" is of type %u, not REG_BINARY (3)", name,
            static_cast<unsigned>(type));
        return false;
    }
    return true;
}

void traceAccepted(const PluginSlot &slot, int32_t index) {
    if (!trace::enabled)
        return;
    char nets[400];
    trace::describeNets(slot.logNets, nets, sizeof nets);
    trace::line("registry: subkey \"%s\" taken as plug-in %d: entry \"%s\", nets %s",
                slot.libraryName, static_cast<int>(index), slot.entryName, nets);
}

// Fills the candidate slot from one subkey; accepted only when both values are valid.
void considerSubkey(qelva::os::HKEY plugins, const char *name, PluginTable &table) {
    PluginSlot &candidate = table.slots[table.count];
    std::memcpy(candidate.libraryName, name, strlen(name) + 1);
    qelva::os::HKEY subkey = nullptr;
    const qelva::os::LONG opened =
        qelva::os::RegOpenKeyExA(plugins, name, 0, qelva::os::KEY_READ, &subkey);
    if (opened != qelva::os::ERROR_SUCCESS) {
        QELVA_TRACE("registry: subkey \"%s\" skipped: it cannot be opened (error %ld)", name,
                    static_cast<long>(opened));
        return;
    }
    char entryText[ENTRY_VALUE_CAPACITY];
    size_t entryLength = 0;
    if (readEntryName(subkey, name, entryText, &entryLength) &&
        readLogNets(subkey, name, candidate)) {
        std::memcpy(candidate.entryName, entryText, entryLength);
        candidate.entryName[entryLength] = '\0';
        ++table.count;
        candidate.module = nullptr;
        candidate.configured = 1;
        traceAccepted(candidate, table.count - 1);
    }
    qelva::os::RegCloseKey(subkey);
}

// The last line of a scan that read every subkey; an enumeration that
// failed otherwise than by running out of subkeys says so with its code.
void traceEndOfSubkeys(qelva::os::DWORD read, int32_t taken, qelva::os::LONG ended) {
    if (ended == static_cast<qelva::os::LONG>(qelva::os::ERROR_NO_MORE_ITEMS))
        QELVA_TRACE("registry: %u subkeys read, %d plug-ins taken", static_cast<unsigned>(read),
                    static_cast<int>(taken));
    else
        QELVA_TRACE("registry: %u subkeys read, %d plug-ins taken; the enumeration failed with "
                    "error %ld",
                    static_cast<unsigned>(read), static_cast<int>(taken), static_cast<long>(ended));
}

// Says where the key was looked for: a missing registry file and a file
// without the key otherwise read the same.
void traceNoPluginsKey(qelva::os::LONG opened) {
    if (!trace::enabled)
        return;
    char source[320];
    qelva::os::describeRegistrySource(source, sizeof source);
    QELVA_TRACE("registry: key HKEY_LOCAL_MACHINE\\%s cannot be opened (error %ld): no "
                "plug-ins; looked for in %s",
                PLUGINS_KEY, static_cast<long>(opened), source);
}

} // namespace

void scanPluginConfiguration() {
    trace::readSwitch();
    qelva::os::HKEY plugins = nullptr;
    const qelva::os::LONG opened = qelva::os::RegOpenKeyExA(
        qelva::os::HKEY_LOCAL_MACHINE, PLUGINS_KEY, 0, qelva::os::KEY_READ, &plugins);
    if (opened != qelva::os::ERROR_SUCCESS) {
        traceNoPluginsKey(opened);
        return;
    }
    PluginTable &table = pluginTable();
    qelva::os::DWORD index = 0;
    for (; table.count < MAX_PLUGINS; ++index) {
        char name[SUBKEY_NAME_CAPACITY];
        qelva::os::DWORD nameLength = SUBKEY_NAME_CAPACITY;
        const qelva::os::LONG enumerated = qelva::os::RegEnumKeyExA(
            plugins, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (enumerated != qelva::os::ERROR_SUCCESS) {
            traceEndOfSubkeys(index, table.count, enumerated);
            break;
        }
        if (nameLength > NAME_LIMIT) {
            QELVA_TRACE("registry: subkey \"%s\" skipped: its name has %u characters, at most %u",
                        name, static_cast<unsigned>(nameLength), static_cast<unsigned>(NAME_LIMIT));
            continue;
        }
        considerSubkey(plugins, name, table);
    }
    if (table.count >= MAX_PLUGINS)
        QELVA_TRACE("registry: %d plug-ins taken, as many as there can be: later subkeys, if any, "
                    "are not read",
                    MAX_PLUGINS);
    qelva::os::RegCloseKey(plugins);
}

} // namespace qelva
