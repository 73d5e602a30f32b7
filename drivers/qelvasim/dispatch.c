/* The major functions: a handle per file object, the test control record,
 * the rules of a net applied before a request is served, and the release of
 * every request still pending when its handle goes. */
#include "sim_device.h"

static SimNet *netOf(PDEVICE_OBJECT device) {
    return (SimNet *)device->DeviceExtension;
}

static NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI simDispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    SimNet *net = netOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    SimHandle *handle =
        (SimHandle *)ExAllocatePoolWithTag(NonPagedPool, sizeof(SimHandle), SIM_POOL_TAG);
    if (!handle)
        return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    RtlZeroMemory(handle, sizeof *handle);
    handle->net = net;
    handle->txCapacity = QELVASIM_DEFAULT_QUEUE;
    handle->references = 1;
    InitializeListHead(&handle->pendingReads);
    simInitReadTimer(handle);
    stack->FileObject->FsContext = handle;
    KIRQL irql;
    KeAcquireSpinLock(&net->lock, &irql);
    InsertTailList(&net->handles, &handle->link);
    KeReleaseSpinLock(&net->lock, irql);
    return finish(irp, STATUS_SUCCESS, 0);
}

/* Takes the handle's pending reads, which end with STATUS_END_OF_FILE (the
 * caller sees 38), and the requests a rule holds for its file object. At a
 * cleanup (Windows) those end the same way. At a close without a cleanup
 * before it (Wine) they are kept until the driver stops: such a request may
 * have come without an overlapped record (the setup requests of an open),
 * which Wine does not wait for, so completing it now would write its status
 * block into a stack frame of the caller's that is gone. */
static void releaseHandleRequests(SimNet *net, SimHandle *handle, PFILE_OBJECT file,
                                  BOOLEAN endHeld, LIST_ENTRY *completed) {
    while (!IsListEmpty(&handle->pendingReads))
        InsertTailList(completed, RemoveHeadList(&handle->pendingReads));
    LIST_ENTRY *entry = net->heldIrps.Flink;
    while (entry != &net->heldIrps) {
        LIST_ENTRY *next = entry->Flink;
        PIRP irp = SIM_IRP_OF(entry);
        if (IoGetCurrentIrpStackLocation(irp)->FileObject == file) {
            RemoveEntryList(entry);
            InsertTailList(endHeld ? completed : &net->orphanIrps, entry);
        }
        entry = next;
    }
}

static void endRequests(LIST_ENTRY *completed) {
    while (!IsListEmpty(completed)) {
        PIRP irp = SIM_IRP_OF(RemoveHeadList(completed));
        finish(irp, STATUS_END_OF_FILE, 0);
    }
}

/* On Windows the last handle's close comes only after its requests ended:
 * here they are ended. (Wine sends no cleanup; its close does the same.) */
