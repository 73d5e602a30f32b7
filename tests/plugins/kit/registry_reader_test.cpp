// The kit's registry reader: the library's reader, so UTF-16 with its
// byte-order mark (what regedit exports) and UTF-8 read alike.
#include "registry_reader.h"

#include <gtest/gtest.h>

namespace {

using qelva::kit::PLUGINS_PATH;
using qelva::kit::RegistryTree;

const std::string FILE_TEXT = "Windows Registry Editor Version 5.00\r\n\r\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libx.so]\r\n"
                              "\"Entry\"=\"xEntry\"\r\n"
                              "\"LogNets\"=hex:00,02\r\n"
                              "\"Namespace\"=\"n\xC3\xA4me\"\r\n"
                              "\"Port\"=dword:00007361\r\n"
                              "\"Expand\"=hex(2):41,00,42,00,00,00\r\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\A.so]\r\n";

// The UTF-8 text (ASCII and two-byte sequences) as UTF-16LE with its mark.
std::string utf16WithBom(const std::string &text) {
    std::string wide = "\xFF\xFE";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned unit = static_cast<unsigned char>(text[i]);
        if (unit >= 0xC0)
            unit = (unit & 0x1F) << 6 | (static_cast<unsigned char>(text[++i]) & 0x3F);
        wide += static_cast<char>(unit & 0xFF);
        wide += static_cast<char>(unit >> 8);
    }
    return wide;
}

TEST(KitRegistryReader, Utf16AndUtf8FilesReadAlike) {
    for (const std::string &text :
         {FILE_TEXT, "\xEF\xBB\xBF" + FILE_TEXT, utf16WithBom(FILE_TEXT)}) {
        RegistryTree tree = RegistryTree::fromText(text);
        ASSERT_TRUE(tree.isRegistryFile());
        std::vector<std::string> names;
        ASSERT_TRUE(tree.subkeys(PLUGINS_PATH, names));
        EXPECT_EQ(names, (std::vector<std::string>{"A.so", "libx.so"})); // as enumerated
        std::string path = std::string(PLUGINS_PATH) + "\\LIBX.SO";
        std::string value;
        ASSERT_TRUE(tree.text(path, "entry", value));
        EXPECT_EQ(value, "xEntry");
        ASSERT_TRUE(tree.text(path, "Namespace", value));
        EXPECT_EQ(value, "n\xC3\xA4me"); // UTF-8 beyond ASCII, from either file
        ASSERT_TRUE(tree.text(path, "Expand", value));
        EXPECT_EQ(value, "AB");
        uint32_t number = 0;
        ASSERT_TRUE(tree.number(path, "Port", number));
        EXPECT_EQ(number, 0x7361u);
        EXPECT_FALSE(tree.number(path, "Entry", number)); // a text is no number
        EXPECT_FALSE(tree.text(path, "LogNets", value));  // binary is no text
        EXPECT_FALSE(tree.text(path + "\\missing", "Entry", value));
    }
}

TEST(KitRegistryReader, TextsThatAreNoRegistryFile) {
    EXPECT_FALSE(RegistryTree::fromText("").isRegistryFile());
    EXPECT_FALSE(RegistryTree::fromText("[HKEY_LOCAL_MACHINE\\x]\n").isRegistryFile());
    EXPECT_TRUE(RegistryTree::fromText("REGEDIT4\n").isRegistryFile());
    // A malformed line ends the reading there, as for the library.
    RegistryTree cut = RegistryTree::fromText("REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"1\"\n"
                                              "not a value\n\"b\"=\"2\"\n");
    std::string value;
    EXPECT_TRUE(cut.text("K", "a", value));
    EXPECT_FALSE(cut.text("K", "b", value));
}

} // namespace
