// qelva.dll for x86-64 as a 64-bit application sees it: an x86-64 image,
// loaded by name from the program's folder, exporting exactly the 32 plain
// names (x86-64 has one calling convention, so there are no stdcall aliases),
// with full 64-bit pointers passed through. Only calls that need no device
// are made.
#include "exports_text.h"
#include "qelva.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Loads qelva.dll into a 64-bit process and checks it from outside, with no device present. One
// test walks the export table of the loaded image and compares it with the expected list; the
// others fetch functions by name and call them with high addresses, false handles and unwritable
// buffers. The library is loaded once for the whole suite, and each test first checks that the
// load succeeded. The build stops here if pointers are not 8 bytes wide, since the address checks
// would then mean nothing.
static_assert(sizeof(void *) == 8, "this program is the 64-bit client");

struct ExportDirectory {
    uint16_t machine = 0;
    std::string moduleName;
    // Counts the entries of the address table, including functions exported by ordinal without a
    // name, so a nameless export makes it exceed the number of names.
    uint32_t functionCount = 0;
    std::set<std::string> names;
    // Kept beside the set because a set merges duplicates: a name exported twice raises this
    // number but not the size of names.
    size_t nameEntries = 0;
};

// Works on an image mapped by the loader, where the module handle is the base address and the
// offsets in the headers are relative to it. The names are copied into strings, so the result does
// not depend on the module staying loaded.
ExportDirectory readExportDirectory(HMODULE module) {
    const auto *base = reinterpret_cast<const BYTE *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
    ExportDirectory directory;
    directory.machine = nt->FileHeader.Machine;
    const IMAGE_DATA_DIRECTORY &entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto *exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
    directory.moduleName = reinterpret_cast<const char *>(base + exports->Name);
    directory.functionCount = exports->NumberOfFunctions;
    // The name table holds 32-bit offsets from the base even in a 64-bit image, so its elements
    // are DWORDs and not pointers.
    const auto *names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        directory.names.emplace(reinterpret_cast<const char *>(base + names[i]));
    directory.nameEntries = exports->NumberOfNames;
    return directory;
}

class LoadedLibrary : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { module = LoadLibraryA("qelva.dll"); }
    static void TearDownTestSuite() {
        if (module)
            FreeLibrary(module);
        module = nullptr;
    }
    void SetUp() override { ASSERT_NE(module, nullptr) << "LoadLibraryA error " << GetLastError(); }

    // Gives null when the name is not exported, so callers check before calling. The prototype
    // comes from the header through decltype, which does not make the program link against the
    // function. The step through void (*)() avoids compiler warnings about casting between
    // unrelated function types.
    template <typename Function> static Function resolve(const char *name) {
        return reinterpret_cast<Function>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }

    static HMODULE module;
};
HMODULE LoadedLibrary::module = nullptr;

TEST_F(LoadedLibrary, IsAnX64ImageExportingThePlainNamesOnly) {
    std::set<std::string> expected;
    for (const auto &listed : qelva::test::listedExports())
        expected.insert(listed.name);
    // Checks the list itself first: a shortened list would otherwise make the comparisons below
    // fail for the wrong reason.
    ASSERT_EQ(expected.size(), 32u);

    const ExportDirectory directory = readExportDirectory(module);
    EXPECT_EQ(directory.machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(directory.moduleName, "qelva.dll");
    EXPECT_EQ(directory.functionCount, 32u) << "entries without a name are exported too";
    EXPECT_EQ(directory.nameEntries, directory.names.size()) << "a name is exported twice";
    EXPECT_EQ(directory.names, expected);
    for (const auto &listed : qelva::test::listedExports()) {
        EXPECT_NE(GetProcAddress(module, listed.name.c_str()), nullptr) << listed.name;
        // Builds the decorated form a 32-bit stdcall export would have: a function canClose with 4
        // argument bytes gives __canClose@4.
        const std::string alias = "__" + listed.name + "@" + std::to_string(listed.argumentBytes);
        EXPECT_EQ(GetProcAddress(module, alias.c_str()), nullptr) << alias;
    }
}

// Memory far above 4 GiB, so that a pointer cut to 32 bits anywhere on the
// way would miss it.
template <typename T> T *highMemory() {
    // MEM_TOP_DOWN asks for the highest free address. The result is null on failure, and otherwise
    // zero-filled memory that the caller gives back with VirtualFree.
    void *memory =
        VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE);
    return static_cast<T *>(memory);
}

