/*
 * Replaces the held registry tree with one parsed from text.
 */
#include "reg_file.h"

namespace qelva::remote::config {

bool RegFile::parse(std::string_view text) {
    // Emptied first, so a failed parse leaves no earlier tree.
    tree_ = qelva::kit::RegistryTree();
    if (text.size() > MAX_REGISTRY_FILE)
        return false;
    qelva::kit::RegistryTree tree = qelva::kit::RegistryTree::fromText(text);
    if (!tree.isRegistryFile())
        return false;
    tree_ = std::move(tree);
    return true;
}

} // namespace qelva::remote::config
