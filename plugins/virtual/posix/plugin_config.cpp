// The plug-in's registry values on Linux: the registry file in regedit's
// export format named by QELVA_REGISTRY (default /etc/qelva/registry.reg),
// the same file the library reads, read by the same reader. The plug-in's subkey is the first one
// under the Plugins key whose "Entry" is virtualEntry and whose name is not
// a Windows library (".dll").
#include "plugin_config.h"

#include "qelva_virtual.h"
#include "registry_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace qelva::virtual_bus {

namespace {

bool endsWithDll(const std::string &name) {
    static const std::string DLL = ".dll";
    return name.size() >= DLL.size() &&
           std::equal(DLL.rbegin(), DLL.rend(), name.rbegin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace

PluginConfig readRegistryFile();

PluginConfig readPluginConfig() {
    PluginConfig config = readRegistryFile();
    if (const char *env = std::getenv(QELVA_VIRTUAL_NAMESPACE_ENV))
        config.nameSpace = env;
    return config;
}

// The library's own reader, so that a file regedit exported (UTF-16) serves
// as its UTF-8 form does, and subkeys come in the order the library asks them.
PluginConfig readRegistryFile() {
    PluginConfig config;
    qelva::kit::RegistryTree registry = qelva::kit::RegistryTree::fromProcessFile();
    std::vector<std::string> plugins;
    if (!registry.subkeys(qelva::kit::PLUGINS_PATH, plugins))
        return config;
    for (const std::string &plugin : plugins) {
        std::string path = std::string(qelva::kit::PLUGINS_PATH) + "\\" + plugin;
        std::string entry;
        if (!registry.text(path, "Entry", entry) || entry != QELVA_VIRTUAL_ENTRY_NAME ||
            endsWithDll(plugin))
            continue;
        registry.text(path, QELVA_VIRTUAL_VALUE_NAMESPACE, config.nameSpace);
        registry.text(path, QELVA_VIRTUAL_VALUE_GROUP, config.group);
        break;
    }
    return config;
}

} // namespace qelva::virtual_bus
