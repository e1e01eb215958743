/*
 * Sorts in place: the first field that differs decides, so 1209:0007 without a driver precedes
 * 0001:0001 with one.
 */
#include "DeviceOrder.h"

#include <algorithm>

void OrderForChoice(std::vector<UsbDevice>* devices)
{
    std::stable_sort(devices->begin(), devices->end(), [](const UsbDevice& a, const UsbDevice& b) {
        if (a.Driver.empty() != b.Driver.empty()) return a.Driver.empty();
        if (a.Id.Vendor != b.Id.Vendor) return a.Id.Vendor < b.Id.Vendor;
        return a.Id.Product < b.Id.Product;
    });
}
