// Stands in for the device manager: records which connections had their devices released.
// The protocol above the connection server is the real one.
#include "server/fake_device_manager.h"

#include "devices/device_manager.h"
#include "devices/filters.h"
#include "protocol/protocol.h"
#include "server/connection.h"
#include "server/tcp_server.h"
#include "usb/usb_device.h"

#include <mutex>

namespace {
std::mutex fakeLock;
// Registered before main, as the daemon's lifecycle and the device manager's start do: the
// connection server dispatches to the real protocol and releases devices here.
[[maybe_unused]] const bool attached =
    (Protocol_attachToServer(), TCPServer_setDeviceReleaser(DeviceManager_unbindConnection), true);
std::vector<uint16_t> unbound;
int unboundWhileOpen;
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
    unboundWhileOpen = 0;
}

int FakeDeviceManager_unboundWhileOpen(void)
{
    std::lock_guard<std::mutex> lock(fakeLock);
    return unboundWhileOpen;
}

void DeviceManager_unbindConnection(uint16_t connId)
{
    // The connection must still be fully up: not closing, its socket open.
    bool open = !Connection_getFlag(connId, FLAG_CLOSING) && Connection_getSocket(connId) >= 0;
    std::lock_guard<std::mutex> lock(fakeLock);
    unbound.push_back(connId);
    unboundWhileOpen += open;
}

// The protocol's bind, unbind, list and ignore requests reach the device manager only here:
// no device exists (the real, empty device table answers lookups), so lists are empty.
void DeviceManager_bind(uint16_t, uint32_t)
{
}

void DeviceManager_requestUnbind(uint16_t, uint32_t)
{
}

void DeviceManager_refuseBind(uint16_t, uint32_t, int)
{
}

void DeviceManager_sendDeviceList(uint16_t, const Message *)
{
}

void DeviceManager_broadcastDeviceList(void)
{
}

bool DeviceManager_requestIgnore(uint16_t, uint16_t, uint16_t)
{
    return false;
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

// The protocol registers its request queue at its start. Its nickname lookup, which the
// device notices use, is the real one (devices/nickname_lookup.cpp, from the library).
void DeviceManager_setRequestQueue(const DeviceRequestQueue *)
{
}
