/*
 * The USB bus driver interface as a function driver sees it on the user-mode
 * kernel: USB descriptors, USB request blocks (URBs), the internal control
 * codes that carry them, the UsbBuild* helpers and the two USBD library
 * routines. Names, values and field layouts are the Windows Driver Kit's, so
 * that driver code written against this header also builds against the real
 * kernel headers.
 */
#ifndef NTKERNEL_USBDI_H
#define NTKERNEL_USBDI_H

#include <ntkernel/wdm.h>

#ifndef NTAPI
#define NTAPI
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Descriptors as they travel on the wire (byte-packed, little-endian).
 * ------------------------------------------------------------------------ */

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
/* String descriptor 0 holds the list of supported language IDs rather than text. */
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

/* Bit 7 of an endpoint address gives the direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2. */
#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr)&USB_ENDPOINT_DIRECTION_MASK))
/* Yields 0x80 or 0, not 1 or 0, so test it for non-zero rather than comparing it with TRUE. The
   OUT form above yields 1 or 0 because of its negation. */
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr)&USB_ENDPOINT_DIRECTION_MASK)

/* Applies to an endpoint descriptor's bmAttributes, whose higher bits carry other information and
   must be masked off before comparing with the types below. */
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#pragma pack(push, 1)

/* The two bytes shared by the descriptors below, enough to identify one and step over it. A walk
   advances by bLength, so it must stop on a zero length or it would never move on. */
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

/* 18 bytes on the wire. */
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    /* Binary-coded decimal: 0x0200 stands for USB 2.00. bcdDevice is coded the same way. */
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    /* This and the next two are string descriptor indexes, not text; 0 means that the device has
       no such string. */
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

/* Nine bytes on the wire. Without the byte packing, the alignment of wTotalLength would round
   sizeof up to ten and misplace whatever follows. */
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    /* Counts this descriptor and the interface, endpoint and other descriptors returned after it,
       so it bounds a walk through the whole block. */
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    /* The value that selects this configuration on the device; it need not equal the index used to
       fetch the descriptor. */
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

/* One alternate setting of one interface. Several of these may carry the same bInterfaceNumber and
   differ in bAlternateSetting, so a lookup by number alone can match more than one. */
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    /* Endpoint zero is not counted, so an interface that uses only the control pipe has 0 here. */
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

/* Seven bytes on the wire; without the packing, sizeof would be eight. */
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    /* The low four bits are the endpoint number and bit 7 the direction, so the IN and OUT
       endpoints of one number have different addresses. */
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    /* The unit depends on the bus speed and the transfer type, so the number alone is not a time
       in milliseconds. */
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

#pragma pack(pop)

/* ------------------------------------------------------------------------
 * USBD status codes: the outcome of a URB, in its header's Status word.
 * ------------------------------------------------------------------------ */

typedef LONG USBD_STATUS;

/* Tests only the sign, so USBD_STATUS_PENDING (0x40000000) counts as success too. Use USBD_PENDING
   to tell a request still in progress from a finished one. */
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
/* The cast to ULONG makes the shift bring in zeros. The top two bits then give the class:
   0x40000000 becomes 1, 0x80000300 becomes 2 and 0xC0000004 becomes 3. */
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
/* Narrower than USBD_ERROR: a code starting 0x8, such as USBD_STATUS_INVALID_PARAMETER, is an
   error but not a halt. */
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
/* The codes starting 0x8 satisfy USBD_ERROR but not USBD_HALTED; those starting 0xC satisfy both. */
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

/* ------------------------------------------------------------------------
 * Handles, pipes and interfaces.
 * ------------------------------------------------------------------------ */

typedef PVOID USBD_PIPE_HANDLE;
/* The handle types are all plain PVOID, so the compiler does not notice a configuration or
   interface handle passed where a pipe handle is due. */
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF

/* The order matches the USB_ENDPOINT_TYPE_ values 0 to 3, so the masked bmAttributes of an
   endpoint converts directly: 0x02 is UsbdPipeTypeBulk. Reordering would break that. */
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

/* Takes a pointer to the pipe information and, like USB_ENDPOINT_DIRECTION_IN, yields 0x80 or 0. */
#define USBD_PIPE_DIRECTION_IN(pipeInformation) ((pipeInformation)->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK)

/* One pipe of a selected interface. Not a wire format: it lies outside the packed region and has
   natural alignment, so it cannot be overlaid on an endpoint descriptor. */
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    /* The value that later transfer, abort and reset URBs carry to name this pipe. */
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

