// The Windows type names that code written for Windows spells its
// declarations with, at their Windows widths (LONG is 32 bits, not the
// host's long). The same definitions as the kernel's, so that both may meet
// in one unit.
#pragma once

#include <win32/win32.h>

#include <cstddef>
#include <cstdint>

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef unsigned char BOOLEAN;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::size_t SIZE_T;
typedef HANDLE* PHANDLE;
typedef DWORD* PDWORD;
typedef const WCHAR* PCWSTR;
typedef void* HWND;

// Calling conventions have no meaning on this host.
#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
