// qelva.dll as an application sees it: loaded by name from the program's
// folder, exporting exactly the listed names under both conventions, and
// giving the same results through either name with the stack left as each
// convention demands. Only calls that need no device are made.
#include "exports_text.h"
#include "measured_call.h"
#include "qelva.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace {

// Over the emulation the library keeps its own last-error value, which the
// application does not see, and its per-thread state keeps the module loaded
// until the threads that used it end.
#ifdef QELVA_DLL_OVER_EMULATION
constexpr bool lastErrorIsThePlatforms = false;
constexpr bool libraryUnloads = false;
#else
// When this is true, runThrough compares GetLastError with the value a case gives; otherwise that
// part of the case is skipped and the result and stack checks still run.
constexpr bool lastErrorIsThePlatforms = true;
constexpr bool libraryUnloads = true;
#endif

// The number after the @ is the size of the arguments in bytes, four for each 32-bit word:
// canClose takes one word and becomes __canClose@4, canOpen takes seven and becomes __canOpen@28.
std::string aliasName(const qelva::test::ListedExport &listed) {
    return "__" + listed.name + "@" + std::to_string(listed.argumentBytes);
}

// The strings are copies, so a directory stays usable after the module is freed. functionCount
// comes from the address table and can exceed names.size(), because an entry may be exported by
// ordinal alone.
struct ExportDirectory {
    std::string moduleName;
    uint32_t functionCount = 0;
    std::vector<std::string> names;
};

// Walks the headers of the image as it is mapped in memory. An HMODULE is the image's base
// address, and every address in the headers is an offset from it, so each step adds base again.
// The module must be loaded and must have an export directory; neither is checked here.
ExportDirectory readExportDirectory(HMODULE module) {
    const auto *base = reinterpret_cast<const BYTE *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    // The 32-bit header type is required: the 64-bit optional header has another layout, and
    // DataDirectory would be read at the wrong offset.
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto *exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
    ExportDirectory directory;
    directory.moduleName = reinterpret_cast<const char *>(base + exports->Name);
    directory.functionCount = exports->NumberOfFunctions;
    // AddressOfNames leads to an array of offsets, not to the text itself. Its length is
    // NumberOfNames, which need not equal NumberOfFunctions.
    const auto *names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        directory.names.emplace_back(reinterpret_cast<const char *>(base + names[i]));
    return directory;
}

// Holds one reference to the library for a whole suite. BothConventions inherits the static
// functions and the same module variable, so its suite loads the library anew after the previous
// suite has freed it and set the variable back to null.
class LoadedLibrary : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { module = LoadLibraryA("qelva.dll"); }
    static void TearDownTestSuite() {
        if (module)
            FreeLibrary(module);
        module = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use module
    // without checking it.
    void SetUp() override { ASSERT_NE(module, nullptr) << "LoadLibraryA error " << GetLastError(); }

    static const void *address(const std::string &name) {
        return reinterpret_cast<const void *>(GetProcAddress(module, name.c_str()));
    }
    // The caller must name a pointer type with the right convention and parameters, as nothing
    // here can check it; a missing export gives null. The step through void (*)() keeps GCC from
    // warning about a cast between unlike function types.
    template <typename Function> static Function resolve(const char *name) {
        return reinterpret_cast<Function>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }

    static HMODULE module;
};
HMODULE LoadedLibrary::module = nullptr;

TEST_F(LoadedLibrary, ExportsExactlyTheListedNames) {
    std::set<std::string> expected;
    for (const auto &listed : qelva::test::listedExports()) {
        expected.insert(listed.name);
        expected.insert(aliasName(listed));
    }
    // 64 is 32 functions with two names each. The set folds repeated names together, so a function
    // listed twice fails here as well as one left out.
    ASSERT_EQ(expected.size(), 64u);

    const ExportDirectory directory = readExportDirectory(module);
    EXPECT_EQ(directory.moduleName, "qelva.dll");
    EXPECT_EQ(directory.functionCount, 64u) << "entries without a name are exported too";
    const std::set<std::string> exported(directory.names.begin(), directory.names.end());
    // Comparing the set with expected could not reveal a repeated name, so the sizes are compared
    // first.
    EXPECT_EQ(directory.names.size(), exported.size()) << "a name is exported twice";
    EXPECT_EQ(exported, expected);
    // The table was read by hand above; here the loader itself must find each name, as it does for
    // an application.
    for (const std::string &name : expected) {
        EXPECT_NE(address(name), nullptr) << name;
    }
}

// What the calls read and write; the arguments point into it.
struct CallState {
    QelvaHandle handle;
    int32_t count;
    uint32_t word;
    QelvaBaudrateX bitrateX;
    OVERLAPPED overlapped;
    FrameRecord frames[2];
    FrameRecordT framesT[2];
    FrameRecordX framesX[2];
    FrameRecord record;
    QelvaInfoRecord info;
    EventFormatState formatState;
    FrameBitImage image;
    char text[64];

