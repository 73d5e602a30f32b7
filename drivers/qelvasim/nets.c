/* The driver's entry and unload, and its nets: one device object per net
 * that the service key names, reachable as \\.\CAN<net>\<net>. */
#include "sim_device.h"

/* A path below a device object cannot be opened, so each net gets an object
 * directory \??\CAN<net> holding a link <net> to its device object. */
static void appendHex(WCHAR *text, uint32_t *at, uint32_t value) {
    static const WCHAR digits[] = L"0123456789ABCDEF";
    /* Eight digits hold any 32-bit value. The digits come out lowest first, so 26 is stored as A,
       1 and copied back to front as 1A. */
    WCHAR reversed[8];
    uint32_t count = 0;
    /* The body runs at least once, so that net 0 gives the digit 0 and not an empty name. */
    do {
        reversed[count++] = digits[value & 0xF];
        value >>= 4;
    } while (value);
    while (count)
        text[(*at)++] = reversed[--count];
    text[*at] = 0;
}

/* Like appendHex, leaves *at on the terminator, so the next append overwrites it and the parts
   join up. Neither checks for room: the caller's array must hold the whole text. */
static void appendText(WCHAR *text, uint32_t *at, const WCHAR *part) {
    while (*part)
        text[(*at)++] = *part++;
    text[*at] = 0;
}

/* The fallback stands in for a value that is absent, is not a REG_DWORD or is not exactly 4 bytes
   long. */
static uint32_t readServiceValue(HANDLE key, const WCHAR *name, uint32_t fallback) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    /* The union aligns the buffer for the header and leaves room for data behind it. A value too
       long for it makes the query fail, which also ends in the fallback. */
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        uint8_t bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    } value;
    ULONG length = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &value, sizeof value, &length);
    if (!NT_SUCCESS(status) || value.info.Type != REG_DWORD || value.info.DataLength != 4)
        return fallback;
    uint32_t result;
    RtlCopyMemory(&result, value.info.Data, sizeof result);
    return result;
}

/* Leaves the open handles and the held requests alone. A control record gets here with the net's
   lock held, createNet before the net can be opened. */
void simResetNet(SimNet *net) {
    net->ruleCount = 0;
    net->driverVersion = QELVASIM_DEFAULT_DRIVER_VERSION;
    net->baudrate = 0;
    RtlZeroMemory(net->baudrateX, sizeof net->baudrateX);
}

/* Copes with names only half made, and a second call does nothing, since both fields are cleared.
   The link goes first, because its path leads through the directory. */
static void closeNetNames(SimNet *net) {
    if (net->linked) {
        UNICODE_STRING linkName;
        RtlInitUnicodeString(&linkName, net->linkText);
        IoDeleteSymbolicLink(&linkName);
        net->linked = FALSE;
    }
    if (net->directory)
        ZwClose(net->directory);
    net->directory = NULL;
}

static NTSTATUS makeNetNames(SimNet *net, PUNICODE_STRING deviceName) {
    WCHAR directoryText[32];
    uint32_t at = 0;
    appendText(directoryText, &at, L"\\??\\CAN");
    appendHex(directoryText, &at, net->net);
    UNICODE_STRING directoryName;
    RtlInitUnicodeString(&directoryName, directoryText);
    OBJECT_ATTRIBUTES attributes;
    /* OBJ_OPENIF opens a directory of that name that already exists instead of failing. */
    InitializeObjectAttributes(&attributes, &directoryName, OBJ_CASE_INSENSITIVE | OBJ_OPENIF, NULL,
                               NULL);
    NTSTATUS status = ZwCreateDirectoryObject(&net->directory, DIRECTORY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status))
        return status;

    at = 0;
    /* The link's path is kept in the net because closeNetNames needs it again to delete the link. */
    appendText(net->linkText, &at, directoryText);
    appendText(net->linkText, &at, L"\\");
    appendHex(net->linkText, &at, net->net);
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, net->linkText);
    status = IoCreateSymbolicLink(&linkName, deviceName);
    if (NT_SUCCESS(status))
        net->linked = TRUE;
    else
        closeNetNames(net);
    return status;
}

static NTSTATUS createNet(PDRIVER_OBJECT driver, uint32_t number) {
    WCHAR deviceText[32];
    uint32_t at = 0;
    appendText(deviceText, &at, L"\\Device\\QelvaSim");
    appendHex(deviceText, &at, number);
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, deviceText);

    PDEVICE_OBJECT device = NULL;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(SimNet), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    device->Flags |= DO_BUFFERED_IO;
    SimNet *net = (SimNet *)device->DeviceExtension;
    RtlZeroMemory(net, sizeof *net);
    net->net = number;
    KeInitializeSpinLock(&net->lock);
    InitializeListHead(&net->handles);
    InitializeListHead(&net->heldIrps);
    InitializeListHead(&net->orphanIrps);
    /* Must follow the zeroing above, which would wipe the default driver version. */
    simResetNet(net);
    status = makeNetNames(net, &deviceName);
    if (!NT_SUCCESS(status)) {
        /* makeNetNames has already taken back its names, so only the device is left to delete. */
        IoDeleteDevice(device);
        return status;
    }
    /* The I/O manager refuses opens while this flag is set, so it is cleared once the net is
       complete. */
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

/* Requests still held when the driver stops end as cancelled. */
static void endHeldRequests(LIST_ENTRY *held) {
    while (!IsListEmpty(held)) {
        PIRP irp = SIM_IRP_OF(RemoveHeadList(held));
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

/* Serves the unload and also undoes a start that failed partway. */
void simDeleteNets(PDRIVER_OBJECT driver) {
    PDEVICE_OBJECT device = driver->DeviceObject;
    while (device) {
        /* Read before the deletion, as the device object and the net in its extension may be gone
           afterwards. */
        PDEVICE_OBJECT next = device->NextDevice;
        SimNet *net = (SimNet *)device->DeviceExtension;
        endHeldRequests(&net->heldIrps);
        endHeldRequests(&net->orphanIrps);
        closeNetNames(net);
        IoDeleteDevice(device);
        device = next;
    }
}

NTSTATUS simCreateNets(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    uint32_t firstNet = QELVASIM_DEFAULT_FIRST_NET;
    uint32_t netCount = QELVASIM_DEFAULT_NET_COUNT;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE key = NULL;
    if (NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        firstNet = readServiceValue(key, L"FirstNet", firstNet);
        netCount = readServiceValue(key, L"NetCount", netCount);
        ZwClose(key);
    }
    /* Both numbers are bounded before they are added, so the sum cannot wrap. First net 255 with
       count 1 gives 256 and passes; count 2 gives 257 and is refused. */
    if (firstNet > 255 || netCount == 0 || netCount > QELVASIM_MAX_NETS ||
        firstNet + netCount > 256)
        return STATUS_INVALID_PARAMETER;
    for (uint32_t number = firstNet; number < firstNet + netCount; ++number) {
        NTSTATUS status = createNet(driver, number);
        if (!NT_SUCCESS(status)) {
            /* All nets or none: a failed DriverEntry gets no unload call, so the nets made so far
               must go here. */
            simDeleteNets(driver);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

static void NTAPI driverUnload(PDRIVER_OBJECT driver) {
    simDeleteNets(driver);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    driver->MajorFunction[IRP_MJ_CREATE] = simDispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = simDispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = simDispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = simDispatchControl;
    driver->DriverUnload = driverUnload;
    return simCreateNets(driver, registryPath);
}
