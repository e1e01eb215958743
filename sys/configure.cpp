/*
 * URB submission and the device's configuration: reading the descriptors,
 * selecting the first configuration, building the interface and pipe tables,
 * and undoing all of it (cancelling split transfers, aborting open pipes,
 * unconfiguring, freeing the tables).
 */
#include "orvex.h"

/* The first read of the configuration descriptor; longer ones are read again. */
#define CONFIGURATION_READ_SIZE 521u

static NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject);
static NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject,
                                    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor);
static IO_COMPLETION_ROUTINE SyncUrbComplete;
static DRIVER_CANCEL CancelSyncUrb;

static PVOID AllocateZeroed(SIZE_T Size)
{
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, Size, ORVEX_POOL_TAG);
    if (memory != NULL) {
        RtlZeroMemory(memory, Size);
    }
    return memory;
}

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);

    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, extension->LowerDeviceObject, NULL, 0,
                                             NULL, 0, TRUE, &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;

    NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    return status;
}

/*
 * A URB sent on behalf of a caller's request. The URB goes down on an IRP of
 * the driver's own, which stays allocated until both its completion and any
 * run of the caller's cancel routine are over: the routine can always hand
 * IoCancelIrp a live IRP, whether or not the URB has completed meanwhile.
 * The record lives on the waiting thread's stack, which outlives both.
 */
typedef struct _SYNC_URB_REQUEST {
    PIRP UrbIrp;
    KEVENT UrbDone;    /* the URB's IRP has completed */
    KEVENT CancelDone; /* the caller's cancel routine has let go of the record */
} SYNC_URB_REQUEST, *PSYNC_URB_REQUEST;

static NTSTATUS NTAPI SyncUrbComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    (void)DeviceObject;
    (void)Irp;
    KeSetEvent(&((PSYNC_URB_REQUEST)Context)->UrbDone, IO_NO_INCREMENT, FALSE);
    /* The IRP is the driver's own: the waiting thread frees it. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID NTAPI CancelSyncUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    PSYNC_URB_REQUEST request = (PSYNC_URB_REQUEST)Irp->Tail.Overlay.DriverContext[0];
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    /* The bus driver completes the URB's IRP cancelled; the waiting thread
     * wakes from that completion. */
    IoCancelIrp(request->UrbIrp);
    KeSetEvent(&request->CancelDone, IO_NO_INCREMENT, FALSE);
}

