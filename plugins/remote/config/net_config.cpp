/*
 * Finds one remote net's settings by walking the plug-in keys of a registry source, then checks
 * them. readNetConfig picks the key and returns whatever readNetKey makes of it, so a matching key
 * with bad values ends the search.
 */
#include "net_config.h"

#include "message.h"

#include <algorithm>
#include <cctype>

namespace qelva::remote::config {

namespace {

uint32_t clampTimeout(uint32_t value) {
    // A stored 0 becomes 10 and 700000 becomes 600000: an odd timeout is corrected, whereas a bad
    // port is refused.
    return std::min(std::max(value, MIN_TIMEOUT_MS), MAX_TIMEOUT_MS);
}

bool plainBusName(const std::string &name) {
    if (name.empty() || name.size() > qelva::socketcand::MAX_BUS_NAME)
        return false;
    // Spaces and angle brackets delimit the messages that carry the name. Bytes from 0x80 up fail
    // whether char is signed or not.
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c > ' ' && c < 0x7F && c != '<' && c != '>'; });
}

ConfigResult readNetKey(const RegistrySource &registry, const std::string &path,
                        NetConfig &config) {
    config = NetConfig{};
    if (!registry.text(path, "Host", config.host) || config.host.empty())
        return ConfigResult::NotConfigured;
    if (config.host.size() > MAX_HOST_LENGTH)
        return ConfigResult::Invalid;
    uint32_t number = 0;
    if (registry.number(path, "Port", number)) {
        if (number == 0 || number > 0xFFFF)
            return ConfigResult::Invalid;
        config.port = static_cast<uint16_t>(number);
    }
    // A Bus that is present but empty is Invalid, not replaced by the default.
    if (registry.text(path, "Bus", config.bus) && !plainBusName(config.bus))
        return ConfigResult::Invalid;
    if (registry.number(path, "SocketTimeout", number))
        config.socketTimeoutMs = clampTimeout(number);
    if (registry.number(path, "CommandTimeout", number))
        config.commandTimeoutMs = clampTimeout(number);
    return ConfigResult::Found;
}

} // namespace

ConfigResult readNetConfig(const RegistrySource &registry, uint32_t net, NetConfig &config) {
    std::vector<std::string> plugins;
    if (!registry.subkeys(PLUGINS_PATH, plugins))
        return ConfigResult::NotConfigured;
    std::string netKey = "Net" + std::to_string(net);
    for (const std::string &plugin : plugins) {
        std::string path = std::string(PLUGINS_PATH) + "\\" + plugin;
        std::string entry;
        if (!registry.text(path, "Entry", entry) || entry != REMOTE_ENTRY)
            continue;
        std::vector<std::string> nets;
        if (!registry.subkeys(path, nets))
            continue;
        for (const std::string &name : nets) {
            // The sizes must match first, as std::equal reads netKey for the whole length of name.
            // Case is ignored: "NET1" serves net 1, "Net01" does not.
            if (name.size() == netKey.size() &&
                std::equal(name.begin(), name.end(), netKey.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                }))
                return readNetKey(registry, path + "\\" + name, config);
        }
    }
    return ConfigResult::NotConfigured;
}

} // namespace qelva::remote::config