/* A variable-length block: Pipes is declared with one element but stands for NumberOfPipes of
   them, so sizeof is right only for a single pipe. GET_USBD_INTERFACE_SIZE gives the size for
   other counts. */
typedef struct _USBD_INTERFACE_INFORMATION {
    /* Size of this block in bytes, its pipes included. In a configuration request with several
       interfaces, adding it to the block's address leads to the next one. */
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

/* InterfaceDescriptor goes in and Interface comes back from USBD_CreateConfigurationRequestEx. The
   array needs one entry more than there are interfaces, for the terminator: two interfaces take
   three entries. */
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

/* ------------------------------------------------------------------------
 * URB function codes and transfer flags.
 * ------------------------------------------------------------------------ */

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
/* The codes do not follow a regular pattern by recipient: device, interface and endpoint are
   0x0017 to 0x0019, but the vendor request to another recipient is 0x0020. Name the code rather
   than computing it from the device one. */
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
/* Does both halves of recovery from a stall: it resets the host's side of the pipe and clears the
   halt on the device's endpoint. URB_FUNCTION_SYNC_RESET_PIPE and URB_FUNCTION_SYNC_CLEAR_STALL do
   one half each. */
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

/* A second name for the same value, so a switch cannot have a case for both. */
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

#define USBD_TRANSFER_DIRECTION 0x00000001
/* Lets an IN transfer that returns less than the buffer holds end as a success instead of an
   error. */
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008

/* The direction is bit 0, so the masked result is exactly 0 or 1 and can be compared with the two
   constants below: flags of 0x00000003 give USBD_TRANSFER_DIRECTION_IN. */
#define USBD_TRANSFER_DIRECTION_FLAG(flags) ((flags)&USBD_TRANSFER_DIRECTION)
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1

/* ------------------------------------------------------------------------
 * URB structures.
 * ------------------------------------------------------------------------ */

struct _URB;

/* Space for the host controller's side, opaque to function drivers. It takes eight pointers, 64
   bytes on a 64-bit build and 32 on a 32-bit one, and must keep that size because the request
   fields behind it depend on it. */
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

/* Comes first in each URB structure, so it can be read before the kind of request is known.
   Function then tells which structure the rest is, and Length, in bytes, how much of it is there;
   being 16 bits wide, Length can express at most 65,535. */
struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    /* Has to stay last, as its pipe array may run on past the end of the declared structure. */
    USBD_INTERFACE_INFORMATION Interface;
};

/* The first interface block is embedded and blocks for further interfaces follow it directly, so
   the allocation and Hdr.Length must cover them all. */
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    /* NULL asks for the device to be put back into its unconfigured state. */
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

/* Shared by the abort and reset functions; only Hdr.Function tells them apart. */
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

/* From the header to hca, this and the three control structures that follow keep the same field
   sizes in the same order, and the bulk structure puts its pipe handle and flags in the places of
   Reserved and Reserved0. The buffer fields therefore sit at equal offsets; a field added to one
   alone would break that. */
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    /* The data is described either by this address or by the MDL below. */
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    /* The eight bytes from Reserved1 on are laid out like a setup packet. Index and DescriptorType
       form the low and high byte of wValue, so string descriptor 2 gives 0x0302, and LanguageId
       takes the place of wIndex. */
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    /* Covers the request type, request and value of a setup packet, which puts Index at the place
       of wIndex. */
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

/* A feature request has no data stage, so the places of the buffer fields are reserved here.
   FeatureSelector stands where a setup packet has wValue. */
struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    /* Not the full request type byte: direction comes from TransferFlags, and the type and
       recipient from the function code. */
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

/* The direction is stated in TransferFlags, apart from the one implied by the pipe's endpoint
   address. */
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

/* The members overlap, so only the one that matches UrbHeader.Function is meaningful. sizeof(URB)
   does not grow with the number of interfaces or pipes; a configuration request must be sized with
   the macros below. */
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
} URB, *PURB;

#define URB_STATUS(urb) ((urb)->UrbHeader.Status)

/* The base structure already contains one interface with one pipe, so only the surplus is added.
   For two interfaces with five pipes in total that is one more interface block, which brings its
   own pipe, and three more pipes. */
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                                   \
    (sizeof(struct _URB_SELECT_CONFIGURATION) + ((totalInterfaces)-1) * sizeof(USBD_INTERFACE_INFORMATION) + \
     ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))

