/*
 * Finds the registry subkey that configures a net and turns its values into a NetConfig.
 * readNetConfig walks the plug-in subkeys to the first with this plug-in's entry name and a
 * matching Net subkey, and readNetKey then reads and checks the values there. The registry is
 * opened anew at each call, so edits count from the next one.
 */
#include "net_config.h"

#include "qelva_socketcan.h"
#include "registry_source.h"

#include <algorithm>
#include <cctype>
#include <net/if.h>

namespace qelva::socketcan {

namespace {

constexpr const char *PLUGINS_PATH = "Software\\Varnel\\QELVA\\Plugins";

// Registry key names ignore case, so "NET0" matches "Net0". The casts keep negative chars out of
// tolower, which is undefined for them.
bool sameName(const std::string &a, const std::string &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// False means a value above 1; when number() finds none, flag keeps its default and the result is
// true.
bool readFlag(const qelva::kit::RegistrySource &registry, const std::string &path, const char *name,
              bool &flag) {
    uint32_t value = 0;
    if (!registry.number(path, name, value))
        return true;
    if (value > 1)
        return false;
    flag = value == 1;
    return true;
}

ConfigResult readNetKey(const qelva::kit::RegistrySource &registry, const std::string &path,
                        NetConfig &config, std::string &why) {
    config = NetConfig{};
    if (!registry.text(path, QELVA_SOCKETCAN_VALUE_INTERFACE, config.interface)) {
        why = "no \"Interface\" value in " + path;
        return ConfigResult::NOT_CONFIGURED;
    }
    if (!plainInterfaceName(config.interface)) {
        why = "\"Interface\" is not an interface name (1 to 15 characters, no '/' or spaces)";
        return ConfigResult::INVALID;
    }
    // Absence must stay distinct from 0: no value leaves BY_MTU, 0 gives OFF, 1 gives ON.
    bool fd = false, fdGiven = false;
    uint32_t number = 0;
    if (registry.number(path, QELVA_SOCKETCAN_VALUE_FD, number)) {
        fdGiven = true;
        fd = number != 0;
        if (number > 1) {
            why = "\"FD\" must be 0 or 1";
            return ConfigResult::INVALID;
        }
    }
    if (fdGiven)
        config.fd = fd ? FdChoice::ON : FdChoice::OFF;
    if (!readFlag(registry, path, QELVA_SOCKETCAN_VALUE_OWN_RECEPTION, config.ownReception) ||
        !readFlag(registry, path, QELVA_SOCKETCAN_VALUE_LISTEN_ONLY, config.listenOnly)) {
        why = "\"OwnReception\" and \"ListenOnly\" must be 0 or 1";
        return ConfigResult::INVALID;
    }
    return ConfigResult::FOUND;
}

} // namespace

bool plainInterfaceName(const std::string &name) {
    // IFNAMSIZ is 16 and counts the terminating zero, hence at most 15 characters.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..")
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return c > ' ' && c < 0x7F && c != '/' && c != ':' && c != '%';
    });
}

ConfigResult readNetConfig(uint32_t net, NetConfig &config, std::string &why) {
    auto registry = qelva::kit::openMachineRegistry();
    std::vector<std::string> plugins;
    // Set beforehand for both NOT_CONFIGURED returns below; it is still there after FOUND, so read
    // why only on other results.
    why = "no plug-in subkey with \"Entry\"=\"socketcanEntry\" and a subkey Net" +
          std::to_string(net);
    if (!registry->subkeys(PLUGINS_PATH, plugins))
        return ConfigResult::NOT_CONFIGURED;
    std::string netKey = "Net" + std::to_string(net);
    for (const std::string &plugin : plugins) {
        std::string path = std::string(PLUGINS_PATH) + "\\" + plugin;
        std::string entry;
        if (!registry->text(path, "Entry", entry) || entry != QELVA_SOCKETCAN_ENTRY_NAME)
            continue;
        std::vector<std::string> nets;
        if (!registry->subkeys(path, nets))
            continue;
        // The first match decides, even when its values are INVALID; later plug-in subkeys are not
        // tried.
        for (const std::string &name : nets)
            if (sameName(name, netKey))
                return readNetKey(*registry, path + "\\" + name, config, why);
    }
    return ConfigResult::NOT_CONFIGURED;
}

} // namespace qelva::socketcan
