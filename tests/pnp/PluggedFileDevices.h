// The file test driver's device plugged in a number of times, for tests whose
// units cannot include the kernel's headers (SetupAPI's names its own GUID).
#pragma once

#include <win32nt/devices.h>

#include <memory>

class PluggedFileDevices {
public:
    explicit PluggedFileDevices(int count);
    ~PluggedFileDevices();
    PluggedFileDevices(const PluggedFileDevices&) = delete;
    PluggedFileDevices& operator=(const PluggedFileDevices&) = delete;

    // Every device was plugged in and started.
    bool Ready() const;
    // The interface class the driver registers for each device.
    static win32nt::InterfaceClass InterfaceClass();

private:
    struct State;
    std::unique_ptr<State> state_;
};
