// Runs in a process started with QELVA_EMU_PLATFORM_ID=1: the emulation
// reported a non-NT platform to the load-time attach.
#include "emu/emu_control.h"

#include <gtest/gtest.h>

namespace {

// The refused attach shows one box and the detach after it shows the second. This test has to stay
// first: the next one clears the recorded boxes and leaves the platform check passed.
TEST(AttachOnAnotherPlatform, TheLoadFailsAfterTheWarningIsShownTwice) {
    EXPECT_FALSE(qelva::emu::loadAttachSucceeded());
    auto boxes = qelva::emu::messageBoxes();
    ASSERT_EQ(boxes.size(), 2u) << "once at attach, once at the detach that follows";
    for (const auto &box : boxes) {
        EXPECT_EQ(box.text, "This DLL is intended for use with Windows NT/2000/XP/2003/Vista");
        EXPECT_EQ(box.caption, "QELVA.DLL");
        EXPECT_EQ(box.style, 0x30u);
    }
}

// Clearing drops the boxes left by the load, so the count starts at zero. The detach call on the
// non-NT platform adds one box, the call after the switch to NT passes, and the call after the
// switch back still returns TRUE with the count at 1.
TEST(AttachOnAnotherPlatform, EveryLaterCallOfTheRoutineFailsToo) {
    qelva::emu::clearMessageBoxes();
    EXPECT_EQ(qelva::os::libraryEntryRoutine(nullptr, qelva::os::DLL_THREAD_DETACH, nullptr),
              qelva::os::FALSE);
    EXPECT_EQ(qelva::emu::messageBoxes().size(), 1u);
    qelva::emu::setPlatformId(qelva::os::VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(qelva::os::libraryEntryRoutine(nullptr, qelva::os::DLL_THREAD_ATTACH, nullptr),
              qelva::os::TRUE)
        << "the check runs until it has once passed";
    qelva::emu::setPlatformId(qelva::os::VER_PLATFORM_WIN32_WINDOWS);
    EXPECT_EQ(qelva::os::libraryEntryRoutine(nullptr, qelva::os::DLL_THREAD_ATTACH, nullptr),
              qelva::os::TRUE)
        << "and never again after that";
    EXPECT_EQ(qelva::emu::messageBoxes().size(), 1u);
}

} // namespace
