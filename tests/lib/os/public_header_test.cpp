// qelva_emu.h: its record is the platform's, and its calls work from C.
#include "os_test_support.h"
#include "qelva.h"
#include "qelva_emu.h"

#include <cstddef>

extern "C" int qelvaEmuHeaderFromC(void);

namespace {

static_assert(sizeof(_OVERLAPPED) == sizeof(qelva::os::OVERLAPPED), "OVERLAPPED size");
static_assert(offsetof(_OVERLAPPED, hEvent) == offsetof(qelva::os::OVERLAPPED, hEvent),
              "OVERLAPPED.hEvent");

TEST(PublicEmuHeaderTest, CallsWorkFromC) {
    EXPECT_EQ(qelvaEmuHeaderFromC(), 0);
}

TEST(PublicEmuHeaderTest, AnApplicationRecordServesTheLibrary) {
    // The library takes the application's record as its own OVERLAPPED.
    QelvaOverlapped *asLibrarySees = nullptr;
    struct _OVERLAPPED record {};
    asLibrarySees = &record;
    EXPECT_EQ(static_cast<void *>(reinterpret_cast<qelva::os::OVERLAPPED *>(asLibrarySees)),
              static_cast<void *>(&record));
}

} // namespace
