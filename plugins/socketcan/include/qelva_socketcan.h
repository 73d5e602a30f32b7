/*
 * qelva_socketcan.h - the public interface of the SocketCAN plug-in
 * (libqelva_socketcan.so, Linux only, entry "socketcanEntry"): each net is
 * one of the kernel's CAN network interfaces (can0, vcan0, vxcan, slcan...).
 *
 * Valid C99 and C++. Everything here is an addition to qelva.h: the canOpen
 * mode bits, the registry values and the meaning of the status record.
 * docs/socketcan.md describes the behaviour.
 */
#ifndef QELVA_SOCKETCAN_H
#define QELVA_SOCKETCAN_H

#include "qelva.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QELVA_SOCKETCAN_LIBRARY "libqelva_socketcan.so"
#define QELVA_SOCKETCAN_ENTRY_NAME "socketcanEntry"

/* The entry function, exported as "socketcanEntry" (PluginEntry of qelva.h). */
QelvaResult QELVA_CDECL socketcanEntry(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                       uint32_t rxQueueSize, uint32_t txTimeout, uint32_t rxTimeout,
                                       HandleBlock *block);

/* Values of the subkey Net<n> of the plug-in's own subkey. */
#define QELVA_SOCKETCAN_VALUE_INTERFACE "Interface" /* REG_SZ, required: "can0" */
#define QELVA_SOCKETCAN_VALUE_OWN_RECEPTION                                                        \
    "OwnReception" /* dword: 1 every handle gets its own frames */
#define QELVA_SOCKETCAN_VALUE_LISTEN_ONLY "ListenOnly" /* dword: 1 no handle sends */
#define QELVA_SOCKETCAN_VALUE_FD "FD" /* dword: 0 classic only, 1 FD; absent: by MTU */

/* canOpen mode bits (the same bits as the virtual bus's) */
#define QELVA_SOCKETCAN_MODE_OWN_RECEPTION 0x1u /* the handle also receives the frames it sends */
#define QELVA_SOCKETCAN_MODE_LISTEN_ONLY 0x2u   /* the handle never sends: QELVA_ERROR_LOM */

/* flags[0] of a received FrameRecord or FrameRecordT: the frame is one this
 * handle sent, received back through own reception (the kernel's MSG_CONFIRM).
 * FrameRecordX has no byte for it. */
#define QELVA_SOCKETCAN_FLAG_OWN 0x01u

/* StatusRecord as canStatus fills it:
 *   replyWordA      frames waiting to be read (at most 0xFFFF)
 *   replyWordB      QELVA_SOCKETCAN_STATUS_ bits
 *   replyComposite  frames the kernel dropped for this handle's full queue
 *   replyBytes[0]   controller state, a CONTROLLER_STATE_ code
 *   replyBytes[1]   receive error counter (at most 255)
 *   replyBytes[2]   transmit error counter (at most 255)
 *   replyBytes[3]   the kernel's own state number (IFLA_CAN_STATE), 0xFF: none */
#define QELVA_SOCKETCAN_STATUS_UP 0x1u          /* the interface is up */
#define QELVA_SOCKETCAN_STATUS_LISTEN_ONLY 0x2u /* the controller is listen-only */
#define QELVA_SOCKETCAN_STATUS_FD 0x4u          /* the handle passes FD frames */
#define QELVA_SOCKETCAN_STATUS_BITTIMING 0x8u   /* the interface has a settable bit rate */

#ifdef __cplusplus
}
#endif

#endif /* QELVA_SOCKETCAN_H */
