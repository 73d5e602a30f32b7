// Test fixtures for the plug-in configuration: registry file texts with a
// Plugins key, and a way to scan them as the load-time attach would.
#pragma once

#include "emu/registry.h"
#include "plugins/plugin_loader.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qelva::test {

constexpr const char *PLUGINS_PATH = "HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins";

// "LogNets" bytes with the given nets set, at least minimumBytes long.
inline std::vector<uint8_t> netBytes(std::initializer_list<unsigned> nets,
                                     size_t minimumBytes = 32) {
    std::vector<uint8_t> bytes(minimumBytes, 0);
    for (unsigned net : nets) {
        if (bytes.size() <= net / 8)
            bytes.resize(net / 8 + 1, 0);
        bytes[net / 8] |= static_cast<uint8_t>(1u << (net % 8));
    }
    return bytes;
}

inline std::string hexList(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += ',';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// One plug-in subkey: its name (the library file) and its two values, each
// written as a line of the registry file ("Entry"="..." and "LogNets"=hex:...).
struct PluginKey {
    std::string library;
    std::string entryLine;
    std::string logNetsLine;
};

inline PluginKey plugin(const std::string &library, const std::string &entry,
                        const std::vector<uint8_t> &logNets) {
    return PluginKey{library, "\"Entry\"=\"" + entry + "\"", "\"LogNets\"=hex:" + hexList(logNets)};
}

inline std::string registryText(const std::vector<PluginKey> &keys) {
    std::string text = "Windows Registry Editor Version 5.00\n\n[";
    text += PLUGINS_PATH;
    text += "]\n";
    for (const PluginKey &key : keys) {
        text += "\n[" + std::string(PLUGINS_PATH) + "\\" + key.library + "]\n";
        if (!key.entryLine.empty())
            text += key.entryLine + "\n";
        if (!key.logNetsLine.empty())
            text += key.logNetsLine + "\n";
    }
    return text;
}

// Frees what the table loaded, empties it, and scans the given registry.
inline void scanRegistry(const std::string &text) {
    qelva::resetPluginTable();
    qelva::emu::useRegistryText(text, "test registry");
    qelva::scanPluginConfiguration();
}

inline void scanPlugins(const std::vector<PluginKey> &keys) {
    scanRegistry(registryText(keys));
}

} // namespace qelva::test
