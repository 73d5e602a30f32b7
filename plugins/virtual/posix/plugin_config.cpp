// The plug-in's registry values on Linux: the registry file in regedit's
// export format named by QELVA_REGISTRY (default /etc/qelva/registry.reg),
// the same file the library reads. The plug-in's subkey is the first one
// under the Plugins key whose "Entry" is virtualEntry and whose name is not
// a Windows library (".dll").
#include "plugin_config.h"

#include "qelva_virtual.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qvirtual {

namespace {

const char PLUGINS_KEY[] = "hkey_local_machine\\software\\varnel\\qelva\\plugins\\";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool endsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A quoted .reg string starting at text[at] == '"': its value, with \\ and \" unescaped.
bool quoted(const std::string &text, size_t &at, std::string &value) {
    if (at >= text.size() || text[at] != '"')
        return false;
    value.clear();
    for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (c == '\\' && at + 1 < text.size())
            c = text[++at];
        value += c;
    }
    return false;
}

struct Subkey {
    std::string name;
    std::map<std::string, std::string> values; // lower-case names, REG_SZ values only
};

std::vector<Subkey> pluginSubkeys(std::istream &in) {
    std::vector<Subkey> subkeys;
    bool inPlugin = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            size_t close = line.rfind(']');
            std::string key = line.substr(1, close == std::string::npos ? 0 : close - 1);
            std::string lowered = lower(key);
            inPlugin = lowered.compare(0, sizeof PLUGINS_KEY - 1, PLUGINS_KEY) == 0 &&
                       key.find('\\', sizeof PLUGINS_KEY - 1) == std::string::npos &&
                       key.size() > sizeof PLUGINS_KEY - 1;
            if (inPlugin)
                subkeys.push_back(Subkey{key.substr(sizeof PLUGINS_KEY - 1), {}});
            continue;
        }
        if (!inPlugin)
            continue;
        size_t at = 0;
        std::string name, value;
        if (!quoted(line, at, name) || at >= line.size() || line[at] != '=')
            continue;
        ++at;
        if (quoted(line, at, value))
            subkeys.back().values[lower(name)] = value;
    }
    return subkeys;
}

} // namespace

PluginConfig readRegistryFile();

PluginConfig readPluginConfig() {
    PluginConfig config = readRegistryFile();
    if (const char *env = std::getenv(QELVA_VIRTUAL_NAMESPACE_ENV))
        config.nameSpace = env;
    return config;
}

PluginConfig readRegistryFile() {
    PluginConfig config;
    const char *path = std::getenv("QELVA_REGISTRY");
    std::ifstream in(path ? path : "/etc/qelva/registry.reg");
    if (!in)
        return config;
    for (const Subkey &subkey : pluginSubkeys(in)) {
        auto entry = subkey.values.find("entry");
        if (entry == subkey.values.end() || entry->second != QELVA_VIRTUAL_ENTRY_NAME ||
            endsWith(lower(subkey.name), ".dll"))
            continue;
        auto nameSpace = subkey.values.find(lower(QELVA_VIRTUAL_VALUE_NAMESPACE));
        auto group = subkey.values.find(lower(QELVA_VIRTUAL_VALUE_GROUP));
        if (nameSpace != subkey.values.end())
            config.nameSpace = nameSpace->second;
        if (group != subkey.values.end())
            config.group = group->second;
        break;
    }
    return config;
}

} // namespace qvirtual
