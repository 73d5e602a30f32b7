// The emulated registry calls: the semantics of RegOpenKeyExA,
// RegEnumKeyExA, RegQueryValueExA and RegCloseKey, and where the registry
// file comes from.
#include "emu/registry.h"
#include "os.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace qelva::os;

// Subkey "beta" stands before "Alpha" here on purpose: a test that gets "Alpha" at index 0 then
// proves sorting, which file order could not pass.
const char *const TEXT = "REGEDIT4\n"
                         "[HKEY_LOCAL_MACHINE\\Software\\Test]\n"
                         "\"Text\"=\"abc\"\n"
                         "\"Bytes\"=hex:01,02,03,04,05\n"
                         "\"Word\"=dword:11223344\n"
                         "[HKEY_LOCAL_MACHINE\\Software\\Test\\beta]\n"
                         "[HKEY_LOCAL_MACHINE\\Software\\Test\\Alpha]\n";

// Every test starts with the registry text above and one open handle on Software\Test, and ends
// with the registry forgotten, so no contents carry over into the next test.
class RegistryCalls : public ::testing::Test {
  protected:
    HKEY key = nullptr;
    void SetUp() override {
        qelva::emu::useRegistryText(TEXT, "test");
        // The path is spelled in a different case than in the text, so the whole fixture depends
        // on lookups that ignore case.
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\test", 0, KEY_READ, &key), 0);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp; the handle is then still
        // null and there is nothing to close.
        if (key != nullptr)
            RegCloseKey(key);
        qelva::emu::forgetRegistry();
    }
};

TEST_F(RegistryCalls, OpeningFollowsThePathWithoutRegardToCase) {
    HKEY sub = nullptr;
    EXPECT_EQ(RegOpenKeyExA(key, "ALPHA", 0, KEY_READ, &sub), 0);
    EXPECT_EQ(RegCloseKey(sub), 0);
    EXPECT_EQ(RegOpenKeyExA(key, "gamma", 0, KEY_READ, &sub), (LONG)ERROR_FILE_NOT_FOUND);
    // "Alpha" exists but has no subkey "x": a path whose last part is missing fails as a whole and
    // does not open the nearest parent.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test\\Alpha\\x", 0, KEY_READ, &sub),
              (LONG)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(key, "Alpha", 0, KEY_READ, nullptr), (LONG)ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryCalls, EnumerationGoesInOrderAndEndsWithNoMoreItems) {
    char name[16];
    // The length goes in as the buffer's capacity and comes out as the name's length, so it must
    // be set again before each call; otherwise the second call would offer only 5 characters.
    DWORD length = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "Alpha");
    EXPECT_EQ(length, 5u) << "characters without the NUL";
    length = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "beta");
    length = sizeof name;
    // Index 2 is one past the last of the two subkeys, which is how a caller's loop learns that it
    // is done.
    EXPECT_EQ(RegEnumKeyExA(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
              (LONG)ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryCalls, ANameMustFitWithItsNul) {
    // The buffer is filled with a visible pattern so that even a partly copied name would show in
    // the comparison below.
    char name[8] = "xxxxxxx";
    DWORD length = 5; // "Alpha" needs 6 with the NUL
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              (LONG)ERROR_MORE_DATA);
    EXPECT_EQ(length, 5u) << "left as it was";
    EXPECT_STREQ(name, "xxxxxxx") << "nothing written";
    // 6 is the exact fit: five characters and the NUL. The count that comes back is 5 again,
    // because the NUL counts for the capacity but not for the result.
    length = 6;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(name, "Alpha");
}

