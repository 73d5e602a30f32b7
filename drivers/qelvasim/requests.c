/* The requests of the driver interface: the setup requests, the status
 * request, the frame transfers and the control commands, each by its
 * control code, with the input and reply lengths the library uses. */
#include "sim_device.h"

/* Answers one control request on an open handle by looking its code up in a static table, whose
   entry names the handling and the byte lengths. Frame transfers leave that path early and count
   whole records, because their lengths vary; the other requests must first bring the table's
   minimum lengths. Input and reply share one buffer, so a handler reads what it needs before
   writing over it. Queue sizes, mode and receive timeout belong to the handle, baud rates to the
   net and thus to its other handles too. The net's spin lock guards the receive ring and the
   handle list. */
enum RequestKind {
    SETUP_QUEUES,
    SETUP_MODE,
    SETUP_TIMEOUTS,
    STATUS_REPLY,
    TAKE,
    READ,
    SEND,
    SET_BAUDRATE,
    GET_BAUDRATE,
    SET_BAUDRATE_X,
    GET_BAUDRATE_X,
    INFO_REPLY,
    PLAIN, /* input checked, the reply's bytes zero but its first word the code */
};

/* One row of the request table. For the non-transfer kinds both lengths are minimums, so a longer
   buffer is accepted and the reply still counts output bytes. Transfer rows carry output 0, since
   their byte count comes from the number of frames moved. */
typedef struct RequestEntry {
    uint32_t code;
    uint8_t kind;
    uint16_t input;  /* bytes the request must bring; for transfers the record size */
    uint16_t output; /* bytes of the reply */
} RequestEntry;

