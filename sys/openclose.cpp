/*
 * Opening and closing the device and its pipes: the device handle (empty
 * name), pipe handles (a name holding an interface and a pipe number), the
 * exclusive open counts, and the idle power policy after each.
 */
#include "orvex.h"

static BOOLEAN IsDecimalDigit(WCHAR Unit)
{
    return (Unit >= 0x0030 && Unit <= 0x0039) ? TRUE : FALSE;
}

/* Reads the next run of digits at or after *Position into *Value. FALSE when
 * the name ends first (its stated length or a NUL unit) or the number does
 * not fit in 32 bits. */
static BOOLEAN ReadNumber(const WCHAR* Units, ULONG Length, ULONG* Position, ULONG* Value)
{
    ULONG position = *Position;
    while (position < Length && Units[position] != 0 && !IsDecimalDigit(Units[position])) {
        ++position;
    }
    if (position >= Length || Units[position] == 0) {
        return FALSE;
    }
    ULONG value = 0;
    while (position < Length && IsDecimalDigit(Units[position])) {
        ULONG digit = (ULONG)(Units[position] - 0x0030);
        if (value > (0xFFFFFFFFu - digit) / 10u) {
            return FALSE;
        }
        value = value * 10u + digit;
        ++position;
    }
    *Position = position;
    *Value = value;
    return TRUE;
}

BOOLEAN ParsePipeName(PUNICODE_STRING Name, PULONG First, PULONG Second)
{
    ULONG length = Name->Length / sizeof(WCHAR);
    if (length == 0 || Name->Buffer == NULL) {
        return FALSE;
    }
    ULONG position = 0;
    ULONG first = 0;
    ULONG second = 0;
    if (!ReadNumber(Name->Buffer, length, &position, &first)) {
        return FALSE;
    }
    if (!ReadNumber(Name->Buffer, length, &position, &second)) {
        return FALSE;
    }
    *First = first;
    *Second = second;
    return TRUE;
}

/* Whether the two numbers name a pipe of the current tables. Touches nothing
 * but the tables, so it may run under ConfigurationLock; the name (possibly
 * paged memory) is parsed before. */
static BOOLEAN PipeIndexesValid(PDEVICE_OBJECT DeviceObject, ULONG InterfaceIndex, ULONG PipeIndex)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    if (extension->InterfaceTable == NULL || InterfaceIndex >= extension->InterfaceCount) {
        return FALSE;
    }
    return PipeIndex < extension->InterfaceTable[InterfaceIndex].PipeCount ? TRUE : FALSE;
}

/* Gives back one open of a pipe handle, unless the stop has done so already
 * (OpenCount 0) or the handle's tables are gone. */
static VOID ReleasePipeOpen(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->ConfigurationLock, &irql);
    PPIPE_CONTEXT pipe = FilePipe(DeviceObject, FileObject);
    if (pipe != NULL) {
        LONG count = ORVEX_LOAD(pipe->OpenCount);
        while (count > 0) {
            LONG seen = InterlockedCompareExchange(&pipe->OpenCount, count - 1, count);
            if (seen == count) {
                ASSERT(ORVEX_LOAD(extension->PipeOpenCount) > 0);
                InterlockedDecrement(&extension->PipeOpenCount);
                break;
            }
            count = seen;
        }
    }
    KeReleaseSpinLock(&extension->ConfigurationLock, irql);
}

static NTSTATUS OpenPipe(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject)
{
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    NTSTATUS status;
    KIRQL irql;

    /* The name's buffer may be paged memory: it is read here, at passive
     * level, before the spin lock below raises the IRQL. */
    ULONG interfaceIndex = 0;
    ULONG pipeIndex = 0;
    BOOLEAN named = ParsePipeName(&FileObject->FileName, &interfaceIndex, &pipeIndex);

    /* Under the lock the tables cannot be torn down: a stop closes the gate
     * and detaches them under the same lock. */
    KeAcquireSpinLock(&extension->ConfigurationLock, &irql);
    if (extension->TablesClosing || !CanAcceptIo(DeviceObject)) {
        status = STATUS_DELETE_PENDING;
    } else if (!named || !PipeIndexesValid(DeviceObject, interfaceIndex, pipeIndex)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        PPIPE_CONTEXT pipe = &extension->InterfaceTable[interfaceIndex].Pipes[pipeIndex];
        if (InterlockedIncrement(&pipe->OpenCount) > 1) {
            InterlockedDecrement(&pipe->OpenCount);
            status = STATUS_INVALID_PARAMETER;
        } else {
            FileObject->FsContext = pipe;
            FileObject->FsContext2 = (PVOID)(ULONG_PTR)extension->ConfigurationGeneration;
            InterlockedIncrement(&extension->PipeOpenCount);
            status = STATUS_SUCCESS;
        }
    }
    KeReleaseSpinLock(&extension->ConfigurationLock, irql);
    return status;
}

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    NTSTATUS status;

    IncrementPendingIo(DeviceObject);
    if (!CanAcceptIo(DeviceObject)) {
        status = STATUS_DELETE_PENDING;
    } else {
        fileObject->FsContext = NULL;
        fileObject->FsContext2 = NULL;
        if (fileObject->FileName.Length == 0) {
            /* The device handle: one at a time, without a lock. */
            if (InterlockedIncrement(&extension->DeviceOpenCount) > 1) {
                InterlockedDecrement(&extension->DeviceOpenCount);
                status = STATUS_INVALID_PARAMETER;
            } else {
                status = ApplyIdlePowerPolicy(DeviceObject, FALSE);
                if (!NT_SUCCESS(status)) {
                    InterlockedDecrement(&extension->DeviceOpenCount);
                }
            }
        } else {
            status = OpenPipe(DeviceObject, fileObject);
            if (NT_SUCCESS(status)) {
                status = ApplyIdlePowerPolicy(DeviceObject, FALSE);
                if (!NT_SUCCESS(status)) {
                    /* No close follows a failed open. */
                    ReleasePipeOpen(DeviceObject, fileObject);
                    fileObject->FsContext = NULL;
                    fileObject->FsContext2 = NULL;
                }
            }
        }
    }

    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    DecrementPendingIo(DeviceObject);
    return status;
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL);
    PDEVICE_EXTENSION extension = DeviceExtensionOf(DeviceObject);
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;

    IncrementPendingIo(DeviceObject);
    if (fileObject->FsContext == NULL) {
        ASSERT(ORVEX_LOAD(extension->DeviceOpenCount) > 0);
        InterlockedDecrement(&extension->DeviceOpenCount);
    } else {
        /* A handle whose pipe was aborted at a stop, or whose tables are
         * gone, changes no count and touches no released record. */
        ReleasePipeOpen(DeviceObject, fileObject);
    }

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);

    /* Still under this request's reference: removal cannot free the
     * extension while the policy reads it. */
    ApplyIdlePowerPolicy(DeviceObject, TRUE);
    DecrementPendingIo(DeviceObject);
    return STATUS_SUCCESS;
}
