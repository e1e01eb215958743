// The kernel services the managers build on: the verifier and device
// references.
#include "PnpInternal.h"

#include <ntkernel/harness.h>

namespace ntpnp::detail {

void ReportViolation(const std::string& rule, const std::string& details)
{
    ntk::ReportViolation(rule, details);
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT deviceObject)
{
    if (!deviceObject || !ntk::DeviceExists(deviceObject))
        return nullptr;
    return ntk::TopOfStack(deviceObject);
}

} // namespace ntpnp::detail
