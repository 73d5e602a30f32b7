/*
 * Describes where the registry file is expected and tests whether it can be opened.
 */
#include "configuration_place.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelva::tool {

namespace {

// The library's own default when QELVA_REGISTRY is not set.
constexpr const char *DEFAULT_REGISTRY_FILE = "/etc/qelva/registry.reg";

} // namespace

std::string configurationPlace(std::string &problem) {
    const char *named = std::getenv("QELVA_REGISTRY");
    // An empty QELVA_REGISTRY counts as not set, so the default path is used.
    bool fromEnvironment = named != nullptr && *named != '\0';
    const char *path = fromEnvironment ? named : DEFAULT_REGISTRY_FILE;
    std::FILE *file = std::fopen(path, "rb");
    // problem is written only on failure, so a caller that passes it empty can tell the cases
    // apart.
    if (file == nullptr)
        problem = std::string(fromEnvironment ? "QELVA_REGISTRY names " : "") + path +
                  ", which cannot be read: " + std::strerror(errno);
    else
        std::fclose(file);
    return std::string("the registry file ") + path +
           (fromEnvironment ? " (from QELVA_REGISTRY)" : " (set QELVA_REGISTRY for another)");
}

} // namespace qelva::tool
