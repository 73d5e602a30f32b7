// The registry file (regedit's export format, UTF-8 or UTF-16 with its
// byte-order mark) as a registry view, read by the kit's reader, which is
// the library's own: names compared without regard to case, subkeys in the
// order the library enumerates them, text and number values.
#pragma once

#include "registry_reader.h"
#include "registry_source.h"

#include <string_view>

namespace qelva::kit {

class RegistryFileView : public RegistrySource {
  public:
    RegistryFileView() = default;
    explicit RegistryFileView(RegistryTree tree) : tree_(std::move(tree)) {}

    // Parses the text; false, with an empty view, when it is not a registry
    // file or is larger than MAX_REGISTRY_FILE.
    bool parse(std::string_view text);

    bool subkeys(const std::string &path, std::vector<std::string> &names) const override {
        return tree_.subkeys(path, names);
    }
    bool text(const std::string &path, const char *name, std::string &value) const override {
        return tree_.text(path, name, value);
    }
    bool number(const std::string &path, const char *name, uint32_t &value) const override {
        return tree_.number(path, name, value);
    }

  private:
    RegistryTree tree_;
};

} // namespace qelva::kit
