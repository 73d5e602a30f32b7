// The emulated registry: the Reg* calls of os.h over a registry file, read
// when first needed from the file named by QELVA_REGISTRY, otherwise
// /etc/qelva/registry.reg. A missing file is an empty registry; a malformed one
// is reported once on standard error and counts as empty from the bad line on.
#pragma once

#include <string_view>

namespace qelva::emu {

// Replaces the registry with the contents of a registry file's text, as if
// it had been read from a file named sourceName. Keys already open keep
// seeing the contents they were opened on. For tests.
void useRegistryText(std::string_view text, std::string_view sourceName);

// Forgets the registry; the next registry call reads the file again.
void forgetRegistry();

} // namespace qelva::emu
