/*
 * Answers the registry calls from a text file parsed into a tree of keys. The tree is loaded when
 * first needed, or set directly from text, and is then shared by reference. Opening a key walks
 * the tree from the local machine root or from another open key and hands out a pointer to a small
 * record as the handle; the enumeration, query and close calls first look that pointer up in the
 * set of open keys. One lock guards the current tree, its description and that set. Results come
 * back as error codes in the return value.
 */
#include "registry.h"

#include "fault_injection.h"
#include "registry_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace qelva::emu {

namespace {

constexpr const char *DEFAULT_REGISTRY_PATH = "/etc/qelva/registry.reg";

// An open key: the registry contents it was opened on and its place in them.
struct OpenKey {
    // Keeps the tree alive that key points into, so the handle goes on working on its old contents
    // after the registry is replaced or forgotten.
    std::shared_ptr<const RegistryFile> contents;
    const RegistryKey *key;
};

using qelva::os::HKEY;

struct EmulatedRegistry {
    std::mutex lock;
    std::shared_ptr<const RegistryFile> contents; // null until first needed
    std::string source;                           // where the contents came from, for the trace
    // Owns the open keys: RegOpenKeyExA adds them and RegCloseKey deletes them.
    std::set<OpenKey *> openKeys;
};

// Never destroyed, like the rest of the emulation's process state.
EmulatedRegistry &registry() {
    static EmulatedRegistry *instance = new EmulatedRegistry;
    return *instance;
}

std::shared_ptr<const RegistryFile> parseReported(std::string_view text, std::string_view source) {
    auto file = std::make_shared<RegistryFile>(parseRegistryFile(text));
    if (file->error.line != 0)
        std::fprintf(stderr, "qelva: registry file %.*s, line %u: %s; ignoring the rest\n",
                     static_cast<int>(source.size()), source.data(), file->error.line,
                     file->error.message.c_str());
    return file;
}

// The file's name and how it was chosen, as the trace says it.
std::string describedPath(const char *path, bool fromEnvironment) {
    std::string source = "the registry file ";
    source += path;
    source += fromEnvironment ? " (named by QELVA_REGISTRY)"
                              : " (the default; QELVA_REGISTRY names another)";
    return source;
}

// Never returns null: a file that cannot be opened gives an empty registry, and source says why.
// An empty QELVA_REGISTRY counts as unset.
std::shared_ptr<const RegistryFile> readRegistryFile(std::string &source) {
    const char *path = std::getenv("QELVA_REGISTRY");
    const bool fromEnvironment = path != nullptr && *path != '\0';
    if (!fromEnvironment)
        path = DEFAULT_REGISTRY_PATH;
    source = describedPath(path, fromEnvironment);
    // Plain stdio: a stream object here would set up the C++ locale at every
    // process start, as the file is read while the library attaches.
    std::FILE *in = std::fopen(path, "rb");
    if (in == nullptr) {
        source += errno == ENOENT ? ", which does not exist" : ", which cannot be read: ";
        if (errno != ENOENT)
            source += std::strerror(errno);
        return std::make_shared<RegistryFile>();
    }
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        text.append(chunk, got);
    std::fclose(in);
    return parseReported(text, path);
}

// Caller holds the registry's lock.
const std::shared_ptr<const RegistryFile> &currentContents(EmulatedRegistry &reg) {
    // Reads the file once and keeps the result. An empty registry from a missing file is kept as
    // well, so a file created later is not noticed until forgetRegistry().
    if (!reg.contents)
        reg.contents = readRegistryFile(reg.source);
    return reg.contents;
}

// The open key behind a handle, or null when the handle is not one.
// Caller holds the registry's lock.
const OpenKey *findOpenKey(EmulatedRegistry &reg, HKEY key) {
    // The handle is only compared as a pointer, not followed, so an arbitrary value is simply not
    // found.
    auto at = reg.openKeys.find(static_cast<OpenKey *>(key));
    return at == reg.openKeys.end() ? nullptr : *at;
}

const RegistryKey *descend(const RegistryKey *key, const char *path) {
    std::string_view rest = path == nullptr ? "" : path;
    while (key != nullptr && !rest.empty()) {
        size_t end = rest.find('\\');
        std::string_view part = rest.substr(0, end);
        if (!part.empty())
            key = key->findSubkey(part);
        rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    }
    return key;
}

} // namespace

void useRegistryText(std::string_view text, std::string_view sourceName) {
    // Parsed before the lock is taken, so other threads wait only for the swap. Keys already open
    // keep the tree they were opened on.
    auto contents = parseReported(text, sourceName);
    EmulatedRegistry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    reg.contents = std::move(contents);
    reg.source = "the registry text ";
    reg.source += sourceName;
}

void forgetRegistry() {
    EmulatedRegistry &reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // The next use reads the file again, even if the contents had been set by useRegistryText(),
    // and that read also replaces the source description.
    reg.contents.reset();
}

} // namespace qelva::emu

