// The registry file reader: both headers, every kind of value, continued
// lines, comments, the order of subkeys, and where a malformed file stops.
#include "emu/registry_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using qelva::emu::parseRegistryFile;
using qelva::emu::RegistryFile;
using qelva::emu::RegistryKey;

// The two headers differ in more than their text: under version 5 the bytes of hex(2) and hex(7)
// are UTF-16, under REGEDIT4 they are single bytes. They also differ in line endings, CRLF here
// and LF below.
const std::string V5 = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string V4 = "REGEDIT4\n\n";
const std::string KEY = "[HKEY_LOCAL_MACHINE\\Software\\Test]\n";

// Gives null when either level is missing, so a test can assert on the result before it looks for
// values.
const RegistryKey *testKey(const RegistryFile &file) {
    const RegistryKey *software = file.localMachine.findSubkey("Software");
    return software == nullptr ? nullptr : software->findSubkey("Test");
}

// Adds no terminator. Cases that expect one append '\0' to a std::string themselves, since
// building a std::string from a literal drops the literal's own NUL.
Bytes bytesOf(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

struct ValueCase {
    const char *intent;
    std::string header;
    std::string lines; // the value's lines under [..\Test]
    // The name to look up, which may differ in case from the one in the file; the empty name
    // stands for the default value, written as @.
    std::string name;
    // The registry's numeric type: 1 for a quoted string, 3 for plain hex, 4 for dword, and for
    // hex(n) the number n read as hexadecimal, so hex(b) is 11.
    uint32_t type;
    Bytes data;
};

class RegistryValueKinds : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RegistryValueKinds, AreReadAsTheQueryReturnsThem) {
    const ValueCase &c = GetParam();
    RegistryFile file = parseRegistryFile(c.header + KEY + c.lines);
    // Lines count from 1, so 0 means that the whole file was read without an error.
    ASSERT_EQ(file.error.line, 0u) << c.intent << ": " << file.error.message;
    const RegistryKey *key = testKey(file);
    ASSERT_NE(key, nullptr) << c.intent;
    const qelva::emu::RegistryValue *value = key->findValue(c.name);
    ASSERT_NE(value, nullptr) << c.intent;
    EXPECT_EQ(value->type, c.type) << c.intent;
    EXPECT_EQ(value->data, c.data) << c.intent;
}

// In version 5, hex(2):25,00,41,00,25,00,00,00 holds four UTF-16 units and becomes the four bytes
// of "%A%" and its NUL; REGEDIT4 writes the same string as 25,41,25,00. Other types, such as
// hex(b), keep their bytes unchanged. A dword of 0000012c becomes 2c 01 00 00.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, RegistryValueKinds,
    ::testing::Values(
        ValueCase{"a string counts its NUL", V5, "\"Entry\"=\"loopbackEntry\"\n", "Entry", 1,
                  bytesOf(std::string("loopbackEntry") + '\0')},
        ValueCase{"escapes in a string", V5, "\"Path\"=\"C:\\\\dir \\\"q\\\"\"\n", "Path", 1,
                  bytesOf(std::string("C:\\dir \"q\"") + '\0')},
        ValueCase{"an escaped NUL stays in the data", V4, "\"E\"=\"ab\\0cd\"\n", "E", 1,
                  Bytes{'a', 'b', 0, 'c', 'd', 0}},
        ValueCase{"the default value", V5, "@=\"default\"\n", "", 1,
                  bytesOf(std::string("default") + '\0')},
        ValueCase{"names are found without regard to case", V5, "\"LogNets\"=hex:01\n", "LOGNETS",
                  3, Bytes{1}},
        ValueCase{"dword, little-endian", V5, "\"D\"=dword:0000012c\n", "D", 4,
                  Bytes{0x2c, 0x01, 0, 0}},
        ValueCase{"binary", V4, "\"B\"=hex:01,02,fF\n", "B", 3, Bytes{1, 2, 0xff}},
        ValueCase{"empty binary", V5, "\"B\"=hex:\n", "B", 3, Bytes{}},
        ValueCase{"expand string in UTF-16 in version 5", V5,
                  "\"X\"=hex(2):25,00,41,00,25,00,00,00\n", "X", 2, Bytes{'%', 'A', '%', 0}},
        ValueCase{"expand string in bytes in REGEDIT4", V4, "\"X\"=hex(2):25,41,25,00\n", "X", 2,
                  Bytes{'%', 'A', '%', 0}},
        ValueCase{"multi-string in UTF-16 in version 5", V5,
                  "\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\n", "M", 7, Bytes{'a', 0, 'b', 0, 0}},
        ValueCase{"another type in hex(n)", V5, "\"Q\"=hex(b):01,02,03,04,05,06,07,08\n", "Q", 11,
                  Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
        ValueCase{"type none", V5, "\"N\"=hex(0):\n", "N", 0, Bytes{}},
        ValueCase{"a continued hex list", V5, "\"B\"=hex:01,02,\\\n  03,04\n", "B", 3,
                  Bytes{1, 2, 3, 4}},
        ValueCase{"several continuations, CRLF", V5, "\"B\"=hex:01,\\\r\n  02,\\\r\n  03\r\n", "B",
                  3, Bytes{1, 2, 3}},
        ValueCase{"comments and blank lines between values", V5,
                  "; a comment\n\n   ; indented comment\n\"S\"=\"v\"\n", "S", 1, Bytes{'v', 0}},
        ValueCase{"a later value of the same name wins", V5, "\"S\"=\"one\"\n\"s\"=\"two\"\n", "S",
                  1, Bytes{'t', 'w', 'o', 0}}));

