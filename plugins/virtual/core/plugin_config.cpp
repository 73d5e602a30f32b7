/*
 * Reads the plug-in's configuration on the first call and gives each later caller a copy of the
 * same values and the same verdict, so a change in the registry or environment goes unseen until
 * the process restarts.
 */
#include "plugin_config.h"

#include "qelva_virtual.h"

#include <mutex>

namespace qelva::virtual_bus {

bool safeNamePart(const std::string &part) {
    if (part.size() > 64 || part == "." || part == "..")
        return false;
    for (char c : part) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

bool processConfig(PluginConfig &config, std::string &why) {
    static std::once_flag once;
    static PluginConfig read;
    static std::string problem;
    std::call_once(once, [] {
        read = readPluginConfig();
        if (!safeNamePart(read.nameSpace))
            problem = "namespace \"" + read.nameSpace +
                      "\" refused: use at most 64 letters, digits, '_', '-' or '.'";
        else if (!safeNamePart(read.group))
            problem = "group \"" + read.group + "\" refused: not a plain group name";
        // An empty namespace passes the check and gets its name here, while an empty group stays
        // empty.
        if (read.nameSpace.empty())
            read.nameSpace = "default";
    });
    // Refused values are copied out too, so the result must be checked before config is used.
    config = read;
    why = problem;
    return problem.empty();
}

} // namespace qelva::virtual_bus
