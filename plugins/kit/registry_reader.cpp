/*
 * Answers registry lookups from a registry file parsed once into memory. The bytes pass through
 * fromText into a parsed file that the tree holds by shared pointer to const, so copies of a tree
 * share it. Lookups walk from the local-machine key down the path; text and number then check the
 * value's type before copying it out. When a lookup gives false, the caller's output is unchanged.
 */
#include "registry_reader.h"

#include "registry_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qelva::kit {

namespace {

const qelva::emu::RegistryKey *findKey(const qelva::emu::RegistryFile &file,
                                       std::string_view path) {
    // Takes one path part per turn: for "Software\Varnel" it finds Software, then Varnel below it.
    // An empty path gives the local-machine key itself, and a part that is not found ends the walk
    // with null.
    const qelva::emu::RegistryKey *key = &file.localMachine;
    while (key != nullptr && !path.empty()) {
        size_t end = path.find('\\');
        key = key->findSubkey(path.substr(0, end));
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    }
    return key;
}

const qelva::emu::RegistryValue *findValue(const qelva::emu::RegistryFile &file,
                                           const std::string &path, const char *name) {
    const qelva::emu::RegistryKey *key = findKey(file, path);
    return key == nullptr ? nullptr : key->findValue(name);
}

constexpr std::string_view NOT_A_REGISTRY_FILE = "not a registry file";

} // namespace

// Lookups dereference file_ without a check, so an empty tree still needs a file object.
RegistryTree::RegistryTree() : file_(std::make_shared<qelva::emu::RegistryFile>()) {}

RegistryTree RegistryTree::fromText(std::string_view text) {
    RegistryTree tree;
    auto file = std::make_shared<qelva::emu::RegistryFile>(qelva::emu::parseRegistryFile(text));
    // Only the wording of the parser's message tells a wrong header from a later error, so the
    // constant must match how that message begins. Any other message, or none, counts as a
    // registry file.
    tree.isRegistryFile_ =
        file->error.message.compare(0, NOT_A_REGISTRY_FILE.size(), NOT_A_REGISTRY_FILE) != 0;
    tree.file_ = std::move(file);
    return tree;
}

RegistryTree RegistryTree::fromProcessFile() {
    std::string bytes = readRegistryBytes(registryFilePath());
    if (bytes.empty() || bytes.size() > MAX_REGISTRY_FILE)
        return RegistryTree();
    return fromText(bytes);
}

bool RegistryTree::subkeys(const std::string &path, std::vector<std::string> &names) const {
    const qelva::emu::RegistryKey *key = findKey(*file_, path);
    if (key == nullptr)
        return false;
    names.clear();
    for (const auto &subkey : key->subkeys)
        names.push_back(subkey->name);
    return true;
}

bool RegistryTree::values(const std::string &path, std::vector<Value> &found) const {
    const qelva::emu::RegistryKey *key = findKey(*file_, path);
    if (key == nullptr)
        return false;
    found.clear();
    for (const qelva::emu::RegistryValue &value : key->values) {
        Value view;
        view.name = value.name;
        // Text is tried first; isNumber becomes true only when that fails and the number lookup
        // succeeds.
        if (text(path, value.name.c_str(), view.text) ||
            (view.isNumber = number(path, value.name.c_str(), view.number)))
            found.push_back(std::move(view));
    }
    return true;
}

bool RegistryTree::text(const std::string &path, const char *name, std::string &value) const {
    const qelva::emu::RegistryValue *found = findValue(*file_, path, name);
    if (found == nullptr ||
        (found->type != qelva::os::REG_SZ && found->type != qelva::os::REG_EXPAND_SZ))
        return false;
    auto end = std::find(found->data.begin(), found->data.end(), 0);
    value.assign(found->data.begin(), end);
    return true;
}

bool RegistryTree::number(const std::string &path, const char *name, uint32_t &value) const {
    const qelva::emu::RegistryValue *found = findValue(*file_, path, name);
    if (found == nullptr || found->type != qelva::os::REG_DWORD || found->data.size() != 4)
        return false;
    // Little-endian: the bytes 2C 01 00 00 give 0x2C + 0x01 * 256 = 300.
    value = 0;
    for (size_t index = 0; index < 4; ++index)
        value |= static_cast<uint32_t>(found->data[index]) << (8 * index);
    return true;
}

std::string registryFilePath() {
    const char *path = std::getenv(REGISTRY_FILE_ENV);
    return path != nullptr && path[0] != '\0' ? path : DEFAULT_REGISTRY_FILE;
}

std::string readRegistryBytes(const std::string &path) {
    std::string bytes;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return bytes;
    char chunk[4096];
    size_t got = 0;
    // The size is tested before each chunk, so a file of exactly the limit gets one more read,
    // which either meets the end or takes the size over the limit.
    while (bytes.size() <= MAX_REGISTRY_FILE &&
           (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    std::fclose(file);
    return bytes;
}

} // namespace qelva::kit
