/*
 * The device's configuration: reading the descriptors, selecting the first
 * configuration, building the interface and pipe tables, holding them for
 * their users, the pipe a handle names, and undoing all of it (aborting
 * open pipes, unconfiguring, freeing the tables).
 */
#include "orvex.h"

/* The first read of the configuration descriptor; longer ones are read again. */
#define CONFIGURATION_READ_SIZE 521u

static NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject);
static NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor);

static NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status;
    PUSB_DEVICE_DESCRIPTOR descriptor = (PUSB_DEVICE_DESCRIPTOR)AllocateZeroedPool(sizeof(USB_DEVICE_DESCRIPTOR));
    if (descriptor == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, NULL, sizeof(USB_DEVICE_DESCRIPTOR),
                                     NULL);
        status = SubmitUrbAndWait(DeviceObject, urb, NULL, ORVEX_DEVICE_REQUEST_TIMEOUT_MS);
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
        extension->ReservedAbortUrb = (PURB)AllocateZeroedPool(sizeof(struct _URB_PIPE_REQUEST));
        if (extension->ReservedAbortUrb == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    const char* step = "no pool for the reserved abort request";
    if (NT_SUCCESS(status)) {
        step = "reading the device descriptor";
        status = ReadDeviceDescriptor(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        step = "reading the configuration descriptor or selecting the configuration";
        status = ReadConfigurationDescriptor(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        ORVEX_STORE(extension->DeviceStarted, (BOOLEAN)TRUE);
    } else {
        ORVEX_TRACE("start failed %s: status %08X\n", step, (unsigned)status);
        FreeConfiguration(DeviceObject);
    }
    return status;
}

static NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG size = CONFIGURATION_READ_SIZE;
    BOOLEAN readAgain = TRUE;
    for (;;) {
        /* Zeroed, so that a short answer leaves no stale length behind. */
        PUSB_CONFIGURATION_DESCRIPTOR descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)AllocateZeroedPool(size);
        if (descriptor == NULL) {
            ExFreePool(urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        extension->ConfigurationDescriptor = descriptor;

        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, descriptor, NULL, size, NULL);
        NTSTATUS status = SubmitUrbAndWait(DeviceObject, urb, NULL, ORVEX_DEVICE_REQUEST_TIMEOUT_MS);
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
    PINTERFACE_ENTRY table = (PINTERFACE_ENTRY)AllocateZeroedPool(Count * sizeof(INTERFACE_ENTRY));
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
        PPIPE_CONTEXT pipes = (PPIPE_CONTEXT)AllocateZeroedPool(pipeCount * sizeof(PIPE_CONTEXT));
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

static NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    ULONG interfaceCount = ConfigurationDescriptor->bNumInterfaces;

    PUSBD_INTERFACE_LIST_ENTRY list =
        (PUSBD_INTERFACE_LIST_ENTRY)AllocateZeroedPool((interfaceCount + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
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

    NTSTATUS status = SubmitUrbAndWait(DeviceObject, urb, NULL, ORVEX_DEVICE_REQUEST_TIMEOUT_MS);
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
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_SELECT_CONFIGURATION));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildSelectConfigurationRequest(urb, (USHORT)sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    /* Bounded: a device whose firmware has stopped answering would otherwise
     * hold the stop, and with it the removal, for ever. */
    NTSTATUS status = SubmitUrbAndWait(DeviceObject, urb, NULL, ORVEX_DEVICE_REQUEST_TIMEOUT_MS);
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
    /* Nobody holds the tables: a stop has drained them, a failed start never
     * let anybody in. */
    ASSERT(extension->ConfigurationUsers == 0);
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
    PIPE_WALK walk = {0, 0};
    for (PPIPE_CONTEXT pipe; (pipe = NextPipe(table, interfaceCount, &walk)) != NULL;) {
        if (InterlockedExchange(&pipe->OpenCount, 0) > 0) {
            InterlockedDecrement(&extension->PipeOpenCount);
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
        walk.Interface = 0;
        walk.Pipe = 0;
        for (PPIPE_CONTEXT pipe; (pipe = NextPipe(table, interfaceCount, &walk)) != NULL;) {
            KeAcquireSpinLock(&pipe->TransferLock, &irql);
            ASSERT(SplitTransferIdle(pipe));
            KeReleaseSpinLock(&pipe->TransferLock, irql);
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

PPIPE_CONTEXT FilePipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PPIPE_CONTEXT pipe = (PPIPE_CONTEXT)FileObject->FsContext;
    if (pipe == NULL || extension->InterfaceTable == NULL) {
        return NULL;
    }
    if ((ULONG)(ULONG_PTR)FileObject->FsContext2 != extension->ConfigurationGeneration) {
        return NULL;
    }
    return pipe;
}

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
    ASSERT(extension->ConfigurationUsers > 0);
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
    NTSTATUS status = SendAbortPipe(DeviceObject, Pipe, TRUE);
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
    PIPE_WALK walk = {0, 0};
    for (PPIPE_CONTEXT pipe; (pipe = NextPipe(extension->InterfaceTable, extension->InterfaceCount, &walk)) != NULL;) {
        if (ORVEX_LOAD(pipe->OpenCount) == 0) {
            continue;
        }
        NTSTATUS status = AbortPipe(DeviceObject, pipe);
        if (!NT_SUCCESS(status)) {
            result = status;
        }
    }
    return result;
}