NTSTATUS NTAPI simDispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    SimNet *net = netOf(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    SimHandle *handle = (SimHandle *)file->FsContext;
    LIST_ENTRY completed;
    InitializeListHead(&completed);
    KIRQL irql;
    KeAcquireSpinLock(&net->lock, &irql);
    if (handle)
        releaseHandleRequests(net, handle, file, TRUE, &completed);
    KeReleaseSpinLock(&net->lock, irql);
    endRequests(&completed);
    return finish(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI simDispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    SimNet *net = netOf(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    SimHandle *handle = (SimHandle *)file->FsContext;
    LIST_ENTRY completed;
    InitializeListHead(&completed);
    KIRQL irql;
    KeAcquireSpinLock(&net->lock, &irql);
    if (handle) {
        handle->closing = TRUE;
        releaseHandleRequests(net, handle, file, FALSE, &completed);
        RemoveEntryList(&handle->link);
    }
    KeReleaseSpinLock(&net->lock, irql);
    endRequests(&completed);
    if (handle) {
        file->FsContext = NULL;
        simReleaseHandle(handle);
    }
    return finish(irp, STATUS_SUCCESS, 0);
}

/* The bytes of a buffered request's system buffer. */
static uint32_t roomOf(PIO_STACK_LOCATION stack) {
    uint32_t input = stack->Parameters.DeviceIoControl.InputBufferLength;
    uint32_t output = stack->Parameters.DeviceIoControl.OutputBufferLength;
    return input > output ? input : output;
}

/* The test control record: rules, release of held requests, version. */
static NTSTATUS applyControl(SimNet *net, const QelvasimControl *control, LIST_ENTRY *released) {
    switch (control->action) {
    case QELVASIM_CLEAR_RULES:
        net->ruleCount = 0;
        return STATUS_SUCCESS;
    case QELVASIM_RESET_NET:
        simResetNet(net);
        return STATUS_SUCCESS;
    case QELVASIM_COMPLETE:
    case QELVASIM_LEAVE_PENDING:
    case QELVASIM_REPLY_LENGTH:
        if (net->ruleCount == QELVASIM_RULES_PER_NET)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (control->count == 0)
            return STATUS_INVALID_PARAMETER;
        net->rules[net->ruleCount++] = *control;
        return STATUS_SUCCESS;
    case QELVASIM_RELEASE:
        while (!IsListEmpty(&net->heldIrps))
            InsertTailList(released, RemoveHeadList(&net->heldIrps));
        return STATUS_SUCCESS;
    case QELVASIM_DRIVER_VERSION:
        if (control->status > 0xFFFF)
            return STATUS_INVALID_PARAMETER;
        net->driverVersion = (uint16_t)control->status;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

static NTSTATUS serveControl(SimNet *net, PIRP irp, uint32_t inputLength) {
    if (inputLength != QELVASIM_CONTROL_SIZE)
        return finish(irp, STATUS_INVALID_PARAMETER, 0);
    QelvasimControl control;
    RtlCopyMemory(&control, irp->AssociatedIrp.SystemBuffer, sizeof control);
    LIST_ENTRY released;
    InitializeListHead(&released);
    KIRQL irql;
    KeAcquireSpinLock(&net->lock, &irql);
    NTSTATUS status = applyControl(net, &control, &released);
    KeReleaseSpinLock(&net->lock, irql);
    while (!IsListEmpty(&released)) {
        PIRP held = SIM_IRP_OF(RemoveHeadList(&released));
        uint32_t room = roomOf(IoGetCurrentIrpStackLocation(held));
        finish(held, (NTSTATUS)control.status, control.length < room ? control.length : room);
    }
    return finish(irp, status, 0);
}

/* The first rule of the net that matches the code, used up by one request;
 * its copy in *rule. */
static BOOLEAN matchRule(SimNet *net, uint32_t code, QelvasimControl *rule) {
    for (uint32_t index = 0; index < net->ruleCount; ++index) {
        QelvasimControl *candidate = &net->rules[index];
        if (candidate->code != QELVASIM_ANY_CODE && candidate->code != code)
            continue;
        *rule = *candidate;
        if (candidate->count != QELVASIM_ALWAYS && --candidate->count == 0) {
            for (uint32_t later = index + 1; later < net->ruleCount; ++later)
                net->rules[later - 1] = net->rules[later];
            --net->ruleCount;
        }
        return TRUE;
    }
    return FALSE;
}

NTSTATUS NTAPI simDispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    SimNet *net = netOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    SimHandle *handle = (SimHandle *)stack->FileObject->FsContext;
    uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
    uint32_t inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    uint32_t outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    /* Every request of ours is buffered: the others bring no system buffer. */
    if ((code & 3) != METHOD_BUFFERED)
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (code == QELVASIM_CONTROL_CODE)
        return serveControl(net, irp, inputLength);
    if (!handle)
        return finish(irp, STATUS_INVALID_HANDLE, 0);

    QelvasimControl rule;
    KIRQL irql;
    KeAcquireSpinLock(&net->lock, &irql);
    BOOLEAN ruled = matchRule(net, code, &rule);
    if (ruled && rule.action == QELVASIM_LEAVE_PENDING) {
        IoMarkIrpPending(irp);
        InsertTailList(&net->heldIrps, SIM_IRP_LINK(irp));
        KeReleaseSpinLock(&net->lock, irql);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&net->lock, irql);
    if (ruled && rule.action == QELVASIM_COMPLETE)
        return finish(irp, (NTSTATUS)rule.status, 0);

    NTSTATUS status = simServeRequest(handle, irp, code, irp->AssociatedIrp.SystemBuffer,
                                      inputLength, outputLength);
    if (status == STATUS_PENDING)
        return status;
    /* A reported length never exceeds the system buffer, which the I/O
       manager copies back to the caller by that count. */
    if (ruled && rule.action == QELVASIM_REPLY_LENGTH)
        irp->IoStatus.Information = rule.length < roomOf(stack) ? rule.length : roomOf(stack);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
