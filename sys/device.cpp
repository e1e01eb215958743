/*
 * Driver entry and unload, the functional device object and its extension,
 * the pending-I/O count and the gate that every I/O path applies.
 */
#include "orvex.h"

PKMUTEX PowerPolicyMutex = NULL;

static const GUID OrvexInterfaceGuid = ORVEX_INTERFACE_GUID_INITIALIZER;

static NTSTATUS CreateDeviceObject(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                   PDEVICE_OBJECT *DeviceObject);
static NTSTATUS RegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING SymbolicLinkName);
static NTSTATUS QueryCapabilities(PDEVICE_OBJECT LowerDeviceObject, PDEVICE_CAPABILITIES Capabilities);

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    (void)RegistryPath;

    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->DriverUnload = DriverUnload;
    DriverObject->DriverExtension->AddDevice = AddDevice;

    /* Without the mutex the power policy could not run: refuse to load. */
    PowerPolicyMutex = (PKMUTEX)ExAllocatePoolWithTag(NonPagedPool, sizeof(KMUTEX), ORVEX_POOL_TAG);
    if (PowerPolicyMutex == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeMutex(PowerPolicyMutex, 1);
    return STATUS_SUCCESS;
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
    (void)DriverObject;
    if (PowerPolicyMutex != NULL) {
        ExFreePool(PowerPolicyMutex);
        PowerPolicyMutex = NULL;
    }
}

/* The idle power state the capabilities call for (PowerDeviceUnspecified
 * when none). */
static DEVICE_POWER_STATE ComputeIdlePowerState(const DEVICE_CAPABILITIES *Capabilities)
{
    static const SYSTEM_POWER_STATE sleepingStates[] = {
        PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3,
    };
    DEVICE_POWER_STATE idle = PowerDeviceUnspecified;
    for (ULONG i = 0; i < sizeof(sleepingStates) / sizeof(sleepingStates[0]); ++i) {
        DEVICE_POWER_STATE state = Capabilities->DeviceState[sleepingStates[i]];
        /* The deepest sleeping state whose device state is shallower than D3 wins. */
        if ((LONG)state < (LONG)PowerDeviceD3) {
            idle = state;
        }
    }
    return idle;
}

static VOID DisableInterface(PCWSTR SymbolicLinkName)
{
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, SymbolicLinkName);
    IoSetDeviceInterfaceState(&link, FALSE);
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT deviceObject = NULL;
    NTSTATUS status = CreateDeviceObject(DriverObject, PhysicalDeviceObject, &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_EXTENSION extension = DeviceExtensionOf(deviceObject);

    deviceObject->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    extension->PhysicalDeviceObject = PhysicalDeviceObject;
    extension->LowerDeviceObject = IoAttachDeviceToDeviceStack(deviceObject, PhysicalDeviceObject);
    if (extension->LowerDeviceObject == NULL) {
        /* Nothing to send requests to: undo the interface and the device object. */
        DisableInterface(extension->SymbolicLinkName);
        IoDeleteDevice(deviceObject);
        return STATUS_NO_SUCH_DEVICE;
    }

    /* A failed query leaves the capabilities as the lower driver left them;
     * the idle policy then simply finds nothing to do. */
    QueryCapabilities(extension->LowerDeviceObject, &extension->DeviceCapabilities);
    extension->IdlePowerState = ComputeIdlePowerState(&extension->DeviceCapabilities);

    /* The baseline reference, given back at removal. */
    IncrementPendingIo(deviceObject);

    deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

static NTSTATUS CreateDeviceObject(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                   PDEVICE_OBJECT *DeviceObject)
{
    UNICODE_STRING linkName;
    linkName.Length = 0;
    linkName.MaximumLength = 0;
    linkName.Buffer = NULL;

    NTSTATUS status = RegisterDeviceInterface(PhysicalDeviceObject, &linkName);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    /* SymbolicLinkName keeps 255 characters and the terminating zero; a longer
     * name could not be disabled again at removal, so the device is refused. */
    if (linkName.Length / sizeof(WCHAR) >= ORVEX_SYMBOLIC_LINK_CHARS) {
        IoSetDeviceInterfaceState(&linkName, FALSE);
        RtlFreeUnicodeString(&linkName);
        return STATUS_NAME_TOO_LONG;
    }

    /* FILE_DEVICE_SECURE_OPEN: an open of a name inside the device (a pipe)
     * is checked against the device's own security, as an open of the
     * device is, so the INF's access rules hold for the pipes too. */
    status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                            FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, DeviceObject);
    if (!NT_SUCCESS(status)) {
        IoSetDeviceInterfaceState(&linkName, FALSE);
        RtlFreeUnicodeString(&linkName);
        return status;
    }

    PDEVICE_EXTENSION extension = DeviceExtensionOf(*DeviceObject);
    RtlZeroMemory(extension, sizeof(DEVICE_EXTENSION));
    extension->MaximumTransferSize = ORVEX_MAXIMUM_TRANSFER_SIZE;
    /* The zeroing above terminates the copy. */
    RtlCopyMemory(extension->SymbolicLinkName, linkName.Buffer, linkName.Length);

    KeInitializeEvent(&extension->NoPendingIoEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&extension->PowerUpEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&extension->IdleEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&extension->PendingIoLock);

    KeInitializeSpinLock(&extension->ConfigurationLock);
    KeInitializeEvent(&extension->ConfigurationIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&extension->SelfPowerIdleEvent, NotificationEvent, TRUE);

    RtlFreeUnicodeString(&linkName);
    return status;
}