/* Adds before it subtracts, so an interface without endpoints works too: the result is the block
   less its one built-in pipe. Three endpoints give the block plus two pipes. */
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                              \
    (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - \
     sizeof(USBD_PIPE_INFORMATION))

/* ------------------------------------------------------------------------
 * Internal device control codes: CTL_CODE(FILE_DEVICE_USB (0x22), function,
 * METHOD_NEITHER, FILE_ANY_ACCESS). The URB travels in the stack location's
 * Parameters.Others.Argument1.
 * ------------------------------------------------------------------------ */

#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003
/* Function number 1: 0x22 shifted left by 16, plus 1 shifted left by 2, plus 3 for METHOD_NEITHER
   gives 0x00220007. The submit code above is function number 0. */
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007

/* Reads the current stack location, so it suits the driver that received the IRP. A sender fills
   in the next location instead, before passing the IRP down. */
#define URB_FROM_IRP(Irp) ((PURB)(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1))

/* ------------------------------------------------------------------------
 * Request builders. Fields not named are left as the caller set them.
 * ------------------------------------------------------------------------ */

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                            \
    do {                                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                   \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                      \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                            \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                  \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                  \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                          \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                          \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                   \
    } while (0)

/* The urb argument is expanded once per assignment, so it must not have side effects. Direction is
   not implied by the pipe handle: transferFlags must include USBD_TRANSFER_DIRECTION_IN for a
   read. */
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                  \
    do {                                                                                                   \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                               \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                        \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                       \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                   \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                         \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                               \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                 \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                \
    } while (0)

/* Fills in only the header and the descriptor pointer. The interface blocks must be set up
   separately, and length must include them, for instance as computed by
   GET_SELECT_CONFIGURATION_REQUEST_SIZE. */
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)           \
    do {                                                                                   \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                     \
        (urb)->UrbHeader.Length = (USHORT)(length);                                        \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    } while (0)

/* Serves class requests as well as vendor ones, since both use the same structure: cmd is the URB
   function code, and it decides the type and the recipient. */
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, transferBuffer, \
                              transferBufferMDL, transferBufferLength, link)                                        \
    do {                                                                                                            \
        (urb)->UrbHeader.Function = (USHORT)(cmd);                                                                  \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                                 \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                          \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                                \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                                      \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);                               \
        (urb)->UrbControlVendorClassRequest.Request = (request);                                                    \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                                        \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                                        \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                                        \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                                       \
    } while (0)

/* Takes no lengths: the URB's size is fixed and a status reply is one 16-bit word, so the caller's
   buffer must hold two bytes. op is one of the URB_FUNCTION_GET_STATUS_FROM_ codes. */
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link) \
    do {                                                                                  \
        (urb)->UrbHeader.Function = (USHORT)(op);                                         \
        (urb)->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST); \
        (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);          \
        (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);        \
        (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);              \
        (urb)->UrbControlGetStatusRequest.Index = (index);                                \
        (urb)->UrbControlGetStatusRequest.UrbLink = (link);                               \
    } while (0)

/* Takes no buffer because nothing is transferred beyond the setup packet. op selects set or clear
   together with the recipient, and index names the interface or endpoint meant. */
#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)                  \
    do {                                                                               \
        (urb)->UrbHeader.Function = (USHORT)(op);                                      \
        (urb)->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_FEATURE_REQUEST); \
        (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector);           \
        (urb)->UrbControlFeatureRequest.Index = (index);                               \
        (urb)->UrbControlFeatureRequest.UrbLink = (link);                              \
    } while (0)

/* ------------------------------------------------------------------------
 * USBD library routines.
 * ------------------------------------------------------------------------ */

/* The first interface descriptor at or after StartPosition, within the
 * configuration's wTotalLength, whose number, alternate setting, class,
 * subclass and protocol match; -1 matches anything. NULL when none does. */
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol);

/* A select-configuration URB from non-paged pool for the interfaces of the
 * list (ended by an entry with a NULL InterfaceDescriptor): one interface
 * information block per entry, NumberOfPipes from the interface's endpoint
 * count, every pipe's MaximumTransferSize USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE,
 * and each entry's Interface pointing at its block. NULL when no pool is
 * left. The caller frees it with ExFreePool. */
PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

#ifdef __cplusplus
}
#endif

#endif /* NTKERNEL_USBDI_H */
