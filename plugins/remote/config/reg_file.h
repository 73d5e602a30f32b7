// The registry file format that regedit exports (REGEDIT4 or "Windows
// Registry Editor Version 5.00", UTF-8 or UTF-16LE), read into a registry
// view: keys of HKEY_LOCAL_MACHINE with their text ("...") and number
// (dword:) values. Other value types are skipped; a line that cannot be read
// is skipped. The file is bounded in size and the reader in work.
#pragma once

#include "registry_source.h"

#include <map>
#include <string_view>

namespace qelva::remote::config {

constexpr size_t MAX_REGISTRY_FILE = 1 << 20;

class RegFile : public RegistrySource {
  public:
    // Parses the text; false when it is not a registry file.
    bool parse(std::string_view text);

    bool subkeys(const std::string &path, std::vector<std::string> &names) const override;
    bool text(const std::string &path, const char *name, std::string &value) const override;
    bool number(const std::string &path, const char *name, uint32_t &value) const override;

  private:
    struct Value {
        bool isNumber = false;
        std::string text;
        uint32_t number = 0;
    };
    struct Key {
        std::vector<std::string> children;   // names as spelled, in order of appearance
        std::map<std::string, Value> values; // by lower-case name
    };
    std::map<std::string, Key> keys_; // by lower-case path below HKEY_LOCAL_MACHINE

    Key *keyFor(std::string_view path);
    const Key *findKey(const std::string &path) const;
    void readValue(std::string_view line, Key &key);
};

} // namespace qelva::remote::config