    // Runs before every call. It changes the contents but not the addresses, so arguments built
    // once by callCases stay valid. The members must remain plain data, because memset overwrites
    // the whole object.
    void reset() {
        std::memset(this, 0, sizeof *this);
        // A recognisable value that is neither null nor the invalid handle, so a case can tell an
        // output left alone from one that was written.
        handle = reinterpret_cast<QelvaHandle>(uintptr_t{0x5A5A5A5A});
        // Not zero, so countIsZero passes only if the call itself cleared the count.
        count = 5;
        word = 16;
        // Leaves no terminator in the buffer: a string comparison succeeds only if the call wrote
        // its own.
        std::memset(text, 'x', sizeof text);
    }
};

// Loses nothing in a 32-bit process, where a pointer fills exactly one argument word; in a 64-bit
// one it would cut the address.
uint32_t address32(const void *pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

struct CallCase {
    const char *intent;
    const char *function;
    // One element for each four-byte stack slot, in the order of the declaration. The test checks
    // the total against the listed argument bytes before it calls.
    std::vector<uint32_t> arguments;
    QelvaResult expected;
    std::optional<DWORD> lastError;               // checked when given
    std::function<void(const CallState &)> check; // more checks after the call
};

// Allocated on first use and kept until the process ends. Reading it works and writing raises an
// access violation, which is how the tests make a library call fault on an output buffer.
void *readOnlyPage() {
    static void *page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    return page;
}

// The arguments hold addresses inside s, so s must stay in place for as long as the cases are
// used. Where a case has two faults, its expected result also fixes which one is reported: canTake
// with a null handle and a null count must give 87, not 6.
std::vector<CallCase> callCases(CallState &s) {
    const uint32_t null = 0;
    const uint32_t noHandle = 0;
    const uint32_t readOnly = address32(readOnlyPage());
    // The expected last error is the exception code itself, both for a write to the read-only page
    // and for a read through a null frame.
    const uint32_t accessViolation = 0xC0000005;
    auto countIsZero = [](const CallState &state) { EXPECT_EQ(state.count, 0); };
    return {
        {"net above 255",
         "canOpen",
         {0x100, 0, 16, 16, 0, 0, address32(&s.handle)},
         87,
         {},
         [](const CallState &state) {
             // A refused net number must leave the caller's handle as it was, whereas the next
             // case expects a failed open to store the invalid handle.
             EXPECT_EQ(state.handle, reinterpret_cast<QelvaHandle>(uintptr_t{0x5A5A5A5A}));
         }},
        {"no device object",
         "canOpen",
         {0, 0, 16, 16, 0, 0, address32(&s.handle)},
         2,
         {},
         [](const CallState &state) { EXPECT_EQ(state.handle, QELVA_INVALID_HANDLE_VALUE); }},
        {"null handle", "canClose", {noHandle}, 6, {}, {}},
        {"null handle", "canSetBaudrate", {noHandle, 0x14}, 6, {}, {}},
        {"null handle", "canGetBaudrate", {noHandle, address32(&s.word)}, 6, {}, {}},
        {"null handle", "canSetBaudrateX", {noHandle, address32(&s.bitrateX)}, 6, {}, {}},
        {"null handle", "canGetBaudrateX", {noHandle, address32(&s.bitrateX)}, 6, {}, {}},
        {"null handle", "canIdAdd", {noHandle, 0x123}, 6, {}, {}},
        {"null handle", "canIdDelete", {noHandle, 0x123}, 6, {}, {}},
        {"null handle", "canIdRegionAdd", {noHandle, 0x100, address32(&s.word)}, 6, {}, {}},
        {"null handle", "canIdRegionDelete", {noHandle, 0x100, address32(&s.word)}, 6, {}, {}},
        {"null handle clears the count",
         "canGetOverlappedResult",
         {noHandle, address32(&s.overlapped), address32(&s.count), 1},
         6,
         {},
         countIsZero},
        {"null handle clears the count",
         "canGetOverlappedResultT",
         {noHandle, address32(&s.overlapped), address32(&s.count), 1},
         6,
         {},
         countIsZero},
        {"null handle clears the count",
         "canGetOverlappedResultX",
         {noHandle, address32(&s.overlapped), address32(&s.count), 1},
         6,
         {},
         countIsZero},
        {"null count before the handle",
         "canTake",
         {noHandle, address32(s.frames), null},
         87,
         {},
         {}},
        {"null handle",
         "canRead",
         {noHandle, address32(s.frames), address32(&s.count), null},
         6,
         {},
         {}},
        {"null count before the handle",
         "canSend",
         {noHandle, address32(s.frames), null},
         87,
         {},
         {}},
        {"null handle",
         "canWrite",
         {noHandle, address32(s.frames), address32(&s.count), null},
         6,
         {},
         {}},
        {"identifier outside the event range",
         "canSendEvent",
         {noHandle, address32(&s.record)},
         87,
         {},
         {}},
        {"null handle", "canReadEvent", {noHandle, address32(&s.record), null}, 6, {}, {}},
        {"null record before the handle", "canStatus", {noHandle, null}, 87, {}, {}},
        {"null handle", "canIoctl", {noHandle, QELVA_CMD_GET_INFO, address32(&s.info)}, 6, {}, {}},
        {"null handle",
         "canTakeT",
         {noHandle, address32(s.framesT), address32(&s.count)},
         6,
         {},
         {}},
        {"null handle",
         "canReadT",
         {noHandle, address32(s.framesT), address32(&s.count), null},
         6,
         {},
         {}},
        {"null handle",
         "canSendT",
         {noHandle, address32(s.framesT), address32(&s.count)},
         6,
         {},
         {}},
        {"null handle",
         "canWriteT",
         {noHandle, address32(s.framesT), address32(&s.count), null},
         6,
         {},
         {}},
        {"null handle",
         "canTakeX",
         {noHandle, address32(s.framesX), address32(&s.count)},
         6,
         {},
         {}},
        {"null handle",
         "canReadX",
         {noHandle, address32(s.framesX), address32(&s.count), null},
         6,
         {},
         {}},
        {"null handle",
         "canSendX",
         {noHandle, address32(s.framesX), address32(&s.count)},
         6,
         {},
         {}},
        {"null handle",
         "canWriteX",
         {noHandle, address32(s.framesX), address32(&s.count), null},
         6,
         {},
         {}},
        {"name of a code",
         "canFormatError",
         {6, QELVA_TEXT_NAME, address32(s.text), sizeof s.text},
         0,
         {},
         [](const CallState &state) { EXPECT_STREQ(state.text, "QELVA_INVALID_HANDLE"); }},
        {"text kind refused",
         "canFormatError",
         {6, 7, address32(s.text), sizeof s.text},
         87,
         {},
         {}},
        {"buffer that cannot be written",
         "canFormatError",
         {0, QELVA_TEXT_DESCRIPTION, readOnly, 64},
         87,
         accessViolation,
         {}},
        {"null state",
         "canFormatEvent",
         {address32(&s.record), null, address32(s.text), 64},
         87,
         {},
         {}},
        {"buffer that cannot be written",
         "canFormatEvent",
         {address32(&s.record), address32(&s.formatState), readOnly, 64},
         87,
         accessViolation,
         {}},
        {"a data frame",
         "canFormatFrame",
         {address32(&s.record), address32(&s.image), 0},
         0,
         {},
         [](const CallState &state) { EXPECT_GT(state.image.bitCount, 0); }},
        {"null frame", "canFormatFrame", {null, address32(&s.image), 0}, 87, accessViolation, {}},
    };
}

// Frames and events the cases hand over.
void prepareRecords(CallState &s, const CallCase &call) {
    // Must follow reset, which would wipe these values. Functions not named here get zeroed
    // records. The copy into a string makes the comparisons below compare text, not pointers.
    const std::string function = call.function;
    if (function == "canSendEvent") {
        // The handle is null too, so the expected 87 shows that the identifier is checked before
        // the handle.
        s.record.id = 0x123; // a frame, not an event
    } else if (function == "canFormatEvent") {
        // A well-formed event, so that the refusal comes from the null state or the read-only
        // buffer and not from the record.
        s.record.id = EVENT_CONTROLLER_STATE;
        s.record.len = 2;
    } else if (function == "canFormatFrame") {
        s.record.id = 0x123;
        s.record.len = 2;
        s.record.data[0] = 0xAA;
        s.record.data[1] = 0x55;
    }
}

class BothConventions : public LoadedLibrary {
  protected:
    // Runs one case through one exported name. bytesLeftExpected tells the conventions apart:
    // under cdecl the caller removes the arguments, so all their bytes are still there on return;
    // under stdcall the callee has removed them and 0 remain.
    void runThrough(const std::string &name, uint32_t bytesLeftExpected, const CallCase &call) {
        SCOPED_TRACE(name);
        const void *function = address(name);
        // Ends only this function; the caller goes on with the next name.
        ASSERT_NE(function, nullptr);
        state.reset();
        prepareRecords(state, call);
        // Without this mark, an access violation code left by the call through the first name
        // could pass for the result of the second.
        SetLastError(0x5EED);
        const qelva::test::MeasuredCall result =
            qelva::test::callMeasuringStack(function, call.arguments);
        // Read straight after the call, since the checks below may call system functions that
        // change it.
        const DWORD lastError = GetLastError();
        EXPECT_EQ(result.result, call.expected);
        EXPECT_EQ(result.bytesLeftOnStack, bytesLeftExpected);
        if (call.lastError && lastErrorIsThePlatforms) {
            EXPECT_EQ(lastError, *call.lastError);
        }
        // Cases without further checks hold an empty function, and calling that would throw.
        if (call.check) {
            call.check(state);
        }
    }

    // Part of the fixture, so its address is the same for every case of the test.
    CallState state{};
};

TEST_F(BothConventions, SameResultsAndEachConventionsStack) {
    const auto listed = qelva::test::listedExports();
    std::set<std::string> called;
    for (const CallCase &call : callCases(state)) {
        SCOPED_TRACE(std::string(call.function) + ": " + call.intent);
        auto entry = std::find_if(listed.begin(), listed.end(),
                                  [&](const auto &e) { return e.name == call.function; });
        ASSERT_NE(entry, listed.end());
        // A wrong number of words would upset the stack: the stdcall alias removes its own fixed
        // amount, whatever was pushed. For canOpen, 7 words times 4 must be 28.
        ASSERT_EQ(call.arguments.size() * 4, entry->argumentBytes);
        runThrough(entry->name, entry->argumentBytes, call);
        runThrough(aliasName(*entry), 0, call);
        called.insert(call.function);
    }
    // Several cases may share a function, so distinct names are counted. Each was found in the
    // list above, so equal sizes mean none was left out.
    EXPECT_EQ(called.size(), listed.size()) << "every exported function is called";
}

// The pointer types of the header reach the aliases with the compiler's own
// stdcall calls.
TEST_F(LoadedLibrary, HeaderPointerTypesCallTheAliases) {
    auto close = resolve<canCloseStdcall>("__canClose@4");
    auto read = resolve<canReadStdcall>("__canRead@16");
    auto format = resolve<canFormatErrorStdcall>("__canFormatError@16");
    auto open = resolve<canOpenStdcall>("__canOpen@28");
    ASSERT_TRUE(close && read && format && open);
    EXPECT_EQ(close(nullptr), 6u);
    FrameRecord frames[1];
    int32_t count = 1;
    EXPECT_EQ(read(nullptr, frames, &count, nullptr), 6u);
    char text[32];
    EXPECT_EQ(format(QELVA_INVALID_PARAMETER, QELVA_TEXT_NAME, text, sizeof text), 0u);
    EXPECT_STREQ(text, "QELVA_INVALID_PARAMETER");
    QelvaHandle handle = nullptr;
    // 0x100 is 256, one above the highest net, so the call is refused without needing a device.
    EXPECT_EQ(open(0x100, 0, 0, 0, 0, 0, &handle), 87u);
}

// Unloading takes the library's fault handler with it: an exception raised
// afterwards must not be handed to code that is gone.
LONG CALLBACK continueAfterOwnCode(EXCEPTION_POINTERS *exception) {
    // Continuing makes RaiseException return to its caller, which is allowed because it is raised
    // with no flags. Other exceptions go on to the next handler.
    return exception->ExceptionRecord->ExceptionCode == 0xE0510002 ? EXCEPTION_CONTINUE_EXECUTION
                                                                   : EXCEPTION_CONTINUE_SEARCH;
}

// Uses no fixture, because the suite's own reference in LoadedLibrary would keep the library
// loaded after FreeLibrary.
TEST(Unload, LeavesNoHandlerBehind) {
    for (int cycle = 0; cycle < 3; ++cycle) {
        HMODULE module = LoadLibraryA("qelva.dll");
        ASSERT_NE(module, nullptr);
        using FormatError = QelvaResult(QELVA_CDECL *)(QelvaResult, uint32_t, char *, uint32_t);
        auto format = reinterpret_cast<FormatError>(
            reinterpret_cast<void (*)()>(GetProcAddress(module, "canFormatError")));
        ASSERT_NE(format, nullptr);
        // The write faults inside the library, so its fault handling has really been used before
        // it is unloaded.
        EXPECT_EQ(format(0, QELVA_TEXT_NAME, static_cast<char *>(readOnlyPage()), 64), 87u);
        ASSERT_TRUE(FreeLibrary(module));
        if (libraryUnloads) {
            ASSERT_EQ(GetModuleHandleA("qelva.dll"), nullptr) << "the library is still loaded";
        }

        // The 0 puts this handler last in the chain. One left behind by the library would
        // therefore be called first and show itself; placed in front, this handler would end the
        // search and hide it.
        void *handler = AddVectoredExceptionHandler(0, continueAfterOwnCode);
        RaiseException(0xE0510002, 0, 0, nullptr);
        // Removed in each cycle, so the next one again starts without a handler of the test's own.
        RemoveVectoredExceptionHandler(handler);
    }
}

} // namespace
