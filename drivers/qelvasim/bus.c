/* The bus inside the driver: a frame sent on a net reaches every handle of
 * that net (the sender only in own-reception mode), into each handle's
 * receive ring, dropped and counted when the ring is full; a read waiting
 * on a handle takes the frames as they come. */
#include "sim_device.h"

/* The record formats of 16, 24 and 80 bytes, all read from and written to
 * the one frame: identifier, length byte, the 80-byte form's flag byte,
 * timestamp, data (8 bytes in the short forms). */
void simConvertIn(SimFrame *frame, const uint8_t *record, uint32_t recordSize) {
    RtlZeroMemory(frame, sizeof *frame);
    RtlCopyMemory(&frame->id, record, 4);
    frame->len = record[4];
    if (recordSize == sizeof(SimFrame)) {
        frame->flags = record[5];
        RtlCopyMemory(frame->data, record + 16, sizeof frame->data);
    } else {
        RtlCopyMemory(frame->data, record + 8, 8);
    }
}

static void convertOut(const SimFrame *frame, uint8_t *record, uint32_t recordSize) {
    if (recordSize == sizeof(SimFrame)) {
        RtlCopyMemory(record, frame, sizeof *frame);
        return;
    }
    RtlZeroMemory(record, recordSize);
    RtlCopyMemory(record, &frame->id, 4);
    record[4] = frame->len;
    RtlCopyMemory(record + 8, frame->data, 8);
    if (recordSize == 24) {
        RtlCopyMemory(record + 16, &frame->timestampLow, 4);
        RtlCopyMemory(record + 20, &frame->timestampHigh, 4);
    }
}

static uint32_t recordSizeOf(uint32_t readCode) {
    switch (readCode) {
    case 0x8000206C:
        return 24;
    case 0x80002088:
        return 80;
    default:
        return 16;
    }
}

/* Moves up to count frames from the ring into records; the net's lock held. */
static uint32_t takeLocked(SimHandle *handle, uint8_t *out, uint32_t recordSize, uint32_t count) {
    uint32_t moved = 0;
    while (moved < count && handle->count > 0) {
        convertOut(&handle->queue[handle->head], out + moved * recordSize, recordSize);
        handle->head = (handle->head + 1) % handle->capacity;
        --handle->count;
        ++moved;
    }
    return moved;
}

uint32_t simTakeFrames(SimHandle *handle, uint8_t *out, uint32_t recordSize, uint32_t count) {
    KIRQL irql;
    KeAcquireSpinLock(&handle->net->lock, &irql);
    uint32_t moved = handle->queue ? takeLocked(handle, out, recordSize, count) : 0;
    KeReleaseSpinLock(&handle->net->lock, irql);
    return moved;
}

/* Reads waiting on the handle take what the ring holds, oldest read first;
 * the ones served go to the completed list. The net's lock held. */
void simServePendingReads(SimHandle *handle, LIST_ENTRY *completed) {
    while (handle->count > 0 && !IsListEmpty(&handle->pendingReads)) {
        PIRP irp = SIM_IRP_OF(RemoveHeadList(&handle->pendingReads));
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        uint32_t size = recordSizeOf(stack->Parameters.DeviceIoControl.IoControlCode);
        uint32_t count = stack->Parameters.DeviceIoControl.OutputBufferLength / size;
        uint32_t moved =
            takeLocked(handle, (uint8_t *)irp->AssociatedIrp.SystemBuffer, size, count);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = moved * size;
        InsertTailList(completed, SIM_IRP_LINK(irp));
    }
}

static void stamp(SimFrame *frame) {
    LARGE_INTEGER now = KeQueryPerformanceCounter(NULL);
    frame->timestampLow = (uint32_t)now.LowPart;
    frame->timestampHigh = (uint32_t)now.HighPart;
    if (!frame->timestampLow && !frame->timestampHigh)
        frame->timestampLow = 1;
}

/* Every record of one send reaches the queues before any waiting read is
 * served, so that a read waiting for several frames takes them together. */
uint32_t simSendFrames(SimHandle *sender, const uint8_t *records, uint32_t recordSize,
                       uint32_t count, LIST_ENTRY *completed) {
    if (sender->mode & QELVASIM_MODE_LISTEN_ONLY)
        return 0;
    SimNet *net = sender->net;
    KIRQL irql;
    KeAcquireSpinLock(&net->lock, &irql);
    for (uint32_t index = 0; index < count; ++index) {
        SimFrame frame;
        simConvertIn(&frame, records + index * recordSize, recordSize);
        stamp(&frame);
        for (LIST_ENTRY *entry = net->handles.Flink; entry != &net->handles; entry = entry->Flink) {
            SimHandle *receiver = CONTAINING_RECORD(entry, SimHandle, link);
            if (!receiver->queue)
                continue;
            if (receiver == sender && !(sender->mode & QELVASIM_MODE_OWN_RECEPTION))
                continue;
            if (receiver->count == receiver->capacity) {
                ++receiver->dropped;
                continue;
            }
            receiver->queue[(receiver->head + receiver->count) % receiver->capacity] = frame;
            ++receiver->count;
        }
    }
    for (LIST_ENTRY *entry = net->handles.Flink; entry != &net->handles; entry = entry->Flink)
        simServePendingReads(CONTAINING_RECORD(entry, SimHandle, link), completed);
    KeReleaseSpinLock(&net->lock, irql);
    return count;
}

