// The order in which the driver step offers the connected devices: the
// camera, which has no driver yet, is most likely among those without one.
#pragma once

#include "UsbDevices.h"

#include <vector>

// Devices without a driver first, then by vendor and product ID; devices
// alike keep the order Windows listed them in.
void OrderForChoice(std::vector<UsbDevice>* devices);
