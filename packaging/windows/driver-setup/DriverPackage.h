// The orvex driver package in Windows' driver store: installed for one
// camera from the installed copy of orvex.inf, and removed again.
#pragma once

#include "UsbId.h"

#include <string>

enum class DriverResult {
    Installed,
    InstalledRestartNeeded,
    NoSuchDevice,
    NeedsAdministrator,
    Refused,
    InfUnusable,
};

// Fills the camera's hardware ID into the INF at `infPath`, adds the package
// to the driver store and installs it for the connected camera. `detail`
// gets Windows' own words on a failure.
DriverResult InstallCameraDriver(const std::wstring& infPath, UsbId camera, std::wstring* detail);

// Removes every orvex package from the driver store (whatever device still
// uses it is left without a driver). Returns how many it removed, or -1
// with `detail` when one could not be removed.
int RemoveDriverPackages(std::wstring* detail);
