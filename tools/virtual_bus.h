// The virtual bus plug-in's commands: injection and statistics. Its header
// is used where the plug-in is part of the build; otherwise the same names
// and layouts are declared here, as its header fixes them.
#pragma once

#include "qelva.h"

#if __has_include(<qelva_virtual.h>)
#include <qelva_virtual.h>
#else
#define QELVA_VIRTUAL_MODE_OWN_RECEPTION 0x1u
#define QELVA_VIRTUAL_MODE_LISTEN_ONLY 0x2u
#define QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD 0x8101u
#define QELVA_VIRTUAL_CMD_INJECT 0x8102u
#define QELVA_VIRTUAL_CMD_STATS 0x8103u
#define QELVA_VIRTUAL_INJECT_STATE 1u
#define QELVA_VIRTUAL_INJECT_ERROR_FRAME 2u
typedef struct QelvaVirtualInject {
    uint32_t kind;
    uint32_t value;
    uint32_t reserved[2];
} QelvaVirtualInject;
typedef struct QelvaVirtualStats {
    uint32_t rxQueued, rxCapacity, rxDropped, txQueued, txCapacity, bitrate, controllerState,
        handles;
    uint64_t framesOnBus, bitsOnBus, clockUs, reserved;
} QelvaVirtualStats;
#endif

static_assert(sizeof(QelvaVirtualInject) == 16, "QelvaVirtualInject size");
static_assert(sizeof(QelvaVirtualStats) == 64, "QelvaVirtualStats size");
