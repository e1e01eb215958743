/*
 * What user mode sees of the orvex driver: the device interface class, the
 * device control codes and the layouts of their input buffers. Shared by the
 * driver and the libraries built on it, so it uses only plain C types.
 */
#ifndef ORVEX_IOCTL_H
#define ORVEX_IOCTL_H

/* Device interface class {69910468-8802-11D3-ABC7-A756B2FDFB29}. */
#define ORVEX_INTERFACE_GUID_TEXT "{69910468-8802-11D3-ABC7-A756B2FDFB29}"
#define ORVEX_INTERFACE_GUID_INITIALIZER                   \
    {                                                      \
        0x69910468, 0x8802, 0x11D3,                        \
        {                                                  \
            0xAB, 0xC7, 0xA7, 0x56, 0xB2, 0xFD, 0xFB, 0x29 \
        }                                                  \
    }

/* CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS) */
#define ORVEX_CONTROL_CODE(function) (0x00220000u + 4u * (function))

#define IOCTL_ORVEX_GET_CONFIGURATION_DESCRIPTOR ORVEX_CONTROL_CODE(0) /* 0x220000 */
#define IOCTL_ORVEX_RESET_PORT ORVEX_CONTROL_CODE(1) /* 0x220004 */
#define IOCTL_ORVEX_RESET_PIPE ORVEX_CONTROL_CODE(2) /* 0x220008 */
#define IOCTL_ORVEX_CONTROL_IN ORVEX_CONTROL_CODE(3) /* 0x22000C */
#define IOCTL_ORVEX_CONTROL_OUT ORVEX_CONTROL_CODE(4) /* 0x220010 */
#define IOCTL_ORVEX_GET_DESCRIPTOR ORVEX_CONTROL_CODE(5) /* 0x220014 */
#define IOCTL_ORVEX_CAN_ACCEPT_IO ORVEX_CONTROL_CODE(6) /* 0x220018 */
/* Function 7 (0x22001C) is not a code of the driver. */
#define IOCTL_ORVEX_GET_STATUS ORVEX_CONTROL_CODE(8) /* 0x220020 */

/* URB function codes a CONTROL_REQUEST_HEADER may name. */
#define ORVEX_URB_FUNCTION_VENDOR_DEVICE 0x0017
#define ORVEX_URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define ORVEX_URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define ORVEX_URB_FUNCTION_VENDOR_OTHER 0x0020
#define ORVEX_URB_FUNCTION_CLASS_DEVICE 0x001A
#define ORVEX_URB_FUNCTION_CLASS_INTERFACE 0x001B
#define ORVEX_URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define ORVEX_URB_FUNCTION_CLASS_OTHER 0x001F

/* TransferFlags bit honoured in a CONTROL_REQUEST_HEADER. */
#define ORVEX_SHORT_TRANSFER_OK 0x00000002u

/* Little-endian on the wire and in memory on every host the driver runs on. */
#pragma pack(push, 1)

/* Input of IOCTL_ORVEX_CONTROL_IN and IOCTL_ORVEX_CONTROL_OUT (16 bytes);
 * for CONTROL_OUT the data stage follows it. */
typedef struct _CONTROL_REQUEST_HEADER {
    unsigned short UrbFunction;
    unsigned short Reserved1;
    unsigned int TransferFlags;
    unsigned char RequestType;
    unsigned char Request;
    unsigned short Value;
    unsigned short Index;
    unsigned short Reserved2;
} CONTROL_REQUEST_HEADER;

/* Input of IOCTL_ORVEX_GET_DESCRIPTOR (4 bytes). */
typedef struct _DESCRIPTOR_REQUEST {
    unsigned char DescriptorType;
    unsigned char DescriptorIndex;
    unsigned short LanguageId;
} DESCRIPTOR_REQUEST;

/* Input of IOCTL_ORVEX_GET_STATUS (4 bytes). */
typedef struct _GET_STATUS_INPUT {
    unsigned short Recipient;
    unsigned short Index;
} GET_STATUS_INPUT;

#pragma pack(pop)

#endif /* ORVEX_IOCTL_H */
