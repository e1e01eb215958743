// What the driver step does, with the plain sentence a technician reads and
// the exit code the installer and scripts read; the command line and the
// window both use them.
#pragma once

#include "UsbDevices.h"
#include "UsbId.h"

#include <string>
#include <vector>

// 0 done, 1 no such camera connected, 2 Windows refused the driver (or could
// not list the devices), 3 administrator rights needed, 4 wrong arguments or
// nothing chosen, 5 the installed INF is missing or unreadable.
enum ExitCode { kDone = 0, kNoCamera = 1, kRefused = 2, kNeedsAdministrator = 3, kUsage = 4, kNoInf = 5 };

struct Outcome {
    int Code = kDone;
    std::wstring Sentence;
};

// The connected devices; a sentence and code when Windows cannot list them
// or none is connected.
Outcome ListConnected(std::vector<UsbDevice>* devices);

// Installs the driver from the installed INF for the camera, which must be
// connected now.
Outcome InstallFor(UsbId camera);

// Removes the orvex packages from the driver store.
Outcome RemovePackages();

// "USB ID  description  (driver: x)" lines, numbered, for /list.
std::wstring DeviceListText(const std::vector<UsbDevice>& devices);