void simCompleteList(LIST_ENTRY *completed) {
    while (!IsListEmpty(completed)) {
        PIRP irp = SIM_IRP_OF(RemoveHeadList(completed));
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

/* Milliseconds of the performance counter. */
static uint64_t nowMs(void) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    return (uint64_t)counter.QuadPart * 1000u / (uint64_t)frequency.QuadPart;
}

/* A waiting read's deadline lives in its IRP's driver context, in two halves. */
static void setDeadline(PIRP irp, uint64_t deadline) {
    irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)(uint32_t)deadline;
    irp->Tail.Overlay.DriverContext[1] = (PVOID)(ULONG_PTR)(uint32_t)(deadline >> 32);
}

static uint64_t deadlineOf(PIRP irp) {
    return (uint64_t)(uint32_t)(ULONG_PTR)irp->Tail.Overlay.DriverContext[0] |
           (uint64_t)(uint32_t)(ULONG_PTR)irp->Tail.Overlay.DriverContext[1] << 32;
}

/* Arms the handle's timer for its earliest deadline; the net's lock held. */
static void armReadTimer(SimHandle *handle, uint64_t now) {
    uint64_t earliest = UINT64_MAX;
    for (LIST_ENTRY *entry = handle->pendingReads.Flink; entry != &handle->pendingReads;
         entry = entry->Flink) {
        uint64_t deadline = deadlineOf(SIM_IRP_OF(entry));
        if (deadline < earliest)
            earliest = deadline;
    }
    if (earliest == UINT64_MAX || handle->closing)
        return;
    uint64_t wait = earliest > now ? earliest - now : 1;
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)(wait * 10000u); /* relative, in 100 ns */
    /* An armed timer holds a reference: its routine may still run after the
       close, which then leaves the freeing to it. */
    if (!handle->timerArmed) {
        handle->timerArmed = TRUE;
        ++handle->references;
    }
    KeSetTimer(&handle->readTimer, due, &handle->readTimeout);
}

static void NTAPI endTimedOutReads(PKDPC dpc, PVOID context, PVOID unused1, PVOID unused2) {
    (void)dpc;
    (void)unused1;
    (void)unused2;
    SimHandle *handle = (SimHandle *)context;
    LIST_ENTRY completed;
    InitializeListHead(&completed);
    KIRQL irql;
    KeAcquireSpinLock(&handle->net->lock, &irql);
    handle->timerArmed = FALSE;
    uint64_t now = nowMs();
    LIST_ENTRY *entry = handle->pendingReads.Flink;
    while (entry != &handle->pendingReads) {
        LIST_ENTRY *next = entry->Flink;
        PIRP irp = SIM_IRP_OF(entry);
        if (deadlineOf(irp) <= now) {
            RemoveEntryList(entry);
            irp->IoStatus.Status = SIM_STATUS_RX_TIMEOUT;
            irp->IoStatus.Information = 0;
            InsertTailList(&completed, entry);
        }
        entry = next;
    }
    armReadTimer(handle, now);
    BOOLEAN last = --handle->references == 0;
    KeReleaseSpinLock(&handle->net->lock, irql);
    simCompleteList(&completed);
    if (last)
        simFreeHandle(handle);
}

void simInitReadTimer(SimHandle *handle) {
    KeInitializeTimer(&handle->readTimer);
    KeInitializeDpc(&handle->readTimeout, endTimedOutReads, handle);
}

/* Queues a read that found no frames; it waits at most the handle's receive
 * timeout. The net's lock held; the IRP already marked pending. */
void simQueueRead(SimHandle *handle, PIRP irp) {
    uint64_t now = nowMs();
    setDeadline(irp, handle->rxTimeout == SIM_WAIT_FOREVER ? UINT64_MAX : now + handle->rxTimeout);
    InsertTailList(&handle->pendingReads, SIM_IRP_LINK(irp));
    armReadTimer(handle, now);
}

/* Drops the file's reference, and the timer's when the timer could still be
 * stopped before it ran; the last reference frees the handle. The handle is
 * closing, so no timer is armed again. */
void simReleaseHandle(SimHandle *handle) {
    BOOLEAN stopped = KeCancelTimer(&handle->readTimer);
    KIRQL irql;
    KeAcquireSpinLock(&handle->net->lock, &irql);
    if (stopped && handle->timerArmed) {
        handle->timerArmed = FALSE;
        --handle->references;
    }
    BOOLEAN last = --handle->references == 0;
    KeReleaseSpinLock(&handle->net->lock, irql);
    if (last)
        simFreeHandle(handle);
}

void simFreeHandle(SimHandle *handle) {
    if (handle->queue)
        ExFreePoolWithTag(handle->queue, SIM_POOL_TAG);
    ExFreePoolWithTag(handle, SIM_POOL_TAG);
}