NTSTATUS SubmitUrbSyncForRequest(PDEVICE_OBJECT DeviceObject, PURB Urb, PIRP CallerIrp)
{
    PDEVICE_OBJECT lower = DeviceExtensionOf(DeviceObject)->LowerDeviceObject;
    SYNC_URB_REQUEST request;
    KeInitializeEvent(&request.UrbDone, NotificationEvent, FALSE);
    KeInitializeEvent(&request.CancelDone, NotificationEvent, FALSE);
    request.UrbIrp = IoAllocateIrp((CCHAR)(lower->StackSize + 1), FALSE);
    if (request.UrbIrp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request.UrbIrp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    request.UrbIrp->IoStatus.Information = 0;
    (void)SendUrbOnIrp(lower, request.UrbIrp, Urb, SyncUrbComplete, &request);

    /* Armed only once the URB is out, so that the routine always has an IRP
     * to cancel; a cancel that came before is carried out here. */
    CallerIrp->Tail.Overlay.DriverContext[0] = &request;
    IoSetCancelRoutine(CallerIrp, CancelSyncUrb);
    if (ORVEX_LOAD(CallerIrp->Cancel) && IoSetCancelRoutine(CallerIrp, NULL) != NULL) {
        IoCancelIrp(request.UrbIrp);
        KeSetEvent(&request.CancelDone, IO_NO_INCREMENT, FALSE);
    }

    KeWaitForSingleObject(&request.UrbDone, Executive, KernelMode, FALSE, NULL);
    if (IoSetCancelRoutine(CallerIrp, NULL) != NULL) {
        KeSetEvent(&request.CancelDone, IO_NO_INCREMENT, FALSE); /* never called */
    }
    /* Taken by IoCancelIrp: the routine runs, or has run, and uses the
     * record and the URB's IRP until it signals. */
    KeWaitForSingleObject(&request.CancelDone, Executive, KernelMode, FALSE, NULL);
    CallerIrp->Tail.Overlay.DriverContext[0] = NULL;

    NTSTATUS status = request.UrbIrp->IoStatus.Status;
    IoFreeIrp(request.UrbIrp);
    return status;
}

static NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PURB urb = (PURB)AllocateZeroed(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status;
    PUSB_DEVICE_DESCRIPTOR descriptor = (PUSB_DEVICE_DESCRIPTOR)AllocateZeroed(sizeof(USB_DEVICE_DESCRIPTOR));
    if (descriptor == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, NULL,
                                     sizeof(USB_DEVICE_DESCRIPTOR), NULL);
        status = SubmitUrbSync(DeviceObject, urb);
        if (NT_SUCCESS(status)) {
            extension->DeviceDescriptor = descriptor;
        } else {
            ExFreePool(descriptor);
        }
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);

    /* A second start of a configured device has nothing to do; reading again
     * would orphan the tables that open handles use. */
    if (ORVEX_LOAD(extension->DeviceStarted)) {
        return STATUS_SUCCESS;
    }

    /* The stop that undoes this start must be able to abort a pipe even
     * when the pool is exhausted by then: its request block is taken now. */
    NTSTATUS status = STATUS_SUCCESS;
    if (extension->ReservedAbortUrb == NULL) {
        extension->ReservedAbortUrb = (PURB)AllocateZeroed(sizeof(struct _URB_PIPE_REQUEST));
        if (extension->ReservedAbortUrb == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        status = ReadDeviceDescriptor(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        status = ReadConfigurationDescriptor(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        ORVEX_STORE(extension->DeviceStarted, (BOOLEAN)TRUE);
    } else {
        FreeConfiguration(DeviceObject);
    }
    return status;
}

static NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                           ORVEX_POOL_TAG);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG size = CONFIGURATION_READ_SIZE;
    BOOLEAN readAgain = TRUE;
    for (;;) {
        /* Zeroed, so that a short answer leaves no stale length behind. */
        PUSB_CONFIGURATION_DESCRIPTOR descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)AllocateZeroed(size);
        if (descriptor == NULL) {
            ExFreePool(urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        extension->ConfigurationDescriptor = descriptor;

        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, descriptor, NULL, size, NULL);
        NTSTATUS status = SubmitUrbSync(DeviceObject, urb);
        if (!NT_SUCCESS(status)) {
            ExFreePool(descriptor);
            extension->ConfigurationDescriptor = NULL;
            ExFreePool(urb);
            return status;
        }

        /* A longer descriptor is read once more, into a buffer of its
         * length; a device that claims still more then is taken at the
         * length it was given room for, not chased byte by byte. */
        if (readAgain && urb->UrbControlDescriptorRequest.TransferBufferLength != 0 &&
            descriptor->wTotalLength > size) {
            readAgain = FALSE;
            size = descriptor->wTotalLength;
            ExFreePool(descriptor);
            extension->ConfigurationDescriptor = NULL;
            continue;
        }

        /* The stored descriptor never claims more bytes than the device
         * wrote into its buffer: the parser and the copy handed to user mode
         * both trust wTotalLength. */
        ULONG received = urb->UrbControlDescriptorRequest.TransferBufferLength;
        if (received > size) {
            received = size;
        }
        if (descriptor->wTotalLength > received) {
            descriptor->wTotalLength = (USHORT)received;
        }
        break;
    }

    ExFreePool(urb);
    return SelectConfiguration(DeviceObject, extension->ConfigurationDescriptor);
}

static VOID FreeInterfaceTable(PINTERFACE_ENTRY Table, ULONG Count)
{
    for (ULONG i = 0; i < Count; ++i) {
        if (Table[i].Pipes != NULL) {
            ExFreePool(Table[i].Pipes);
            Table[i].Pipes = NULL;
        }
    }
    ExFreePool(Table);
}

/* The driver's table for the interfaces the device accepted, or NULL when
 * the pool runs out (nothing then stays allocated). */
static PINTERFACE_ENTRY BuildInterfaceTable(PUSBD_INTERFACE_LIST_ENTRY List, ULONG Count)
{
    PINTERFACE_ENTRY table = (PINTERFACE_ENTRY)AllocateZeroed(Count * sizeof(INTERFACE_ENTRY));
    if (table == NULL) {
        return NULL;
    }
    for (ULONG j = 0; j < Count; ++j) {
        PUSBD_INTERFACE_INFORMATION information = List[j].Interface;
        ULONG pipeCount = information->NumberOfPipes;
        table[j].PipeCount = pipeCount;
        if (pipeCount == 0) {
            continue;
        }
        PPIPE_CONTEXT pipes = (PPIPE_CONTEXT)AllocateZeroed(pipeCount * sizeof(PIPE_CONTEXT));
        if (pipes == NULL) {
            FreeInterfaceTable(table, Count);
            return NULL;
        }
        for (ULONG p = 0; p < pipeCount; ++p) {
            pipes[p].PipeInformation = information->Pipes[p];
            KeInitializeEvent(&pipes[p].TransferDoneEvent, NotificationEvent, FALSE);
            KeInitializeSpinLock(&pipes[p].TransferLock);
        }
        table[j].Pipes = pipes;
    }
    return table;
}

static NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject,
                                    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    ULONG interfaceCount = ConfigurationDescriptor->bNumInterfaces;

    PUSBD_INTERFACE_LIST_ENTRY list =
        (PUSBD_INTERFACE_LIST_ENTRY)AllocateZeroed((interfaceCount + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
    if (list == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    /* Interfaces 0, 1, ... without gaps, each with the first of its alternate settings. */
    ULONG found = 0;
    for (ULONG i = 0; i < interfaceCount; ++i) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
            ConfigurationDescriptor, ConfigurationDescriptor, (LONG)i, -1, -1, -1, -1);
        if (descriptor == NULL) {
            break;
        }
        list[i].InterfaceDescriptor = descriptor;
        ++found;
    }
    list[found].InterfaceDescriptor = NULL;
    if (found == 0) {
        ExFreePool(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
    if (urb == NULL) {
        ExFreePool(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG j = 0; j < found; ++j) {
        PUSBD_INTERFACE_INFORMATION information = list[j].Interface;
        for (ULONG p = 0; p < information->NumberOfPipes; ++p) {
            information->Pipes[p].MaximumTransferSize = extension->MaximumTransferSize;
        }
    }

    NTSTATUS status = SubmitUrbSync(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        PINTERFACE_ENTRY table = BuildInterfaceTable(list, found);
        if (table == NULL) {
            /* The device took the configuration but the driver cannot keep
             * it: put the device back and keep nothing. */
            UnconfigureDevice(DeviceObject);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            KIRQL irql;
            KeAcquireSpinLock(&extension->ConfigurationLock, &irql);
            extension->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
            extension->InterfaceCount = found;
            extension->InterfaceTable = table;
            extension->ConfigurationGeneration += 1;
            extension->TablesClosing = FALSE;
            KeReleaseSpinLock(&extension->ConfigurationLock, irql);
        }
    }

    ExFreePool(urb);
    ExFreePool(list);
    return status;
}

NTSTATUS UnconfigureDevice(PDEVICE_OBJECT DeviceObject)
{
    PURB urb = (PURB)AllocateZeroed(sizeof(struct _URB_SELECT_CONFIGURATION));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildSelectConfigurationRequest(urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    NTSTATUS status = SubmitUrbSync(DeviceObject, urb);
    ExFreePool(urb);
    return status;
}

VOID FreeConfiguration(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);

    /* Detach everything under the lock, so that an open or close looking a
     * pipe up sees either the whole tables or none; free outside it. */
    KIRQL irql;
    KeAcquireSpinLock(&extension->ConfigurationLock, &irql);
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor = extension->DeviceDescriptor;
    PINTERFACE_ENTRY table = extension->InterfaceTable;
    ULONG interfaceCount = extension->InterfaceCount;
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor = extension->ConfigurationDescriptor;
    extension->DeviceDescriptor = NULL;
    extension->InterfaceTable = NULL;
    extension->InterfaceCount = 0;
    extension->ConfigurationDescriptor = NULL;
    /* A pipe still counted as open (its abort failed) gives its handle's
     * count back now: the handle's close will find its record gone and change
     * nothing, and the idle policy must not wait for it forever. */
    if (table != NULL) {
        for (ULONG i = 0; i < interfaceCount; ++i) {
            for (ULONG p = 0; p < table[i].PipeCount; ++p) {
                if (InterlockedExchange(&table[i].Pipes[p].OpenCount, 0) > 0) {
                    InterlockedDecrement(&extension->PipeOpenCount);
                }
            }
        }
    }
    PURB reservedAbortUrb = extension->ReservedAbortUrb;
    extension->ReservedAbortUrb = NULL;
    KeReleaseSpinLock(&extension->ConfigurationLock, irql);

    if (deviceDescriptor != NULL) {
        ExFreePool(deviceDescriptor);
    }
    if (table != NULL) {
        /* The last completion of a split transfer signals its end while it
         * still holds the pipe's TransferLock: taking the lock once makes
         * sure it has let go before the record goes. */
        for (ULONG i = 0; i < interfaceCount; ++i) {
            for (ULONG p = 0; p < table[i].PipeCount; ++p) {
                KeAcquireSpinLock(&table[i].Pipes[p].TransferLock, &irql);
                KeReleaseSpinLock(&table[i].Pipes[p].TransferLock, irql);
            }
        }
        FreeInterfaceTable(table, interfaceCount);
    }
    if (reservedAbortUrb != NULL) {
        ExFreePool(reservedAbortUrb);
    }
    if (configurationDescriptor != NULL) {
        ExFreePool(configurationDescriptor);
    }
}

/* ---- Holding the configuration ---- */

BOOLEAN AcquireConfiguration(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->ConfigurationLock, &irql);
    BOOLEAN acquired = !extension->TablesClosing && CanAcceptIo(DeviceObject);
    if (acquired && ++extension->ConfigurationUsers == 1) {
        KeClearEvent(&extension->ConfigurationIdleEvent);
    }
    KeReleaseSpinLock(&extension->ConfigurationLock, irql);
    return acquired;
}

VOID ReleaseConfiguration(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->ConfigurationLock, &irql);
    if (--extension->ConfigurationUsers == 0) {
        KeSetEvent(&extension->ConfigurationIdleEvent, 1, FALSE);
    }
    KeReleaseSpinLock(&extension->ConfigurationLock, irql);
}

VOID DrainConfigurationUsers(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->ConfigurationLock, &irql);
    extension->TablesClosing = TRUE;
    KeReleaseSpinLock(&extension->ConfigurationLock, irql);
    KeWaitForSingleObject(&extension->ConfigurationIdleEvent, Executive, KernelMode, FALSE, NULL);
}

NTSTATUS AbortPipe(PDEVICE_OBJECT DeviceObject, PPIPE_CONTEXT Pipe)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PURB urb = (PURB)AllocateZeroed(sizeof(struct _URB_PIPE_REQUEST));
    BOOLEAN reserved = FALSE;
    if (urb == NULL) {
        /* Stops run one at a time, and a stop's aborts one after the other:
         * the block reserved at start serves whichever finds no pool. */
        urb = extension->ReservedAbortUrb;
        if (urb == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        reserved = TRUE;
        RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
    }
    urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    urb->UrbPipeRequest.PipeHandle = Pipe->PipeInformation.PipeHandle;
    NTSTATUS status = SubmitUrbSync(DeviceObject, urb);
    if (!reserved) {
        ExFreePool(urb);
    }

    if (NT_SUCCESS(status)) {
        /* The handle's counts are given back here, once: a close racing with
         * the abort finds OpenCount already 0 and changes nothing. */
        if (InterlockedExchange(&Pipe->OpenCount, 0) > 0) {
            InterlockedDecrement(&extension->PipeOpenCount);
        }
    }
    return status;
}

NTSTATUS AbortOpenPipes(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < extension->InterfaceCount; ++i) {
        PINTERFACE_ENTRY entry = &extension->InterfaceTable[i];
        for (ULONG p = 0; p < entry->PipeCount; ++p) {
            PPIPE_CONTEXT pipe = &entry->Pipes[p];
            if (ORVEX_LOAD(pipe->OpenCount) == 0) {
                continue;
            }
            NTSTATUS status = AbortPipe(DeviceObject, pipe);
            if (!NT_SUCCESS(status)) {
                result = status;
            }
        }
    }
    return result;
}