TEST(RegistryFileHeaders, BothHeadersAreAccepted) {
    // The third header has blank lines before it and ends in CRLF while the key line ends in LF,
    // so leading blank lines and mixed line endings must both pass.
    for (const std::string &header : {V4, V5, std::string("\n\nREGEDIT4\r\n")}) {
        RegistryFile file = parseRegistryFile(header + KEY + "\"S\"=\"v\"\n");
        EXPECT_EQ(file.error.line, 0u) << header;
        EXPECT_NE(testKey(file), nullptr) << header;
    }
}

TEST(RegistryFileHeaders, AUtf16FileIsRead) {
    std::string narrow = V5 + KEY + "\"S\"=\"v\"\r\n";
    std::string wide = "\xFF\xFE";
    // Widening by a zero high byte is correct UTF-16LE only for ASCII, which is all this text
    // contains.
    for (char c : narrow) {
        wide += c;
        wide += '\0';
    }
    RegistryFile file = parseRegistryFile(wide);
    ASSERT_EQ(file.error.line, 0u) << file.error.message;
    ASSERT_NE(testKey(file), nullptr);
    // The value comes out as two bytes, not four: the text is narrowed before the values are
    // stored.
    EXPECT_EQ(testKey(file)->findValue("S")->data, (Bytes{'v', 0}));
}

struct MalformedCase {
    const char *intent;
    std::string text;
    // The line, counted from 1, that the error must name.
    unsigned line;
};

class MalformedRegistryFile : public ::testing::TestWithParam<MalformedCase> {};

// Line 3 holds a good value in every case; the bad line comes after it, and
// nothing from the bad line on is kept.
TEST_P(MalformedRegistryFile, StopsAtTheBadLineAndKeepsWhatCameBefore) {
    const MalformedCase &c = GetParam();
    RegistryFile file = parseRegistryFile(c.text);
    EXPECT_EQ(file.error.line, c.line) << c.intent;
    EXPECT_FALSE(file.error.message.empty()) << c.intent;
    if (c.line > 3) {
        ASSERT_NE(testKey(file), nullptr) << c.intent;
        EXPECT_NE(testKey(file)->findValue("Good"), nullptr) << c.intent;
        // A reader that skipped the bad line and went on would put "After" into the Test key and
        // create "Later"; both must be absent.
        EXPECT_EQ(testKey(file)->findValue("After"), nullptr) << c.intent;
        EXPECT_EQ(file.localMachine.findSubkey("Later"), nullptr) << c.intent;
    }
}

