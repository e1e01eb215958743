// Timer-queue timers: a callback run on a thread of the queue once a time
// has passed (and again every period, for a periodic timer).
//
// Only the default queue (a null TimerQueue) exists. A timer handle is not
// a handle of the handle table: it is ended with DeleteTimerQueueTimer, not
// CloseHandle.
#pragma once

#include <win32/types.h>

typedef VOID(CALLBACK* WAITORTIMERCALLBACK)(PVOID parameter, BOOLEAN timerOrWaitFired);

constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000;
constexpr ULONG WT_EXECUTEINTIMERTHREAD = 0x00000020;
constexpr ULONG WT_EXECUTELONGFUNCTION = 0x00000010;
constexpr ULONG WT_EXECUTEONLYONCE = 0x00000008;

// Starts a timer that calls callback(parameter, TRUE) dueTime milliseconds
// from now, and then every period milliseconds unless period is 0 (which
// WT_EXECUTEONLYONCE requires). The execution flags are accepted; every
// callback runs on a thread of its own timer. FALSE with
// ERROR_INVALID_PARAMETER for a null newTimer or callback, or a period with
// WT_EXECUTEONLYONCE; ERROR_INVALID_HANDLE for a queue other than the
// default one.
BOOL CreateTimerQueueTimer(PHANDLE newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback, PVOID parameter,
                           DWORD dueTime, DWORD period, ULONG flags);

// Cancels a timer: its callback will not start again. completionEvent says
// what happens to a callback already running:
// - INVALID_HANDLE_VALUE: the call waits until it has returned (so a
//   callback must never delete its own timer this way);
// - null: the call returns at once; it then fails with ERROR_IO_PENDING,
//   the timer deleted all the same, when a callback was still running.
// There are no event objects here, so any other value fails with
// ERROR_INVALID_HANDLE and the timer is left as it was. An unknown timer
// fails with ERROR_INVALID_HANDLE.
BOOL DeleteTimerQueueTimer(HANDLE timerQueue, HANDLE timer, HANDLE completionEvent);

namespace win32 {

// Timers created and not yet deleted; tests use it to show none was left.
std::size_t LiveTimerCount();

// For tests of a caller whose timer cannot be had: while not 0, every
// CreateTimerQueueTimer fails with this error. 0 restores the real one.
void SetTimerCreationFailure(DWORD error);

}  // namespace win32
