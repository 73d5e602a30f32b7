// The registry on POSIX: the registry file that the library reads too,
// named by QELVA_REGISTRY (default /etc/qelva/registry.reg).
#include "reg_file.h"

#include <cstdio>
#include <cstdlib>

namespace qelva::remote::config {

namespace {

constexpr const char *DEFAULT_REGISTRY_FILE = "/etc/qelva/registry.reg";

// The file's bytes, at most MAX_REGISTRY_FILE + 1 of them (so that an
// oversized file is recognised and refused).
std::string readFile(const char *path) {
    std::string bytes;
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        return bytes;
    char chunk[4096];
    size_t got = 0;
    while (bytes.size() <= MAX_REGISTRY_FILE &&
           (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    std::fclose(file);
    return bytes;
}

} // namespace

std::unique_ptr<RegistrySource> openMachineRegistry() {
    const char *path = std::getenv("QELVA_REGISTRY");
    auto registry = std::make_unique<RegFile>();
    registry->parse(readFile(path != nullptr && path[0] != '\0' ? path : DEFAULT_REGISTRY_FILE));
    return registry;
}

} // namespace qelva::remote::config