/* X(code, kind, input, output) */
#define SIM_REQUESTS(X)                                                                            \
    X(0x8000203C, SETUP_QUEUES, 8, 0)                                                              \
    X(0x80002010, SETUP_MODE, 4, 0)                                                                \
    X(0x80002014, SETUP_TIMEOUTS, 8, 0)                                                            \
    X(0x80002200, STATUS_REPLY, 40, 40)                                                            \
    X(0x80002028, TAKE, 16, 0)                                                                     \
    X(0x8000202C, READ, 16, 0)                                                                     \
    X(0x80002018, SEND, 16, 0)                                                                     \
    X(0x8000201C, SEND, 16, 0)                                                                     \
    X(0x80002068, TAKE, 24, 0)                                                                     \
    X(0x8000206C, READ, 24, 0)                                                                     \
    X(0x8000207C, SEND, 24, 0)                                                                     \
    X(0x80002080, SEND, 24, 0)                                                                     \
    X(0x80002084, TAKE, 80, 0)                                                                     \
    X(0x80002088, READ, 80, 0)                                                                     \
    X(0x8000208C, SEND, 80, 0)                                                                     \
    X(0x80002090, SEND, 80, 0)                                                                     \
    X(0x8000200C, SET_BAUDRATE, 4, 0)                                                              \
    X(0x80002048, GET_BAUDRATE, 0, 4)                                                              \
    X(0x80002098, SET_BAUDRATE_X, 24, 0)                                                           \
    X(0x8000209C, GET_BAUDRATE_X, 0, 24)                                                           \
    X(0x80002250, INFO_REPLY, 256, 256)                                                            \
    X(0x80002050, PLAIN, 0, 0)                                                                     \
    X(0x80002054, PLAIN, 0, 4)                                                                     \
    X(0x80002058, PLAIN, 0, 4)                                                                     \
    X(0x8000205C, PLAIN, 0, 4)                                                                     \
    X(0x80002060, PLAIN, 4, 0)                                                                     \
    X(0x80002064, PLAIN, 0, 4)                                                                     \
    X(0x80002230, PLAIN, 0, 8)                                                                     \
    X(0x8000222C, PLAIN, 0, 8)                                                                     \
    X(0x80002204, PLAIN, 0, 0)                                                                     \
    X(0x80002208, PLAIN, 0, 0)                                                                     \
    X(0x80002070, PLAIN, 8, 0)                                                                     \
    X(0x8000220C, PLAIN, 16, 0)                                                                    \
    X(0x8000221C, PLAIN, 16, 0)                                                                    \
    X(0x80002214, PLAIN, 16, 0)                                                                    \
    X(0x80002210, PLAIN, 16, 0)                                                                    \
    X(0x80002218, PLAIN, 16, 0)                                                                    \
    X(0x80002254, PLAIN, 80, 0)                                                                    \
    X(0x8000223C, PLAIN, 0, 0)                                                                     \
    X(0x80002240, PLAIN, 0, 0)                                                                     \
    X(0x80002238, PLAIN, 32, 0)                                                                    \
    X(0x8000225C, PLAIN, 4, 0)                                                                     \
    X(0x80002260, PLAIN, 0, 4)                                                                     \
    X(0x80002268, PLAIN, 0, 80)                                                                    \
    X(0x8000226C, PLAIN, 0, 0)                                                                     \
    X(0x80002270, PLAIN, 0, 4)                                                                     \
    X(0x80002264, PLAIN, 0, 40)                                                                    \
    X(0x80002078, PLAIN, 12, 0)                                                                    \
    X(0x80002248, PLAIN, 80, 0)                                                                    \
    X(0x8000224C, PLAIN, 80, 0)                                                                    \
    X(0x800022AC, PLAIN, 0, 4)                                                                     \
    X(0x800022B0, PLAIN, 4, 0)                                                                     \
    X(0x800022B4, PLAIN, 4, 128)                                                                   \
    X(0x800022B8, PLAIN, 232, 0)                                                                   \
    X(0x800022BC, PLAIN, 4, 0)                                                                     \
    X(0x800022C0, PLAIN, 4, 0)                                                                     \
    X(0x800022C4, PLAIN, 4, 0)                                                                     \
    X(0x80002290, PLAIN, 4, 0)                                                                     \
    X(0x80002294, PLAIN, 0, 4)                                                                     \
    X(0x80002298, PLAIN, 4, 0)                                                                     \
    X(0x8000229C, PLAIN, 0, 4)                                                                     \
    X(0x80002094, PLAIN, 0, 4)                                                                     \
    X(0x800020A4, PLAIN, 0, 4)                                                                     \
    X(0x800020A0, PLAIN, 4, 0)                                                                     \
    X(0x80002020, PLAIN, 16, 0)                                                                    \
    X(0x800021E4, PLAIN, 4, 0)                                                                     \
    X(0x80002008, PLAIN, 8, 0)                                                                     \
    X(0x80002234, PLAIN, 0, 4)                                                                     \
    X(0x80002244, PLAIN, 508, 508)                                                                 \
    X(0x80002074, PLAIN, 8, 0)                                                                     \
    X(0x8000228C, PLAIN, 0, 0)                                                                     \
    X(0x800022A0, PLAIN, 0, 24)                                                                    \
    X(0x800022A4, PLAIN, 0, 40)

/* Turns each row of the list into one initializer, so the column order of the rows must stay that
   of the struct's fields. The array takes its size from the rows, and a new request needs just a
   new row unless it needs a new kind. */
#define SIM_REQUEST_ENTRY(code, kind, input, output) {code, kind, input, output},
static const RequestEntry requestTable[] = {SIM_REQUESTS(SIM_REQUEST_ENTRY)};

/* Linear search in table order. Codes must stay unique, because a second row with the same code
   would never be reached. The pointer returned refers to static storage and needs no release. */
static const RequestEntry *findRequest(uint32_t code) {
    /* The bound is derived from the array itself, so it follows when rows are added or removed. */
    for (uint32_t index = 0; index < sizeof requestTable / sizeof requestTable[0]; ++index)
        if (requestTable[index].code == code)
            return &requestTable[index];
    /* Null tells simServeRequest to refuse the code with STATUS_INVALID_DEVICE_REQUEST. */
    return NULL;
}

