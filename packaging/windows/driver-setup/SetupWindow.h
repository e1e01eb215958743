// The driver step's window: the connected USB devices in a list (the ones
// without a driver first), Install for the chosen one, and the result in a
// plain sentence.
#pragma once

#include <windows.h>

// Shows the window until the technician closes it. Returns the exit code of
// the last install (kUsage when none was tried); each result's sentence also
// goes to a standard output handle the starter gave.
int RunSetupWindow(HINSTANCE instance);
