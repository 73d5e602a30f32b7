// Where the library looks for the configuration of its nets on this
// platform, in words for a message that says why a net was not found.
#pragma once

#include <string>

namespace qelva::tool {

// "the registry file /etc/qelva/registry.reg" or the like; `problem` is set
// when the configuration named cannot be read at all (a QELVA_REGISTRY file
// that does not exist).
std::string configurationPlace(std::string &problem);

} // namespace qelva::tool
