/*
 * Holds one hook shared by all threads.
 */
#include "handles/test_seam.h"

#ifdef QELVA_TEST_SEAMS
#include <atomic>

namespace qelva::seam {
namespace {
std::atomic<Hook> currentHook{nullptr};
}

void setHook(Hook hook) {
    currentHook.store(hook, std::memory_order_release);
}

void reach(Point point, HandleBlock *block) {
    // Loaded once, so a concurrent setHook(nullptr) cannot make the call go through null.
    if (Hook hook = currentHook.load(std::memory_order_acquire))
        hook(point, block);
}

} // namespace qelva::seam
#endif
