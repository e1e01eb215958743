// Two tiny drivers for the managers' tests: a bus driver whose PDOs answer
// every request at once (and hold wait-wake requests), and a function
// driver whose reactions a test can switch, both logging what reaches them.
#pragma once

#include <ntkernel/wdm.h>

#include <string>
#include <vector>

namespace testdrv {

// What reached the drivers, in order: "fdo start", "pdo set-power device D3"...
void ClearLog();
std::vector<std::string> TakeLog();

// How the function driver reacts; reset by ResetBehaviour.
struct Behaviour {
    bool refuseQueryStop = false;
    bool refuseQueryRemove = false;
    bool failStart = false;
    bool completeQueryStopTwice = false;
    // The FDO passes device set-power requests down without PoStartNextPowerIrp.
    bool forgetStartNext = false;
    // The FDO keeps device set-power requests until ReleaseHeldDevicePower.
    bool holdDevicePower = false;
};
Behaviour& CurrentBehaviour();
void ResetBehaviour();

NTSTATUS NTAPI BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS NTAPI FunctionDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// A new PDO of the bus driver; the test deletes it. MarkMissing records
// that the device has left the wire.
PDEVICE_OBJECT CreatePdo(PDRIVER_OBJECT bus);
void MarkMissing(PDEVICE_OBJECT pdo);
void DeletePdo(PDEVICE_OBJECT pdo);

// How many device set-power requests the FDO is holding; the oldest is
// started and passed down by ReleaseHeldDevicePower.
int HeldDevicePowerCount();
void ReleaseHeldDevicePower();

}  // namespace testdrv
