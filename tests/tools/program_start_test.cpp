// The qelva program's own answers (--version, --help, usage errors) come
// without the library, every command with it, and each prints exactly what the
// tool prints in-process. The library shows whether it attached: on a
// platform it refuses, its attach puts a message on standard error.
#include "child_process.h"
#include "qelva.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qelva::test {

using namespace qelva::tool;

namespace {

struct StartCase {
    std::vector<std::string> arguments;
    bool attaches;
};

void PrintTo(const StartCase &run, std::ostream *out) {
    *out << "qelva";
    for (const std::string &argument : run.arguments)
        *out << ' ' << argument;
}

const StartCase START_CASES[] = {
    {{"--version"}, false},
    {{"-V"}, false},
    {{"--version", "status"}, false},
    {{"--help"}, false},
    {{"-h"}, false},
    {{"help"}, false},
    {{}, false},
    {{"bogus"}, false},
    {{"--bogus"}, false},
    {{"error", "0"}, true},
    {{"frame", "123#AA55"}, true},
    {{"help", "error"}, true},
    {{"error", "--help"}, true},
};

// A platform the library refuses (not the NT family): its attach fails with
// a message box, which the emulation prints on standard error.
const std::vector<std::pair<std::string, std::string>> REFUSED_PLATFORM = {
    {"QELVA_EMU_PLATFORM_ID", "1"}};

class ProgramStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ProgramStart, AnswersAsInProcessAndAttachesOnlyForCommands) {
    const StartCase &run = GetParam();
    std::string name =
        "program_start_" + std::to_string(getpid()) + "_" + std::to_string(&run - START_CASES);
    std::vector<std::string> command = run.arguments;
    command.insert(command.begin(), QELVA_PROGRAM);
    ChildProcess program(command, REFUSED_PLATFORM, name + ".out", name + ".err");
    int status = program.wait();
    std::string out = program.out(), err = program.err();
    unlink((name + ".out").c_str());
    unlink((name + ".err").c_str());

    ToolRun expected = runTool(run.arguments);
    EXPECT_EQ(status, expected.status);
    EXPECT_EQ(out, expected.out);
    bool attached = contains(err, "QELVA.DLL");
    EXPECT_EQ(attached, run.attaches) << err;
    if (!run.attaches) {
        EXPECT_EQ(err, expected.err);
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ProgramStart, ::testing::ValuesIn(START_CASES));

TEST(ProgramStart, VersionLineIsTheLibraryVersion) {
    ToolRun run = runTool({"--version"});
    EXPECT_EQ(run.status, 0);
    char line[32];
    std::snprintf(line, sizeof line, "qelva %u.%u.%u\n", unsigned(LIBRARY_VERSION >> 12),
                  unsigned(LIBRARY_VERSION >> 8 & 0xF), unsigned(LIBRARY_VERSION & 0xFF));
    EXPECT_EQ(run.out, line);
}

} // namespace

} // namespace qelva::test