/* Reads 32 bits at a byte offset by copying, which makes no demand on the alignment of the buffer.
   There is no bounds check here: the caller must know that offset + 4 bytes are present, which the
   table's input length ensures for the setup and baud rate requests. */
static uint32_t word(const void *buffer, uint32_t offset) {
    uint32_t value;
    RtlCopyMemory(&value, (const uint8_t *)buffer + offset, sizeof value);
    return value;
}

/* The writing counterpart of word, with the same duty on the caller: the reply must have room for
   offset + 4 bytes. */
static void putWord(void *buffer, uint32_t offset, uint32_t value) {
    RtlCopyMemory((uint8_t *)buffer + offset, &value, sizeof value);
}

/* Stores 16 bits in the machine's byte order. Callers cast wider values down first, so what should
   happen to a value above 0xFFFF has to be decided before the call. */
static void putHalf(void *buffer, uint32_t offset, uint16_t value) {
    RtlCopyMemory((uint8_t *)buffer + offset, &value, sizeof value);
}

/* Maps a requested size to the one used: 0 gives 256, 100 stays 100, and 5000 becomes 1024. The
   result is therefore never 0, and the ring allocation in setQueues is at most 1024 * 80 = 81920
   bytes. */
static uint32_t queueLimit(uint32_t requested) {
    if (requested == 0)
        return QELVASIM_DEFAULT_QUEUE;
    return requested < QELVASIM_MAX_QUEUE ? requested : QELVASIM_MAX_QUEUE;
}

/* Queue sizes: a fresh receive ring; frames already queued are dropped. */
static NTSTATUS setQueues(SimHandle *handle, const void *input) {
    /* The second word sizes the receive ring, the first one the send side, which gets no ring here
       but a limit on the frames taken from one send request. */
    uint32_t capacity = queueLimit(word(input, 4));
    /* Allocated before the lock is taken, so that a failure returns with the old ring and both old
       limits untouched. The memory is nonpaged because the ring is used while a spin lock is held,
       when a page fault cannot be served. */
    SimFrame *queue =
        (SimFrame *)ExAllocatePoolWithTag(NonPagedPool, capacity * sizeof(SimFrame), SIM_POOL_TAG);
    if (!queue)
        return STATUS_INSUFFICIENT_RESOURCES;
    SimNet *net = handle->net;
    KIRQL irql;
    /* Pointer, capacity, head and count change as one step under the lock. A holder of the lock
       that saw the new pointer with the old capacity or head could index outside the ring. */
    KeAcquireSpinLock(&net->lock, &irql);
    SimFrame *old = handle->queue;
    handle->queue = queue;
    handle->capacity = capacity;
    handle->head = 0;
    handle->count = 0;
    handle->txCapacity = queueLimit(word(input, 0));
    KeReleaseSpinLock(&net->lock, irql);
    /* The old ring is already unhooked from the handle, so it can be freed after the lock is
       released. It is null on the first setup request. */
    if (old)
        ExFreePoolWithTag(old, SIM_POOL_TAG);
    return STATUS_SUCCESS;
}

/* Replaces the whole mode rather than adding bits, so sending 0 switches both options off. With
   any unknown bit set the request fails and the previous mode stays: 0x3 is accepted, 0x4 is
   refused. */
static NTSTATUS setMode(SimHandle *handle, const void *input) {
    uint32_t mode = word(input, 0);
    if (mode & ~(QELVASIM_MODE_OWN_RECEPTION | QELVASIM_MODE_LISTEN_ONLY))
        return STATUS_INVALID_PARAMETER;
    handle->mode = mode;
    return STATUS_SUCCESS;
}

/* The status reply: the version at 8, the net at 10, the frames waiting at
 * 12, the frames dropped at 14 (low half) and 32 (top byte), the handles
 * open on the net at 16, the mode at 30. */
