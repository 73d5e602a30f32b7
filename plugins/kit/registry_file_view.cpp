/*
 * Replaces the held registry tree with one parsed from text, leaving an empty tree when the text
 * is refused.
 */
#include "registry_file_view.h"

namespace qelva::kit {

bool RegistryFileView::parse(std::string_view text) {
    tree_ = RegistryTree();
    if (text.size() > MAX_REGISTRY_FILE)
        return false;
    RegistryTree tree = RegistryTree::fromText(text);
    if (!tree.isRegistryFile())
        return false;
    tree_ = std::move(tree);
    return true;
}

} // namespace qelva::kit