// Built from KEY, which must stay defined above it: globals of one source file are initialised in
// the order of their definitions.
const std::string GOOD = "REGEDIT4\n" + KEY + "\"Good\"=\"yes\"\n"; // lines 1 to 3
const std::string AFTER = "\"After\"=\"no\"\n[HKEY_LOCAL_MACHINE\\Later]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRegistryFile,
    ::testing::Values(
        MalformedCase{"no header", "[HKEY_LOCAL_MACHINE\\X]\n", 1},
        MalformedCase{"a wrong header", "REGEDIT5\n", 1},
        MalformedCase{"unknown data", GOOD + "\"Bad\"=bogus\n" + AFTER, 4},
        MalformedCase{"a string without its closing quote", GOOD + "\"Bad\"=\"open\n" + AFTER, 4},
        MalformedCase{"an unknown escape", GOOD + "\"Bad\"=\"a\\qb\"\n" + AFTER, 4},
        MalformedCase{"text after a string", GOOD + "\"Bad\"=\"a\" b\n" + AFTER, 4},
        MalformedCase{"a bad hex byte", GOOD + "\"Bad\"=hex:01,zz\n" + AFTER, 4},
        MalformedCase{"a bad byte on a continued line", GOOD + "\"Bad\"=hex:01,\\\n  0g\n" + AFTER,
                      5},
        MalformedCase{"a continuation at the end of the file", GOOD + "\"Bad\"=hex:01,\\\n", 4},
        MalformedCase{"a dword with 9 digits", GOOD + "\"Bad\"=dword:000000001\n" + AFTER, 4},
        MalformedCase{"an odd UTF-16 string",
                      "Windows Registry Editor Version 5.00\n" + KEY +
                          "\"Good\"=\"yes\"\n\"Bad\"=hex(2):41\n" + AFTER,
                      4},
        MalformedCase{"a key without ]", GOOD + "[HKEY_LOCAL_MACHINE\\Open\n" + AFTER, 4},
        MalformedCase{"an unknown root", GOOD + "[HKEY_NOWHERE\\X]\n" + AFTER, 4},
        MalformedCase{"an empty path part", GOOD + "[HKEY_LOCAL_MACHINE\\\\X]\n" + AFTER, 4},
        MalformedCase{"a line that is neither key nor value", GOOD + "Entry=x\n" + AFTER, 4},
        MalformedCase{"a value before any key", "REGEDIT4\n\"Bad\"=\"v\"\n", 2}));

TEST(RegistryFileKeys, SubkeysEnumerateCaseInsensitivelyByUpperCase) {
    // The input is out of order and names one key twice. Comparing in upper case matters for "_"
    // (0x5F): it is above "Z" (0x5A) but below "a" (0x61), so comparing in lower case would put
    // "_under" first.
    RegistryFile file = parseRegistryFile(V5 + "[HKEY_LOCAL_MACHINE\\R\\gamma]\n"
                                               "[HKEY_LOCAL_MACHINE\\R\\_under]\n"
                                               "[HKEY_LOCAL_MACHINE\\R\\Beta]\n"
                                               "[HKEY_LOCAL_MACHINE\\R\\alpha2]\n"
                                               "[HKEY_LOCAL_MACHINE\\R\\ALPHA]\n"
                                               "[HKEY_LOCAL_MACHINE\\R\\beta]\n");
    ASSERT_EQ(file.error.line, 0u);
    // "R" never has a line of its own: it exists because keys below it were named.
    const RegistryKey *root = file.localMachine.findSubkey("r");
    ASSERT_NE(root, nullptr);
    std::vector<std::string> names;
    for (const auto &subkey : root->subkeys)
        names.push_back(subkey->name);
    // "_" sorts after the letters, as it does among upper-case names; "beta"
    // is the key "Beta" again, first spelling kept.
    EXPECT_EQ(names, (std::vector<std::string>{"ALPHA", "alpha2", "Beta", "gamma", "_under"}));
}

TEST(RegistryFileKeys, DeletionsRemoveKeysAndValues) {
    // The deletion spells the key as GONE and takes its subkey Deep along. The Test key is then
    // named a second time, which continues it and does not start it afresh: "Keep" survives, and
    // "drop"=- removes "Drop".
    RegistryFile file =
        parseRegistryFile(V5 + KEY + "\"Keep\"=\"1\"\n\"Drop\"=\"2\"\n" +
                          "[HKEY_LOCAL_MACHINE\\Software\\Gone\\Deep]\n" +
                          "[-HKEY_LOCAL_MACHINE\\Software\\GONE]\n" + KEY + "\"drop\"=-\n");
    ASSERT_EQ(file.error.line, 0u) << file.error.message;
    EXPECT_EQ(file.localMachine.findSubkey("Software")->findSubkey("Gone"), nullptr);
    EXPECT_NE(testKey(file)->findValue("Keep"), nullptr);
    EXPECT_EQ(testKey(file)->findValue("Drop"), nullptr);
}

TEST(RegistryFileKeys, OtherRootsAreReadAndDropped) {
    // A known root other than HKEY_LOCAL_MACHINE is no error, unlike HKEY_NOWHERE above; its value
    // line is accepted too, but nothing of it reaches localMachine.
    RegistryFile file =
        parseRegistryFile(V5 + "[HKEY_CURRENT_USER\\Software\\Test]\n\"S\"=\"v\"\n");
    EXPECT_EQ(file.error.line, 0u);
    EXPECT_TRUE(file.localMachine.subkeys.empty());
}

} // namespace