static void fillStatus(SimHandle *handle, void *buffer) {
    SimNet *net = handle->net;
    KIRQL irql;
    /* The counters, the version and the list walk are taken under one hold of the lock, so they
       describe the same moment and no entry is unlinked during the walk. The reply is written from
       the local copies afterwards, which keeps the hold short. */
    KeAcquireSpinLock(&net->lock, &irql);
    uint32_t waiting = handle->count;
    uint32_t dropped = handle->dropped;
    uint16_t version = net->driverVersion;
    uint16_t handles = 0;
    /* The list is circular and its head is a bare link inside the net, not a handle, so the walk
       ends on returning to it. The handle asking is counted when it is on the list. */
    for (LIST_ENTRY *entry = net->handles.Flink; entry != &net->handles; entry = entry->Flink)
        ++handles;
    KeReleaseSpinLock(&net->lock, irql);
    /* The first 8 bytes stay as the caller sent them. The other 32 of the 40 are cleared before
       the fields are put in, so the positions not filled below read as zero instead of echoing the
       input. */
    RtlZeroMemory((uint8_t *)buffer + 8, 32);
    putHalf(buffer, 8, version);
    putHalf(buffer, 10, (uint16_t)net->net);
    /* Clamped, not cut: 0x10000 waiting frames would otherwise be reported as 0. */
    putHalf(buffer, 12, (uint16_t)(waiting > 0xFFFF ? 0xFFFF : waiting));
    /* The drop counter is split over two places: 0x01000005 gives 5 here and 1 in byte 32. */
    putHalf(buffer, 14, (uint16_t)dropped);
    putHalf(buffer, 16, handles);
    putHalf(buffer, 30, (uint16_t)handle->mode);
    ((uint8_t *)buffer)[32] = (uint8_t)(dropped >> 24);
}

/* The information record: the library's fields kept, the driver's head
 * carries the net and the version. */
static void fillInfo(SimHandle *handle, void *buffer) {
    /* Just the first 6 of the 256 bytes are overwritten; the rest go back as they came in. The
       mark at 4 is stored low byte first, 0x53 and then 0x51, so it reads "SQ" in memory. */
    putHalf(buffer, 0, (uint16_t)handle->net->net);
    putHalf(buffer, 2, handle->net->driverVersion);
    putHalf(buffer, 4, 0x5153); /* "SQ" */
}

/* Moves frames in records of the entry's size, 16, 24 or 80 bytes. A buffer that is no multiple of
   the size is not an error: its tail is ignored, so 40 bytes hold two 16-byte records. Too small a
   buffer gives a count of 0 and success with 0 bytes. */
static NTSTATUS serveTransfer(SimHandle *handle, PIRP irp, const RequestEntry *entry, void *buffer,
                              uint32_t inputLength, uint32_t outputLength) {
    uint32_t size = entry->input;
    if (entry->kind == SEND) {
        uint32_t count = inputLength / size;
        /* The handle's send limit cuts the request short without failing it; the caller learns
           from the returned byte count how many records were accepted. */
        if (count > handle->txCapacity)
            count = handle->txCapacity;
        /* Must be an initialised, empty list before simSendFrames gets it. The requests collected
           there are completed after the send has returned. */
        LIST_ENTRY completed;
        InitializeListHead(&completed);
        uint32_t accepted = simSendFrames(handle, (const uint8_t *)buffer, size, count, &completed);
        simCompleteList(&completed);
        irp->IoStatus.Information = accepted * size;
        return STATUS_SUCCESS;
    }
    uint32_t count = outputLength / size;
    /* A take never waits: with nothing queued it succeeds at once with 0 bytes. */
    if (entry->kind == TAKE) {
        irp->IoStatus.Information = simTakeFrames(handle, (uint8_t *)buffer, size, count) * size;
        return STATUS_SUCCESS;
    }
    /* A read: frames waiting, or none and no wait; otherwise it waits, at most
       the receive timeout. */
    SimNet *net = handle->net;
    KIRQL irql;
    /* The test and the queuing of the read happen under one hold of the lock, so setQueues cannot
       swap the ring between them. A read waits when it has room for a record, the ring exists and
       is empty, and the receive timeout is not 0. */
    KeAcquireSpinLock(&net->lock, &irql);
    if (count == 0 || handle->count > 0 || handle->rxTimeout == 0 || !handle->queue) {
        KeReleaseSpinLock(&net->lock, irql);
        /* The byte count comes from what simTakeFrames really took, not from the handle's count
           tested above, since the lock has been released in between. */
        irp->IoStatus.Information = simTakeFrames(handle, (uint8_t *)buffer, size, count) * size;
        return STATUS_SUCCESS;
    }
    /* The mark has to come before the IRP is put on the list. Once it is queued and the lock is
       released, another thread may complete it, so the IRP must not be touched after that point. */
    IoMarkIrpPending(irp);
    simQueueRead(handle, irp);
    KeReleaseSpinLock(&net->lock, irql);
    return STATUS_PENDING;
}

