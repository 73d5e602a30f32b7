// The registry on POSIX: the registry file that the library reads too,
// named by QELVA_REGISTRY (default /etc/qelva/registry.reg).
#include "registry_file_view.h"

namespace qelva::kit {

std::unique_ptr<RegistrySource> openMachineRegistry() {
    return std::make_unique<RegistryFileView>(RegistryTree::fromProcessFile());
}

} // namespace qelva::kit
