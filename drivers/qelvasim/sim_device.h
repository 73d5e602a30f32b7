/* The simulated device's shared declarations: a net (one device object),
 * a handle on it (one file object), the frame every format converts to, and
 * the parts that act on them. */
#ifndef QELVASIM_SIM_DEVICE_H
#define QELVASIM_SIM_DEVICE_H

#include <ntddk.h>

#include "qelvasim_control.h"

#define SIM_POOL_TAG 0x6D69536Du /* "mSim" */

/* The widest record of the driver interface: every transfer format is
 * converted to and from it. */
typedef struct SimFrame {
    uint32_t id;
    uint8_t len;
    uint8_t flags;
    uint8_t reserved[2];
    uint32_t timestampLow;
    uint32_t timestampHigh;
    uint8_t data[64];
} SimFrame;
_Static_assert(sizeof(SimFrame) == 80, "SimFrame is the 80-byte record");

/* Settings that set and get requests store per net. */
#define SIM_SETTING_BYTES 24u

typedef struct SimNet {
    uint32_t net;
    KSPIN_LOCK lock;
    LIST_ENTRY handles;    /* SimHandle.link */
    LIST_ENTRY heldIrps;   /* requests a rule left pending */
    LIST_ENTRY orphanIrps; /* held requests whose handle closed: ended at unload */
    QelvasimControl rules[QELVASIM_RULES_PER_NET];
    uint32_t ruleCount;
    uint16_t driverVersion;
    uint32_t baudrate;
    uint8_t baudrateX[SIM_SETTING_BYTES];
    HANDLE directory;   /* \??\CAN<net>, kept open so that it lives */
    WCHAR linkText[32]; /* \??\CAN<net>\<net>, the link to the device object */
    BOOLEAN linked;
} SimNet;

typedef struct SimHandle {
    LIST_ENTRY link;
    SimNet *net;
    uint32_t mode;
    uint32_t txCapacity;
    uint32_t rxTimeout;
    SimFrame *queue; /* ring of capacity frames, null before the first setup request */
    uint32_t capacity;
    uint32_t head;
    uint32_t count;
    uint32_t dropped;
    LIST_ENTRY pendingReads; /* reads waiting for frames, oldest first */
    KTIMER readTimer;        /* ends the waiting reads whose receive timeout passed */
    KDPC readTimeout;
    BOOLEAN closing;     /* no timer is armed any more */
    BOOLEAN timerArmed;  /* the timer holds one of the references */
    uint32_t references; /* the file's, and the armed timer's */
} SimHandle;

/* The receive timeout that waits without a limit; the status of a read that
 * timed out (the caller sees it unchanged). */
#define SIM_WAIT_FOREVER 0xFFFFFFFFu
#define SIM_STATUS_RX_TIMEOUT ((NTSTATUS)0xE0000001L)

/* An IRP on one of our lists keeps its links in Tail.Overlay.ListEntry. */
#define SIM_IRP_LINK(irp) (&(irp)->Tail.Overlay.ListEntry)
#define SIM_IRP_OF(entry) CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry)

/* nets.c */
NTSTATUS simCreateNets(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void simDeleteNets(PDRIVER_OBJECT driver);
void simResetNet(SimNet *net);

/* dispatch.c */
NTSTATUS NTAPI simDispatchCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI simDispatchCleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI simDispatchClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI simDispatchControl(PDEVICE_OBJECT device, PIRP irp);

/* requests.c: one request of the driver interface; STATUS_PENDING when the
 * IRP was queued (marked pending), otherwise the IRP's status with its
 * Information set, not yet completed. */
NTSTATUS simServeRequest(SimHandle *handle, PIRP irp, uint32_t code, void *buffer,
                         uint32_t inputLength, uint32_t outputLength);

/* bus.c */
uint32_t simSendFrames(SimHandle *sender, const uint8_t *records, uint32_t recordSize,
                       uint32_t count, LIST_ENTRY *completed);
uint32_t simTakeFrames(SimHandle *handle, uint8_t *out, uint32_t recordSize, uint32_t count);
void simServePendingReads(SimHandle *handle, LIST_ENTRY *completed);
void simConvertIn(SimFrame *frame, const uint8_t *record, uint32_t recordSize);
void simCompleteList(LIST_ENTRY *completed);
void simInitReadTimer(SimHandle *handle);
void simQueueRead(SimHandle *handle, PIRP irp);
void simReleaseHandle(SimHandle *handle);
void simFreeHandle(SimHandle *handle);

#endif