TEST_F(RegistryCalls, QueryReportsTypeSizeAndMoreData) {
    DWORD type = 0;
    DWORD size = 0;
    // With null data and a size pointer the call succeeds and only reports the size: "abc" is 3
    // characters and its NUL, so 4. Unlike an enumerated name, a string value counts its NUL.
    EXPECT_EQ(RegQueryValueExA(key, "text", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 4u) << "the NUL is counted";

    BYTE data[8] = {};
    size = 4;
    ASSERT_EQ(RegQueryValueExA(key, "Text", nullptr, &type, data, &size), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(data), "abc");

    // A capacity of 4 is one short of the five bytes. The type is cleared first because the call
    // before left REG_SZ in it; only then does the check below show that the failing call wrote
    // it.
    size = 4;
    type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Bytes", nullptr, &type, data, &size), (LONG)ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u) << "the size needed";
    EXPECT_EQ(type, REG_BINARY) << "the type comes out also then";

    size = sizeof data;
    ASSERT_EQ(RegQueryValueExA(key, "Word", nullptr, &type, data, &size), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    // dword:11223344 is stored little-endian as 44 33 22 11, so the lowest byte comes first.
    EXPECT_EQ(data[0], 0x44);

    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, data, &size),
              (LONG)ERROR_FILE_NOT_FOUND);
    // A data buffer without a size gives no capacity to check against, so the call is refused
    // although the value exists.
    EXPECT_EQ(RegQueryValueExA(key, "Text", nullptr, &type, data, nullptr),
              (LONG)ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryCalls, AClosedKeyIsNoLongerAKey) {
    HKEY sub = nullptr;
    ASSERT_EQ(RegOpenKeyExA(key, "Alpha", 0, KEY_READ, &sub), 0);
    EXPECT_EQ(RegCloseKey(sub), 0);
    // RegCloseKey takes the handle by value, so the variable still holds the old one; both a
    // second close and a use of it must be recognised as stale.
    EXPECT_EQ(RegCloseKey(sub), (LONG)ERROR_INVALID_HANDLE);
    char name[8];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(sub, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              (LONG)ERROR_INVALID_HANDLE);
}

TEST_F(RegistryCalls, AnOpenKeyKeepsTheContentsItWasOpenedOn) {
    // This swaps the contents while the handle from SetUp is still open: the old handle goes on
    // finding "Text", while a new open searches the new, empty contents and fails.
    qelva::emu::useRegistryText("REGEDIT4\n", "empty");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Text", nullptr, nullptr, nullptr, &size), 0);
    HKEY again = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ, &again),
              (LONG)ERROR_FILE_NOT_FOUND);
}

// Sets QELVA_REGISTRY (putenv: available on every host this runs on); an
// empty value counts as unset.
void setRegistryVariable(const std::string &value) {
    static char assignment[4096]; // stays the environment's entry on POSIX hosts
    // Each call rewrites the one buffer, and snprintf cuts the assignment at 4095 characters, so a
    // longer path would arrive shortened.
    std::snprintf(assignment, sizeof assignment, "QELVA_REGISTRY=%s", value.c_str());
    putenv(assignment);
}

// Where the registry comes from: QELVA_REGISTRY names the file.
class RegistrySource : public ::testing::Test {
  protected:
    std::string path = ::testing::TempDir() + "qelva_registry_source_test.reg";
    // A test that wrote no file makes the remove fail, which is ignored.
    void TearDown() override {
        std::remove(path.c_str());
        setRegistryVariable("");
        qelva::emu::forgetRegistry();
    }
    void useFile(const std::string &text) {
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before the variable names it.
        std::ofstream(path, std::ios::binary) << text;
        setRegistryVariable(path);
        // Drops contents loaded earlier, so that the next open reads the file just named.
        qelva::emu::forgetRegistry();
    }
    static LONG openTest() {
        HKEY key = nullptr;
        LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Test", 0, KEY_READ, &key);
        if (result == 0)
            RegCloseKey(key);
        return result;
    }
};

TEST_F(RegistrySource, TheNamedFileIsRead) {
    useFile(TEXT);
    EXPECT_EQ(openTest(), 0);
}

// The file is read in blocks: a key that stands past the first few blocks
// is found all the same.
TEST_F(RegistrySource, AFileOfManyBlocksIsReadWhole) {
    std::string text = "REGEDIT4\n";
    // Each round adds 144 characters plus the digits of its number, and the loop stops only at
    // 40000 or more, so the key that is looked for starts beyond that offset. The numbers keep the
    // filler keys distinct.
    for (int key = 0; text.size() < 40000; ++key)
        text += "[HKEY_LOCAL_MACHINE\\Software\\Filler" + std::to_string(key) + "]\n\"A\"=\"" +
                std::string(100, 'x') + "\"\n";
    useFile(text + "[HKEY_LOCAL_MACHINE\\Software\\Test]\n");
    EXPECT_EQ(openTest(), 0);
}

TEST_F(RegistrySource, AMissingFileIsAnEmptyRegistry) {
    // No test writes this name. Such a file counts as an empty registry, and unlike a malformed
    // one it leaves standard error empty.
    setRegistryVariable(path + ".absent");
    qelva::emu::forgetRegistry();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(openTest(), (LONG)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RegistrySource, AMalformedFileIsReportedOnceWithItsLine) {
    useFile("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Test]\n\"A\"=nonsense\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(openTest(), 0) << "what came before the bad line is kept";
    EXPECT_EQ(openTest(), 0);
    std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find(path + ", line 3:"), std::string::npos) << report;
    // The search resumes one character past the first hit; finding nothing there means that the
    // second open did not repeat the report.
    EXPECT_EQ(report.find("line 3", report.find("line 3") + 1), std::string::npos)
        << "reported once: " << report;
}

} // namespace
