// The emulated registry's contents: a tree of keys and values read from a
// registry file in the text format that regedit exports and imports
// ("REGEDIT4" or "Windows Registry Editor Version 5.00"). One such file
// configures the real registry on Windows (reg import) and the emulation.
#pragma once

#include "os.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qelva::emu {

struct RegistryValue {
    std::string name; // "" is the key's default value (@ in the file)
    qelva::os::DWORD type;
    std::vector<qelva::os::BYTE> data; // as RegQueryValueExA returns it: strings single-byte
};

struct RegistryKey {
    std::string name; // as first spelled in the file
    std::vector<RegistryValue> values;
    std::vector<std::unique_ptr<RegistryKey>> subkeys; // in enumeration order

    // Names are compared without regard to case.
    const RegistryKey *findSubkey(std::string_view subkeyName) const;
    const RegistryValue *findValue(std::string_view valueName) const;
};

// Where a file stopped being read: the line (counted from 1) and why.
struct RegistryFileError {
    unsigned line = 0; // 0: no error
    std::string message;
};

struct RegistryFile {
    RegistryKey localMachine; // HKEY_LOCAL_MACHINE; other roots are read and dropped
    RegistryFileError error;  // what was read before error.line is kept
};

// Parses the file's text. A malformed line ends the reading there: the file
// counts as empty from that line on, and the reason is kept in error.
RegistryFile parseRegistryFile(std::string_view text);

// Orders subkey names as the platform enumerates them: case-insensitively,
// by the upper-case form of each character.
bool registryNameLess(std::string_view left, std::string_view right);

} // namespace qelva::emu
