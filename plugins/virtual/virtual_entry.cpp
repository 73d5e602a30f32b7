// The plug-in's entry function. Not yet serving nets: every offer is refused.
#include "qelva_virtual.h"

extern "C" QelvaResult QELVA_CDECL virtualEntry(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                uint32_t, HandleBlock *) {
    return QELVA_NET_NOT_FOUND;
}
