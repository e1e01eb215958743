// What a library's entry point is told by the loader. Nothing here loads
// images: a program that links such a library calls its DllMain itself, as
// the loader would, at attach and at an explicit unload.
#pragma once

#include <win32/types.h>

typedef void* HINSTANCE;
typedef HINSTANCE HMODULE;

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// The loader here sends no thread notifications, so there is nothing to
// turn off; TRUE.
BOOL DisableThreadLibraryCalls(HMODULE module);
