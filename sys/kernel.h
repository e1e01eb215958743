/*
 * The driver's only view of the kernel and the USB bus driver.
 *
 * Built as the real Windows driver (ORVEX_WDK defined), it takes the
 * platform's kernel and USB headers from mingw-w64. Everywhere else it takes
 * the headers of this project's user-mode kernel and simulated bus driver,
 * which offer the same names, fields and semantics.
 */
#ifndef ORVEX_KERNEL_H
#define ORVEX_KERNEL_H

#if defined(ORVEX_WDK)

/* mingw-w64's ddk/wdm.h redeclares two intrinsics that intrin.h already
 * defines inline; telling intrin.h they exist keeps C++ builds compiling. */
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif
#include <ddk/wdm.h>
#include <usb.h>
/* mingw-w64's usbdlib.h declares the USBD_ routines without C linkage; in
 * C++ they must still bind to usbd.sys's unmangled exports. */
#ifdef __cplusplus
extern "C" {
#endif
#include <ddk/usbdlib.h>
#ifdef __cplusplus
}
#endif
#include <usbioctl.h>

#else

#include <ntkernel/wdm.h> /* platform/nt/include */
#include <ntkernel/usbdi.h> /* platform/usb/include */

#endif

#endif /* ORVEX_KERNEL_H */
