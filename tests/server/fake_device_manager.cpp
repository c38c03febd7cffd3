// Stands in for the device manager: records which connections had their devices released.
#include "server/fake_device_manager.h"

#include "devices/device_manager.h"

#include <mutex>

namespace {
std::mutex fakeLock;
std::vector<uint16_t> unbound;
} // namespace

std::vector<uint16_t> FakeDeviceManager_unbound(void)
{
    std::lock_guard<std::mutex> lock(fakeLock);
    return unbound;
}

void FakeDeviceManager_reset(void)
{
    std::lock_guard<std::mutex> lock(fakeLock);
    unbound.clear();
}

void DeviceManager_unbindConnection(uint16_t connId)
{
    std::lock_guard<std::mutex> lock(fakeLock);
    unbound.push_back(connId);
}

int DeviceManager_start(void)
{
    return 1;
}

void DeviceManager_prepareStop(void)
{
}

void DeviceManager_stop(void)
{
}