/* Returns the status without completing the IRP, and sets Information on the paths that do not
   pend. For STATUS_PENDING the IRP belongs to the handle's waiting reads, and the caller must
   leave it alone. */
NTSTATUS simServeRequest(SimHandle *handle, PIRP irp, uint32_t code, void *buffer,
                         uint32_t inputLength, uint32_t outputLength) {
    /* Set first so that each refusal below reports 0 bytes returned. */
    irp->IoStatus.Information = 0;
    const RequestEntry *entry = findRequest(code);
    if (!entry)
        return STATUS_INVALID_DEVICE_REQUEST;
    /* Transfers branch off before the length check, as their entry's input is a record size and
       not a minimum: a read brings no such input, its room being in the output length. */
    if (entry->kind == TAKE || entry->kind == READ || entry->kind == SEND)
        return serveTransfer(handle, irp, entry, buffer, inputLength, outputLength);
    if (inputLength < entry->input || outputLength < entry->output)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    switch (entry->kind) {
    case SETUP_QUEUES:
        status = setQueues(handle, buffer);
        break;
    case SETUP_MODE:
        status = setMode(handle, buffer);
        break;
    case SETUP_TIMEOUTS:
        /* Only the second word is kept. For a read, 0 means do not wait and SIM_WAIT_FOREVER means
           no limit; reads already waiting are not touched here. */
        handle->rxTimeout = word(buffer, 4);
        break;
    case STATUS_REPLY:
        fillStatus(handle, buffer);
        break;
    case SET_BAUDRATE:
        handle->net->baudrate = word(buffer, 0);
        break;
    case GET_BAUDRATE:
        putWord(buffer, 0, handle->net->baudrate);
        break;
    case SET_BAUDRATE_X:
        /* The copy length equals the 24 bytes in the table rows of the set and get requests. The
           three must change together, or the copy would run past what the length check covers. */
        RtlCopyMemory(handle->net->baudrateX, buffer, SIM_SETTING_BYTES);
        break;
    case GET_BAUDRATE_X:
        RtlCopyMemory(buffer, handle->net->baudrateX, SIM_SETTING_BYTES);
        break;
    case INFO_REPLY:
        fillInfo(handle, buffer);
        break;
    default:
        /* Reached by the PLAIN kind. Clearing the reply first keeps input bytes from being
           returned, and the code in the first word lets a test see which request was answered. Any
           non-zero output in a PLAIN row must be at least 4 for that word to fit, as the present
           rows are. */
        if (entry->output) {
            RtlZeroMemory(buffer, entry->output);
            putWord(buffer, 0, code);
        }
        break;
    }
    /* A failed setup request keeps the 0 set at the start. Successful ones report the table's
       reply length, even when the caller offered a larger buffer. */
    if (NT_SUCCESS(status))
        irp->IoStatus.Information = entry->output;
    return status;
}
