// For sources written for Windows and built here as well: the declarations
// they take from <windows.h>, as this system's Win32 layer provides them.
// Only such sources put this folder on their include path.
#pragma once

#include <win32/heap.h>
#include <win32/module.h>
#include <win32/synch.h>
#include <win32/timerqueue.h>
#include <win32/types.h>
#include <win32/win32.h>
#include <win32nt/devices.h>
