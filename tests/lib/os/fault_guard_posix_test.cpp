// The POSIX fault guard leaves faults outside guarded calls to whoever
// handled them before: the application's handler, a sanitizer's, or the
// default action. Each case runs in a fresh child process.
#include "os_test_support.h"

#include <csignal>
#include <unistd.h>

namespace {

uint32_t faults(void *) {
    *qelva::test::unmappedWord() = 1;
    return 0;
}

void faultOutsideAGuard() {
    faults(nullptr);
}

void guardOnce() {
    uint32_t result = 0;
    uint32_t code = 0;
    if (qelva::os::runGuarded(faults, nullptr, &result, &code) ||
        code != qelva::os::EXCEPTION_ACCESS_VIOLATION)
        _exit(3); // the guard itself failed
}

void applicationHandler(int) {
    _exit(42);
}

class FaultGuardChainingTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FaultGuardChainingTest, AnApplicationHandlerInstalledBeforeKeepsUnguardedFaults) {
    EXPECT_EXIT(
        {
            struct sigaction action {};
            action.sa_handler = applicationHandler;
            sigemptyset(&action.sa_mask);
            sigaction(SIGSEGV, &action, nullptr);
            guardOnce();
            faultOutsideAGuard();
            _exit(4); // not reached
        },
        ::testing::ExitedWithCode(42), "");
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(FaultGuardChainingTest, UnguardedFaultsStillReachTheSanitizer) {
    EXPECT_EXIT(
        {
            guardOnce();
            faultOutsideAGuard();
            _exit(4);
        },
        ::testing::ExitedWithCode(1), "AddressSanitizer: SEGV");
}
#elif !defined(__SANITIZE_THREAD__)
TEST_F(FaultGuardChainingTest, UnguardedFaultsGetTheDefaultAction) {
    EXPECT_EXIT(
        {
            guardOnce();
            faultOutsideAGuard();
            _exit(4);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}
#endif

} // namespace
