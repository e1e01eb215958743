// Where the orvex driver's device is found on Windows: the symbolic link of
// the first present instance of its device interface class, and the names
// of its pipes below that link.
#pragma once

#include <windows.h>

namespace orvexdll {

// The symbolic link of the first present instance of the driver's interface
// class, as a zero-terminated string on the process heap (free with
// FreePath), or nullptr when there is none.
WCHAR* FindFirstInterfacePath();

// devicePath followed by the pipe name the driver takes apart at open
// (orvex::protocol::PipeSuffix). On the process heap (FreePath), or
// nullptr when no memory.
WCHAR* MakePipePath(const WCHAR* devicePath, unsigned interfaceIndex, unsigned pipeIndex);

// A copy of path on the process heap, or nullptr.
WCHAR* CopyPath(const WCHAR* path);

void FreePath(WCHAR* path);

}  // namespace orvexdll
