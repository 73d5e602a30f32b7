/*
 * Names a fixed registry key and opens nothing, so the problem text stays untouched.
 */
#include "configuration_place.h"

namespace qelva::tool {

std::string configurationPlace(std::string &) {
    return "the registry under HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins "
           "(a 32-bit program reads the 32-bit view)";
}

} // namespace qelva::tool
