// The load-time attach as a child process sees it when the platform is not
// of the NT family: the attach fails, the detach that follows runs, and the
// warning is shown at each.
#include "os_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const char *const kPlatformVariable = "QELVA_EMU_PLATFORM_ID";

// Runs in the child only (the parent starts it with the variable set).
TEST(ModuleLoadChild, AttachOnAnotherPlatformFails) {
    if (std::getenv(kPlatformVariable) == nullptr)
        GTEST_SKIP() << "runs as the child of ModuleLoadTest";
    EXPECT_FALSE(qelva::emu::loadAttachSucceeded());
    std::vector<qelva::emu::MessageBoxRecord> shown = qelva::emu::messageBoxes();
    ASSERT_EQ(shown.size(), 2u);
    for (const qelva::emu::MessageBoxRecord &box : shown) {
        EXPECT_EQ(box.caption, "QELVA.DLL");
        EXPECT_EQ(box.style, qelva::os::MB_ICONWARNING);
    }
}

std::string thisProgram() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    return std::string(path, static_cast<size_t>(length));
}

TEST(ModuleLoadTest, AChildOnAnotherPlatformFailsToLoad) {
    std::string program = thisProgram();
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(program.find('\''), std::string::npos);
    std::string command = std::string(kPlatformVariable) + "=1 '" + program +
                          "' --gtest_filter=ModuleLoadChild.* 2>&1";
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char chunk[512];
    while (size_t got = fread(chunk, 1, sizeof chunk, child))
        output.append(chunk, got);
    int status = pclose(child);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("QELVA.DLL: This DLL is intended for use with Windows NT"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("1 test"), std::string::npos) << output;
}

} // namespace
