// The emulated-device tests need libumockdev-preload loaded before anything
// else: a test binary started without it starts itself again under
// umockdev-wrapper.
#pragma once

namespace libusbtest {

// Returns when the preload is in place; otherwise replaces the process
// with the same program under umockdev-wrapper (or exits when it cannot).
void RunUnderUmockdev(int argc, char** argv);

}  // namespace libusbtest
