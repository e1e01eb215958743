// Waits for a dispatcher object of the user-mode kernel (an event a request
// signals when it completes) within a limit. Only for tests that link the
// kernel. A request still in progress writes to the test's memory, so the
// test cannot leave: the program ends naming what never ended.
#pragma once

#include "NeverEnded.h"

#include <ntkernel/wdm.h>

#include <chrono>
#include <string>

namespace waits {

// True when the object was signalled within the limit.
inline bool KernelWaitFor(PVOID object, std::chrono::milliseconds limit)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(limit.count()) * 10000;
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

inline void KernelWaitOrExit(PVOID object, const std::string& what, std::chrono::milliseconds limit = GenerousLimit)
{
    if (!KernelWaitFor(object, limit)) {
        NeverEnded(what, limit);
    }
}

}  // namespace waits