TEST_F(LoadedLibrary, PointersAboveFourGigabytesArriveWhole) {
    char *text = highMemory<char>();
    ASSERT_NE(text, nullptr);
    // The flag is a request to the system, so the address is checked before the test relies on it.
    ASSERT_GT(reinterpret_cast<uintptr_t>(text), uintptr_t{0xFFFFFFFF})
        << "no memory above 4 GiB to test with";
    auto format = resolve<decltype(&canFormatError)>("canFormatError");
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format(QELVA_INVALID_HANDLE, QELVA_TEXT_NAME, text, 64), QELVA_SUCCESS);
    EXPECT_STREQ(text, "QELVA_INVALID_HANDLE");

    auto open = resolve<decltype(&canOpen)>("canOpen");
    // The handle sits one page behind the text in the same allocation, out of reach of the 64
    // characters, and is released together with it.
    auto *handle = reinterpret_cast<QelvaHandle *>(text + 4096);
    *handle = nullptr;
    EXPECT_EQ(open(0, 0, 16, 16, 0, 0, handle), QELVA_NET_NOT_FOUND);
    // The handle started as null, so a write of just the lower half would leave 0x00000000FFFFFFFF
    // and fail here.
    EXPECT_EQ(*handle, QELVA_INVALID_HANDLE_VALUE) << "all 64 bits set";
    VirtualFree(text, 0, MEM_RELEASE);
}

// A handle with bits above 31 that is not a handle block of ours: the
// library must test the whole pointer and answer 6, not fault.
TEST_F(LoadedLibrary, HandleFunctionsRefuseWhatIsNoHandle) {
    uint32_t *notABlock = highMemory<uint32_t>();
    ASSERT_NE(notABlock, nullptr);
    // The memory is readable, so the library can look at the first word and refuse the block by
    // its content.
    notABlock[0] = 0; // not HANDLE_MAGIC
    const auto fake = static_cast<QelvaHandle>(notABlock);
    FrameRecord frames[2] = {};
    int32_t count = 2;
    auto close = resolve<decltype(&canClose)>("canClose");
    auto read = resolve<decltype(&canRead)>("canRead");
    auto send = resolve<decltype(&canSend)>("canSend");
    auto status = resolve<decltype(&canStatus)>("canStatus");
    auto overlapped = resolve<decltype(&canGetOverlappedResult)>("canGetOverlappedResult");
    ASSERT_TRUE(close && read && send && status && overlapped);
    EXPECT_EQ(close(nullptr), QELVA_INVALID_HANDLE);
    EXPECT_EQ(close(fake), QELVA_INVALID_HANDLE);
    EXPECT_EQ(read(fake, frames, &count, nullptr), QELVA_INVALID_HANDLE);
    // Both arguments are wrong here, and the result shows which is tested first: the missing count
    // gives an invalid parameter before the handle is looked at. The status call below does the
    // same with its missing record.
    EXPECT_EQ(send(fake, frames, nullptr), QELVA_INVALID_PARAMETER) << "count before handle";
    EXPECT_EQ(status(fake, nullptr), QELVA_INVALID_PARAMETER);
    count = 5;
    OVERLAPPED record{};
    EXPECT_EQ(overlapped(fake, &record, &count, 1), QELVA_INVALID_HANDLE);
    // The count was 5 before the call, so the library clears it even when it refuses the handle.
    EXPECT_EQ(count, 0);
    VirtualFree(notABlock, 0, MEM_RELEASE);
}

// The fault guard on x86-64: a write into a read-only page inside a
// formatting function comes back as 87 with the fault's code as the
// thread's last error, and the caller goes on.
TEST_F(LoadedLibrary, FormattingFaultsComeBackAsInvalidParameter) {
    auto format = resolve<decltype(&canFormatError)>("canFormatError");
    auto formatEvent = resolve<decltype(&canFormatEvent)>("canFormatEvent");
    auto formatFrame = resolve<decltype(&canFormatFrame)>("canFormatFrame");
    ASSERT_TRUE(format && formatEvent && formatFrame);
    void *page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    ASSERT_NE(page, nullptr);
    // Repeated so that a guard that worked once but was not restored after the first fault would
    // be noticed.
    for (int round = 0; round < 3; ++round) {
        // Clears the last error so that the access-violation code checked below must come from
        // this call.
        SetLastError(0);
        EXPECT_EQ(format(0, QELVA_TEXT_DESCRIPTION, static_cast<char *>(page), 64),
                  QELVA_INVALID_PARAMETER);
        EXPECT_EQ(GetLastError(), 0xC0000005u);
        FrameRecord event{};
        event.id = EVENT_CONTROLLER_STATE;
        event.len = 2;
        EventFormatState state{};
        SetLastError(0);
        EXPECT_EQ(formatEvent(&event, &state, static_cast<char *>(page), 64),
                  QELVA_INVALID_PARAMETER);
        EXPECT_EQ(GetLastError(), 0xC0000005u);
        FrameBitImage image{};
        EXPECT_EQ(formatFrame(nullptr, &image, 0), QELVA_INVALID_PARAMETER);
    }
    VirtualFree(page, 0, MEM_RELEASE);

    FrameRecord frame{};
    frame.id = 0x123;
    frame.len = 2;
    frame.data[0] = 0xAA;
    frame.data[1] = 0x55;
    FrameBitImage image{};
    // After the faults, ordinary formatting still succeeds on the same thread.
    EXPECT_EQ(formatFrame(&frame, &image, 0), QELVA_SUCCESS);
    EXPECT_GT(image.bitCount, 0);
}

} // namespace