namespace qelva::os {

using qelva::emu::EmulatedRegistry;
using qelva::emu::OpenKey;
using qelva::emu::RegistryKey;

void describeRegistrySource(char *text, size_t capacity) {
    EmulatedRegistry &reg = qelva::emu::registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // Loads the registry if need be, as the description is only filled in by the load. Text longer
    // than the buffer is cut off.
    qelva::emu::currentContents(reg);
    std::snprintf(text, capacity, "%s", reg.source.c_str());
}

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD, DWORD, HKEY *result) {
    // The injected code is in the thread's last error, while callers of registry functions expect
    // it as the return value, so it is passed on.
    if (qelva::emu::injectedFailure(qelva::emu::Call::RegOpenKeyExA))
        return static_cast<LONG>(GetLastError());
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    EmulatedRegistry &reg = qelva::emu::registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    std::shared_ptr<const qelva::emu::RegistryFile> contents;
    const RegistryKey *base = nullptr;
    // The one predefined root known here, which always means the current contents. A subkey of an
    // open key is looked up in the contents of that key instead, which may be older.
    if (key == HKEY_LOCAL_MACHINE) {
        contents = qelva::emu::currentContents(reg);
        base = &contents->localMachine;
    } else if (const OpenKey *open = qelva::emu::findOpenKey(reg, key)) {
        contents = open->contents;
        base = open->key;
    } else {
        return ERROR_INVALID_HANDLE;
    }
    const RegistryKey *found = qelva::emu::descend(base, subKey);
    if (found == nullptr)
        return ERROR_FILE_NOT_FOUND;
    // The found key lies inside the contents stored beside it. The record lives until RegCloseKey,
    // so each successful open needs its own close, even for the same path.
    auto *open = new OpenKey{std::move(contents), found};
    reg.openKeys.insert(open);
    *result = open;
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *nameLength, DWORD *, char *className,
                   DWORD *classLength, void *lastWriteTime) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::RegEnumKeyExA))
        return static_cast<LONG>(GetLastError());
    EmulatedRegistry &reg = qelva::emu::registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    const OpenKey *open = qelva::emu::findOpenKey(reg, key);
    if (open == nullptr)
        return ERROR_INVALID_HANDLE;
    if (name == nullptr || nameLength == nullptr)
        return ERROR_INVALID_PARAMETER;
    const auto &subkeys = open->key->subkeys;
    // Callers count the index up from 0 until this code tells them that the subkeys are used up.
    if (index >= subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    // The name "Trace" needs room for 6 characters: a length of 5 is refused and left unchanged,
    // while 6 is accepted and set to 5.
    const std::string &subkeyName = subkeys[index]->name;
    // Lengths are in characters without the NUL; the buffer must hold the NUL too.
    if (subkeyName.size() >= *nameLength)
        return ERROR_MORE_DATA;
    // Even an empty class name needs room for its NUL. This is checked before anything is written,
    // so a refused call leaves the outputs as they were.
    if (className != nullptr && classLength != nullptr && *classLength == 0)
        return ERROR_MORE_DATA;
    std::memcpy(name, subkeyName.c_str(), subkeyName.size() + 1);
    *nameLength = static_cast<DWORD>(subkeyName.size());
    if (className != nullptr && classLength != nullptr) {
        className[0] = '\0'; // the emulation keeps no key classes
        *classLength = 0;
    }
    // The time is a FILETIME of 8 bytes; the emulation reports it as zero.
    if (lastWriteTime != nullptr)
        std::memset(lastWriteTime, 0, 8);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char *valueName, DWORD *, DWORD *type, BYTE *data,
                      DWORD *dataLength) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::RegQueryValueExA))
        return static_cast<LONG>(GetLastError());
    EmulatedRegistry &reg = qelva::emu::registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    const OpenKey *open = qelva::emu::findOpenKey(reg, key);
    if (open == nullptr)
        return ERROR_INVALID_HANDLE;
    if (data != nullptr && dataLength == nullptr)
        return ERROR_INVALID_PARAMETER;
    // A null value name is looked up as the empty name.
    const qelva::emu::RegistryValue *value =
        open->key->findValue(valueName == nullptr ? "" : valueName);
    if (value == nullptr)
        return ERROR_FILE_NOT_FOUND;
    if (type != nullptr)
        *type = value->type;
    DWORD size = static_cast<DWORD>(value->data.size());
    // Without a length pointer the caller only asks whether the value exists and what type it has.
    if (dataLength == nullptr)
        return ERROR_SUCCESS;
    // For a value of 10 bytes and a buffer of 4, the length becomes 10 and the data is left
    // untouched, so the caller can retry with enough room. With null data the size is reported as
    // a success. The type has been written in either case.
    if (data != nullptr && size > *dataLength) {
        *dataLength = size;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr && size > 0)
        std::memcpy(data, value->data.data(), size);
    *dataLength = size;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (qelva::emu::injectedFailure(qelva::emu::Call::RegCloseKey))
        return static_cast<LONG>(GetLastError());
    EmulatedRegistry &reg = qelva::emu::registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // The predefined root is not in the set of open keys; closing it succeeds and changes nothing.
    if (key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    auto at = reg.openKeys.find(static_cast<OpenKey *>(key));
    if (at == reg.openKeys.end())
        return ERROR_INVALID_HANDLE;
    // Deleting the record also drops its share of the contents, which are freed here if they were
    // replaced and this was the last key open on them.
    delete *at;
    reg.openKeys.erase(at);
    return ERROR_SUCCESS;
}

} // namespace qelva::os
