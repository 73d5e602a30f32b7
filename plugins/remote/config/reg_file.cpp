// The registry file read by the library's own reader (through the plug-in
// kit), so that the remote plug-in sees what the library sees: UTF-16 files
// as regedit exports them and UTF-8 ones alike, subkeys in the order the
// library enumerates them.
#include "reg_file.h"

#include "registry_reader.h"

#include <cctype>

namespace qelva::remote::config {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

RegFile::Key *RegFile::keyFor(std::string_view path) {
    // Creates the key and every parent, recording each as a child of the one above.
    std::string parent;
    std::string_view rest = path;
    Key *key = &keys_[""];
    while (!rest.empty()) {
        size_t end = rest.find('\\');
        std::string_view part = rest.substr(0, end);
        if (part.empty())
            return nullptr;
        std::string full = parent.empty() ? lower(part) : parent + "\\" + lower(part);
        if (keys_.find(full) == keys_.end()) {
            keys_[parent].children.emplace_back(part);
            keys_[full];
        }
        key = &keys_[full];
        parent = full;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return key;
}

const RegFile::Key *RegFile::findKey(const std::string &path) const {
    auto found = keys_.find(lower(path));
    return found == keys_.end() ? nullptr : &found->second;
}

namespace {

// Copies the tree below path into the view, key by key.
template <typename AddKey>
void copyTree(const qelva::kit::RegistryTree &tree, const std::string &path, AddKey &addKey) {
    std::vector<qelva::kit::RegistryTree::Value> values;
    tree.values(path, values);
    addKey(path, values);
    std::vector<std::string> names;
    if (!tree.subkeys(path, names))
        return;
    for (const std::string &name : names)
        copyTree(tree, path.empty() ? name : path + "\\" + name, addKey);
}

} // namespace

bool RegFile::parse(std::string_view raw) {
    keys_.clear();
    if (raw.size() > MAX_REGISTRY_FILE)
        return false;
    qelva::kit::RegistryTree tree = qelva::kit::RegistryTree::fromText(raw);
    if (!tree.isRegistryFile())
        return false;
    auto addKey = [this](const std::string &path,
                         const std::vector<qelva::kit::RegistryTree::Value> &values) {
        Key *key = keyFor(path);
        if (key == nullptr)
            return;
        for (const auto &value : values) {
            Value &kept = key->values[lower(value.name)];
            kept.isNumber = value.isNumber;
            kept.text = value.text;
            kept.number = value.number;
        }
    };
    copyTree(tree, "", addKey);
    return true;
}

bool RegFile::subkeys(const std::string &path, std::vector<std::string> &names) const {
    const Key *key = findKey(path);
    if (key == nullptr)
        return false;
    names = key->children;
    return true;
}

bool RegFile::text(const std::string &path, const char *name, std::string &value) const {
    const Key *key = findKey(path);
    if (key == nullptr)
        return false;
    auto found = key->values.find(lower(name));
    if (found == key->values.end() || found->second.isNumber)
        return false;
    value = found->second.text;
    return true;
}

bool RegFile::number(const std::string &path, const char *name, uint32_t &value) const {
    const Key *key = findKey(path);
    if (key == nullptr)
        return false;
    auto found = key->values.find(lower(name));
    if (found == key->values.end() || !found->second.isNumber)
        return false;
    value = found->second.number;
    return true;
}

} // namespace qelva::remote::config
