// A read-only view of the machine's registry (HKEY_LOCAL_MACHINE), as much
// of it as a plug-in reads: subkey names, text and number values. The
// platform parts: posix/registry_source.cpp reads the registry file that the
// library reads too (registry_file_view.h); windows/registry_source.cpp the
// real registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelva::kit {

class RegistrySource {
  public:
    virtual ~RegistrySource() = default;
    // Paths are below HKEY_LOCAL_MACHINE, parts separated by '\'; names are
    // compared without regard to case.
    virtual bool subkeys(const std::string &path, std::vector<std::string> &names) const = 0;
    virtual bool text(const std::string &path, const char *name, std::string &value) const = 0;
    virtual bool number(const std::string &path, const char *name, uint32_t &value) const = 0;
};

// The registry this process sees; never null.
std::unique_ptr<RegistrySource> openMachineRegistry();

} // namespace qelva::kit
