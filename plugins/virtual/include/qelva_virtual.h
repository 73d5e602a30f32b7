/*
 * qelva_virtual.h - the public interface of the virtual CAN bus plug-in
 * (libqelva_virtual.so on Linux, qelva_virtual.dll on Windows, entry
 * "virtualEntry"): one bus per net, shared by every process of the machine.
 *
 * Valid C99 and C++. Everything here is an addition to qelva.h: the canOpen
 * mode bits the plug-in gives meaning to, its own canIoctl commands and their
 * argument records. docs/virtual-bus.md describes the behaviour.
 */
#ifndef QELVA_VIRTUAL_H
#define QELVA_VIRTUAL_H

#include "qelva.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The plug-in's library file names and the name of its entry function. */
#define QELVA_VIRTUAL_LIBRARY_LINUX "libqelva_virtual.so"
#define QELVA_VIRTUAL_LIBRARY_WINDOWS "qelva_virtual.dll"
#define QELVA_VIRTUAL_ENTRY_NAME "virtualEntry"

/* Optional REG_SZ values of the plug-in's registry subkey. */
#define QELVA_VIRTUAL_VALUE_NAMESPACE "Namespace" /* buses of different namespaces are separate */
#define QELVA_VIRTUAL_VALUE_GROUP                                                                  \
    "Group" /* Linux: group given read/write access to the segments                                \
             */

/* Environment variable that, when set, overrides the "Namespace" value. */
#define QELVA_VIRTUAL_NAMESPACE_ENV "QELVA_VIRTUAL_NAMESPACE"

/* canOpen mode bits */
#define QELVA_VIRTUAL_MODE_OWN_RECEPTION 0x1u /* the handle also receives the frames it sends */
#define QELVA_VIRTUAL_MODE_LISTEN_ONLY 0x2u   /* the handle never sends: QELVA_ERROR_LOM */

/* canIoctl commands of the plug-in */
#define QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD 0x8101u /* in: uint32_t period in ms, 0: off */
#define QELVA_VIRTUAL_CMD_INJECT 0x8102u         /* in: QelvaVirtualInject */
#define QELVA_VIRTUAL_CMD_STATS 0x8103u          /* out: QelvaVirtualStats */
/* in: QelvaBaudrateX: the net's standing bit rate and mode, which stay when
 * the program leaves (arbitrationRate NO_BAUDRATE: none, memory speed). A
 * rate a program sets with canSetBaudrate(X) is its own: the net goes back
 * to the standing one when that program's last handle on the net closes. */
#define QELVA_VIRTUAL_CMD_STANDING_BAUDRATE_X 0x8104u

/* Kinds of QelvaVirtualInject */
#define QELVA_VIRTUAL_INJECT_STATE 1u /* value: CONTROLLER_STATE_OK/WARN/ERROR_PASSIVE/BUS_OFF */
/* value: bits 7..0 error capture byte, 15..8 rx error counter, 23..16 tx error counter */
#define QELVA_VIRTUAL_INJECT_ERROR_FRAME 2u

/* QelvaVirtualInject, 16 bytes: the argument of QELVA_VIRTUAL_CMD_INJECT. */
typedef struct QelvaVirtualInject {
    uint32_t kind;
    uint32_t value;
    uint32_t reserved[2]; /* zero */
} QelvaVirtualInject;

/*
 * QelvaVirtualStats, 64 bytes: filled by QELVA_VIRTUAL_CMD_STATS.
 *   rxQueued, rxCapacity, rxDropped  this handle's receive queue
 *   txQueued, txCapacity             this handle's transmit queue
 *   bitrate                          the net's bit rate in bits per second, 0: none (memory speed)
 *   controllerState                  the net's CONTROLLER_STATE_* code
 *   handles                          handles open on the net, in every process
 *   framesOnBus, bitsOnBus           frames and bits that crossed the net since it was created
 *   clockUs                          the shared clock now, in microseconds
 *   txDiscarded                      frames queued by senders that died, taken back unsent
 *                                    (counted as lost) when their handles were needed
 */
typedef struct QelvaVirtualStats {
    uint32_t rxQueued;
    uint32_t rxCapacity;
    uint32_t rxDropped;
    uint32_t txQueued;
    uint32_t txCapacity;
    uint32_t bitrate;
    uint32_t controllerState;
    uint32_t handles;
    uint64_t framesOnBus;
    uint64_t bitsOnBus;
    uint64_t clockUs;
    uint64_t txDiscarded;
} QelvaVirtualStats;

QELVA_ASSERT(sizeof(QelvaVirtualInject) == 16, "QelvaVirtualInject size");
QELVA_ASSERT(offsetof(QelvaVirtualInject, value) == 4, "QelvaVirtualInject.value");
QELVA_ASSERT(sizeof(QelvaVirtualStats) == 64, "QelvaVirtualStats size");
QELVA_ASSERT(offsetof(QelvaVirtualStats, handles) == 28, "QelvaVirtualStats.handles");
QELVA_ASSERT(offsetof(QelvaVirtualStats, framesOnBus) == 32, "QelvaVirtualStats.framesOnBus");
QELVA_ASSERT(offsetof(QelvaVirtualStats, clockUs) == 48, "QelvaVirtualStats.clockUs");
QELVA_ASSERT(offsetof(QelvaVirtualStats, txDiscarded) == 56, "QelvaVirtualStats.txDiscarded");

/* The entry function, exported as "virtualEntry" (PluginEntry of qelva.h). */
QelvaResult QELVA_CDECL virtualEntry(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                     uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout,
                                     HandleBlock *block);

#ifdef __cplusplus
}
#endif

#endif /* QELVA_VIRTUAL_H */
