/**
 * @file qelva_virtual.h
 * The public interface of the virtual CAN bus plug-in (libqelva_virtual.so
 * on Linux, qelva_virtual.dll on Windows, entry "virtualEntry"): one bus per
 * net, shared by every process of the machine.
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

/** @name The plug-in's library file names and the name of its entry function */
/** @{ */
/** The plug-in's library file names and the name of its entry function */
#define QELVA_VIRTUAL_LIBRARY_LINUX "libqelva_virtual.so"
#define QELVA_VIRTUAL_LIBRARY_WINDOWS "qelva_virtual.dll"
#define QELVA_VIRTUAL_ENTRY_NAME "virtualEntry"
/** @} */

/** @name Optional REG_SZ values of the plug-in's registry subkey */
/** @{ */
#define QELVA_VIRTUAL_VALUE_NAMESPACE "Namespace" /**< buses of different namespaces are separate  \
                                                   */
#define QELVA_VIRTUAL_VALUE_GROUP                                                                  \
    "Group" /**< Linux: group given read/write access to the segments */
/** @} */

/** Environment variable that, when set, overrides the "Namespace" value. */
#define QELVA_VIRTUAL_NAMESPACE_ENV "QELVA_VIRTUAL_NAMESPACE"

/** @name canOpen mode bits */
/** @{ */
#define QELVA_VIRTUAL_MODE_OWN_RECEPTION 0x1u /**< the handle also receives the frames it sends */
#define QELVA_VIRTUAL_MODE_LISTEN_ONLY 0x2u   /**< the handle never sends: QELVA_ERROR_LOM */
/** @} */

/** @name canIoctl commands of the plug-in */
/** @{ */
#define QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD 0x8101u /**< in: uint32_t period in ms, 0: off */
#define QELVA_VIRTUAL_CMD_INJECT 0x8102u         /**< in: QelvaVirtualInject */
#define QELVA_VIRTUAL_CMD_STATS 0x8103u          /**< out: QelvaVirtualStats */
/** in: QelvaBaudrateX: the net's standing bit rate and mode, which stay when
 * the program leaves (arbitrationRate NO_BAUDRATE: none, memory speed). A
 * rate a program sets with canSetBaudrate(X) is its own: the net goes back
 * to the standing one when that program's last handle on the net closes. */
#define QELVA_VIRTUAL_CMD_STANDING_BAUDRATE_X 0x8104u
/** @} */

/** @name Kinds of QelvaVirtualInject */
/** @{ */
/** value: CONTROLLER_STATE_OK, _WARN, _ERROR_PASSIVE or _BUS_OFF */
#define QELVA_VIRTUAL_INJECT_STATE 1u
/** value: bits 7..0 error capture byte, 15..8 rx error counter, 23..16 tx error counter */
#define QELVA_VIRTUAL_INJECT_ERROR_FRAME 2u
/** @} */

/** QelvaVirtualInject, 16 bytes: the argument of QELVA_VIRTUAL_CMD_INJECT. */
typedef struct QelvaVirtualInject {
    uint32_t kind;        /**< offset 0: QELVA_VIRTUAL_INJECT_STATE or _ERROR_FRAME */
    uint32_t value;       /**< offset 4: the state code, or the error frame's bytes */
    uint32_t reserved[2]; /**< offset 8: zero */
} QelvaVirtualInject;

/** QelvaVirtualStats, 64 bytes: filled by QELVA_VIRTUAL_CMD_STATS. */
typedef struct QelvaVirtualStats {
    uint32_t rxQueued;   /**< offset 0: frames in this handle's receive queue */
    uint32_t rxCapacity; /**< offset 4: its size, in frames */
    uint32_t rxDropped;  /**< offset 8: frames it dropped for a full queue */
    uint32_t txQueued;   /**< offset 12: frames in this handle's transmit queue */
    uint32_t txCapacity; /**< offset 16: its size, in frames */
    uint32_t bitrate;    /**< offset 20: the net's bit rate in bits/s, 0: none (memory speed) */
    uint32_t controllerState; /**< offset 24: the net's CONTROLLER_STATE_ code */
    uint32_t handles;         /**< offset 28: handles open on the net, in every process */
    uint64_t framesOnBus;     /**< offset 32: frames that crossed the net since it was made */
    uint64_t bitsOnBus;       /**< offset 40: their bits */
    uint64_t clockUs;         /**< offset 48: the shared clock now, in microseconds */
    /** offset 56: frames queued by senders that died, taken back unsent (counted
     * as lost) when their handles were needed */
    uint64_t txDiscarded;
} QelvaVirtualStats;

/** @cond */
QELVA_ASSERT(sizeof(QelvaVirtualInject) == 16, "QelvaVirtualInject size");
QELVA_ASSERT(offsetof(QelvaVirtualInject, value) == 4, "QelvaVirtualInject.value");
QELVA_ASSERT(sizeof(QelvaVirtualStats) == 64, "QelvaVirtualStats size");
QELVA_ASSERT(offsetof(QelvaVirtualStats, handles) == 28, "QelvaVirtualStats.handles");
QELVA_ASSERT(offsetof(QelvaVirtualStats, framesOnBus) == 32, "QelvaVirtualStats.framesOnBus");
QELVA_ASSERT(offsetof(QelvaVirtualStats, clockUs) == 48, "QelvaVirtualStats.clockUs");
QELVA_ASSERT(offsetof(QelvaVirtualStats, txDiscarded) == 56, "QelvaVirtualStats.txDiscarded");
/** @endcond */

/**
 * The entry function, exported as "virtualEntry" (a PluginEntry of
 * qelva.h): the library calls it when canOpen offers the plug-in a net.
 * @param net         the net, 0 to 255.
 * @param mode        QELVA_VIRTUAL_MODE_ bits.
 * @param txQueueSize transmit queue size, in frames.
 * @param rxQueueSize receive queue size, in frames.
 * @param txTimeout   transmit timeout, in milliseconds.
 * @param rxTimeout   receive timeout, in milliseconds.
 * @param block       the handle block being opened.
 * @return QELVA_SUCCESS (0) when the plug-in took the handle; otherwise why not.
 */
QelvaResult QELVA_CDECL virtualEntry(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                     uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout,
                                     HandleBlock *block);

#ifdef __cplusplus
}
#endif

#endif /* QELVA_VIRTUAL_H */
