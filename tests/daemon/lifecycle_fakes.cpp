/*
 * Defines the component entry points that the server lifecycle calls, each appending its own name
 * (from __func__) to one shared call list and returning 1, or 0 once LifecycleFakes_fail has named
 * it. A test resets the state, may mark names as failing, set the unstopped-run answer or set an
 * enumeration hook, then runs the lifecycle and compares LifecycleFakes_calls with the order it
 * expects. One mutex guards all the state, because a test thread can read the list while the
 * lifecycle is adding to it.
 */
#include "lifecycle_fakes.h"

#include "devices/device_manager.h"
#include "discovery/discovery.h"
#include "protocol/protocol.h"
#include "runtime/command.h"
#include "server/tcp_server.h"
#include "server/tls.h"
#include "usb/autoprobe.h"
#include "usb/hotplug.h"
#include "usb/usbfs.h"

#include <mutex>
#include <set>

namespace {
// Guards every variable below; each accessor takes it.
std::mutex mutex;
std::vector<std::string> calls;
std::set<std::string> failing;
std::string enumerationHook;
bool leftRun = false;

// A failing name is still recorded, so the list shows the step that failed. For example, after
// LifecycleFakes_fail("DeviceManager_start"), this appends the name and returns 0.
int record(const char *name)
{
    std::lock_guard<std::mutex> lock(mutex);
    calls.emplace_back(name);
    return failing.count(name) ? 0 : 1;
}
} // namespace

void LifecycleFakes_reset(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    failing.clear();
    enumerationHook.clear();
    leftRun = false;
}

void LifecycleFakes_leftByAnUnstoppedRun(bool left)
{
    std::lock_guard<std::mutex> lock(mutex);
    leftRun = left;
}

void LifecycleFakes_enumerationHook(const std::string &command)
{
    std::lock_guard<std::mutex> lock(mutex);
    enumerationHook = command;
}

void LifecycleFakes_fail(const char *name)
{
    std::lock_guard<std::mutex> lock(mutex);
    failing.insert(name);
}

std::vector<std::string> LifecycleFakes_calls(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
}

// Entry points that return int or bool pass on record's answer; void ones only record.
int Autoprobe_disableUnlessAutoAttach(void) { return record(__func__); }
void Autoprobe_restoreUnlessAutoAttach(void) { record(__func__); }
// The after-crash hooks neither record nor fail, so they never appear in an expected sequence.
void Autoprobe_restoreAfterCrash(void) {}
bool Autoprobe_leftByAnUnstoppedRun(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return leftRun;
}
int DeviceManager_start(void) { return record(__func__); }
void DeviceManager_prepareStop(void) { record(__func__); }
void DeviceManager_stop(void) { record(__func__); }
void DeviceManager_unbindConnection(uint16_t) { record(__func__); }
int TCPServer_init(void) { return record(__func__); }
int TCPServer_connect(void) { return record(__func__); }
void TCPServer_disconnect(void) { record(__func__); }
void TCPServer_cleanup(void) { record(__func__); }
// The int from record converts to bool, so 1 gives true and a failing name gives false.
bool Tls_checkFiles(void) { return record(__func__); }
int Sysfs_start(void)
{
    // The call is recorded before the hook runs, so a failing Sysfs_start still runs it.
    int result = record(__func__);
    std::string hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hook = enumerationHook;
    }
    // The hook is copied under the lock and run outside it, so a blocking command does not hold
    // the mutex that LifecycleFakes_calls needs.
    if (!hook.empty())
        Command_runShell(hook.c_str());
    return result;
}
void Sysfs_stop(void) { record(__func__); }
int Discovery_start(void) { return record(__func__); }
void Discovery_stop(void) { record(__func__); }
void Discovery_removeLeftServiceFile(void) { record(__func__); }
void Discovery_removeServiceFileAfterCrash(void) {}
void Usbfs_uninstall(void) { record(__func__); }
// Wiring, not a step of the sequence: not recorded.
void Protocol_attachToServer(void) {}
