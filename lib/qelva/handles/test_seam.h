// Points in the handle layer at which a test can stop a thread, to replay an
// exact interleaving of callers and closers. Only the library objects that the
// test programs link define QELVA_TEST_SEAMS; in the shipped library every
// point compiles to nothing.
#pragma once

#include "qelva.h"

namespace qelva::seam {

enum class Point : int {
    afterHandleTest, // a call's handle test passed; the pin comes next
    pinning,         // the pin has read the count and not yet raised it
    beforeCall,      // the block is pinned; the table is read next
    openPublished,   // canOpen: the block carries the signature; the backend opens next
};

#ifdef QELVA_TEST_SEAMS
// Called on the calling thread at every point while set; null: none.
using Hook = void (*)(Point point, HandleBlock *block);
void setHook(Hook hook);
void reach(Point point, HandleBlock *block);
#define QELVA_SEAM(point, block) ::qelva::seam::reach(::qelva::seam::Point::point, block)
#else
#define QELVA_SEAM(point, block) ((void)0)
#endif

} // namespace qelva::seam
