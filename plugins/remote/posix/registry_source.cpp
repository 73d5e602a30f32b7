// The registry on POSIX: the registry file that the library reads too,
// named by QELVA_REGISTRY (default /etc/qelva/registry.reg).
#include "reg_file.h"

namespace qelva::remote::config {

std::unique_ptr<RegistrySource> openMachineRegistry() {
    return std::make_unique<RegFile>(qelva::kit::RegistryTree::fromProcessFile());
}

} // namespace qelva::remote::config
