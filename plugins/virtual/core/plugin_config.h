// The plug-in's own configuration: values of its registry subkey, which the
// environment may override, and the checks they pass before use.
#pragma once

#include <string>

namespace qelva::virtual_bus {

struct PluginConfig {
    std::string nameSpace; // "Namespace"; QELVA_VIRTUAL_NAMESPACE overrides it
    std::string group;     // "Group": whose members may use the segments too
};

// Reads the configuration (platform-specific: the registry, or the
// registry file on Linux; then the environment). Never fails: missing
// values are empty.
PluginConfig readPluginConfig();

// Namespaces and group names become parts of object names, so they are
// limited to letters, digits, '_', '-' and '.', at most 64 characters, and
// never "." or "..". Empty means the default.
bool safeNamePart(const std::string &part);

// The configuration, read and checked once per process; false (with why)
// when a value is unsafe.
bool processConfig(PluginConfig &config, std::string &why);

} // namespace qelva::virtual_bus
