// The stdcall alias list matches the checked-in export list, name by name and
// byte count by byte count, in the same order.
#include "exports_text.h"
#include "handles/stdcall/export_list.h"

#include <gtest/gtest.h>

namespace {

std::vector<qelva::test::ListedExport> aliasList() {
#define QELVA_LIST_ENTRY(name, bytes, parameters, arguments) {#name, bytes},
    return {QELVA_EXPORTED_FUNCTIONS(QELVA_LIST_ENTRY)};
#undef QELVA_LIST_ENTRY
}

TEST(ExportList, AliasListMatchesExportsFile) {
    const auto listed = qelva::test::listedExports();
    const auto aliases = aliasList();
    ASSERT_EQ(listed.size(), 32u);
    ASSERT_EQ(aliases.size(), listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i].name);
        EXPECT_EQ(aliases[i].name, listed[i].name);
        EXPECT_EQ(aliases[i].argumentBytes, listed[i].argumentBytes);
    }
}

} // namespace
