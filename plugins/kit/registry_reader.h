// The registry file that configures the library and its plug-ins on Linux,
// read by the same reader the library's emulated registry uses (regedit's
// export format: REGEDIT4 or version 5.00, UTF-8 or UTF-16LE with its
// byte-order mark, as regedit writes it). Names are compared without regard
// to case; subkeys come in the order the library enumerates them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qelva::emu {
struct RegistryFile;
}

namespace qelva::kit {

// The key of the plug-ins, below HKEY_LOCAL_MACHINE.
constexpr const char *PLUGINS_PATH = "Software\\Varnel\\QELVA\\Plugins";
constexpr const char *REGISTRY_FILE_ENV = "QELVA_REGISTRY";
constexpr const char *DEFAULT_REGISTRY_FILE = "/etc/qelva/registry.reg";
// Larger files are no configuration: they are read as empty.
constexpr size_t MAX_REGISTRY_FILE = 1 << 20;

class RegistryTree {
  public:
    RegistryTree();
    // Parses the text; a line that cannot be read ends the reading there,
    // as for the library.
    static RegistryTree fromText(std::string_view text);
    // The file QELVA_REGISTRY names (default /etc/qelva/registry.reg); a
    // missing file is an empty registry.
    static RegistryTree fromProcessFile();

    // The text had a registry file's header.
    bool isRegistryFile() const { return isRegistryFile_; }

    // Paths are below HKEY_LOCAL_MACHINE, parts separated by '\'.
    bool subkeys(const std::string &path, std::vector<std::string> &names) const;
    // REG_SZ and REG_EXPAND_SZ values, up to their first NUL.
    bool text(const std::string &path, const char *name, std::string &value) const;
    // REG_DWORD values.
    bool number(const std::string &path, const char *name, uint32_t &value) const;

    // The text and number values of a key, in the file's order (other
    // types are left out).
    struct Value {
        std::string name;
        bool isNumber = false;
        std::string text;
        uint32_t number = 0;
    };
    bool values(const std::string &path, std::vector<Value> &found) const;

  private:
    std::shared_ptr<const qelva::emu::RegistryFile> file_;
    bool isRegistryFile_ = false;
};

// The path of the registry file this process reads.
std::string registryFilePath();

// The file's bytes, at most MAX_REGISTRY_FILE + 1 of them (so that an
// oversized file is recognised); empty when it cannot be read.
std::string readRegistryBytes(const std::string &path);

} // namespace qelva::kit