static NTSTATUS RegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING SymbolicLinkName)
{
    NTSTATUS status = IoRegisterDeviceInterface(PhysicalDeviceObject, &OrvexInterfaceGuid, NULL, SymbolicLinkName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = IoSetDeviceInterfaceState(SymbolicLinkName, TRUE);
    if (!NT_SUCCESS(status)) {
        /* The caller sees a failure and keeps nothing: release the name here. */
        RtlFreeUnicodeString(SymbolicLinkName);
    }
    return status;
}

static NTSTATUS QueryCapabilities(PDEVICE_OBJECT LowerDeviceObject, PDEVICE_CAPABILITIES Capabilities)
{
    PIRP irp = IoAllocateIrp(LowerDeviceObject->StackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    RtlZeroMemory(Capabilities, sizeof(DEVICE_CAPABILITIES));
    Capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    Capabilities->Version = 1;
    Capabilities->Address = (ULONG)-1;
    Capabilities->UINumber = (ULONG)-1;

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    stack->Parameters.DeviceCapabilities.Capabilities = Capabilities;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

    NTSTATUS status = SendIrpAndWait(LowerDeviceObject, irp, NULL, 0);
    IoFreeIrp(irp);
    return status;
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, extension->SymbolicLinkName);
    NTSTATUS status = IoSetDeviceInterfaceState(&link, FALSE);
    IoDetachDevice(extension->LowerDeviceObject);
    IoDeleteDevice(DeviceObject);
    return status;
}

NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IncrementPendingIo(DeviceObject);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, Irp);
    DecrementPendingIo(DeviceObject);
    return status;
}

VOID IncrementPendingIo(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->PendingIoLock, &irql);
    if (InterlockedIncrement(&extension->PendingIoCount) == 2) {
        KeClearEvent(&extension->IdleEvent);
    }
    KeReleaseSpinLock(&extension->PendingIoLock, irql);
}

VOID DecrementPendingIo(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->PendingIoLock, &irql);
    LONG count = InterlockedDecrement(&extension->PendingIoCount);
    ASSERT(count >= 0);
    if (count == 1) {
        KeSetEvent(&extension->IdleEvent, 1, FALSE);
    }
    KeReleaseSpinLock(&extension->PendingIoLock, irql);
    /*
     * The last reference lets removal free the device object, extension and
     * lock included, as soon as the event is set: so it is set only after the
     * lock has been released, and nothing of the extension is touched after.
     * No increment can race with this one, since a device at 0 takes no work.
     */
    if (count == 0) {
        KeSetEvent(&extension->NoPendingIoEvent, 1, FALSE);
    }
}

BOOLEAN CanAcceptIo(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    if (ORVEX_LOAD(extension->DeviceRemoved)) {
        return FALSE;
    }
    if (!ORVEX_LOAD(extension->DeviceStarted)) {
        return FALSE;
    }
    if (ORVEX_LOAD(extension->RemovePending)) {
        return FALSE;
    }
    if (ORVEX_LOAD(extension->StopPending)) {
        return FALSE;
    }
    return TRUE;
}
