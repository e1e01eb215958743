/*
 * Keeps the one shared state behind the substitute USB library: the attached device model, the
 * answers a test has forced, the traffic and call logs, and the current device handle. Tests write
 * the settings and read the logs, while the Record functions append to them. Each access holds the
 * state's mutex, so threads may mix these calls freely.
 */
#include "SubstituteInternal.h"

namespace substitute {

State& TheState()
{
    // Built on first use, so callers need not care about the initialisation order of other
    // statics.
    static State state;
    return state;
}

void RecordTraffic(TrafficRecord record)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.traffic.push_back(std::move(record));
}

void RecordCall(std::string call)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.calls.push_back(std::move(call));
}

void AttachModel(std::shared_ptr<usb::DeviceModel> model)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.model = std::move(model);
}

std::shared_ptr<simcamera::SimCamera> AttachSimCamera()
{
    auto camera = std::make_shared<simcamera::SimCamera>();
    // Takes no lock here: AttachModel locks the mutex itself, and std::mutex must not be locked
    // twice by one thread.
    AttachModel(camera);
    return camera;
}

void Reset()
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.model.reset();
    state.openDeviceFails = false;
    state.checkDeviceResult.reset();
    state.configurationBytes.reset();
    state.configurationFails = false;
    state.cameraIsSimulated = false;
    state.traffic.clear();
    state.calls.clear();
    // Drops the handle value without closing it, so DeviceOpen answers false from here on even if
    // win32 still holds the handle.
    state.openDevice = INVALID_HANDLE_VALUE;
}

void SetCameraIsSimulated(bool simulated)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.cameraIsSimulated = simulated;
}

void SetOpenDeviceFails(bool fails)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.openDeviceFails = fails;
}

void SetCheckDeviceResult(std::optional<std::int32_t> result)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.checkDeviceResult = result;
}

void SetConfigurationBytes(std::optional<std::vector<std::uint8_t>> bytes)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.configurationBytes = std::move(bytes);
}

void SetConfigurationFails(bool fails)
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.configurationFails = fails;
}

std::vector<TrafficRecord> Traffic()
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    // The copy is made before the guard unlocks, so later records cannot disturb the caller's
    // snapshot.
    return state.traffic;
}

void ClearTraffic()
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.traffic.clear();
}

std::vector<std::string> Calls()
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls;
}

bool DeviceOpen()
{
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    // The stored value alone is not enough: the handle must also still be found in win32's table.
    // The lookup runs under the state's mutex, so it must not call back into these functions.
    return state.openDevice != INVALID_HANDLE_VALUE && win32::LookUpHandle(state.openDevice) != nullptr;
}

}  // namespace substitute
