// The fake usbfs kernel's descriptors: opening and closing nodes, the test's controls of
// every request (failures, actions before a call) and what was recorded.
#include "fake_usbfs_kernel_state.h"

#include "usb/usbfs_kernel.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace fake_usbfs {

// With 1000 and 1002 open and 1001 closed, this returns 1001; a number absent from devices counts
// as free too.
int lowestFree()
{
    int fd = 1000;
    while (devices.count(fd) && devices[fd].open)
        fd++;
    return fd;
}

FakeDevice *deviceFor(int fd)
{
    auto it = devices.find(fd);
    // Closed entries stay in devices, so an ioctl on a closed descriptor ends up here and is
    // counted.
    if (it == devices.end() || !it->second.open) {
        useAfterClose++;
        errno = EBADF;
        return nullptr;
    }
    return &it->second;
}

bool failing(FakeDevice *device, const std::string &op)
{
    auto it = device->failNext.find(op);
    if (it == device->failNext.end() || it->second.empty())
        return false;
    int error = it->second.front();
    it->second.pop_front();
    // A queued 0 is consumed but lets the call succeed: with EIO then 0 queued, the first call
    // fails, the second succeeds, and later ones succeed once the queue is empty.
    if (error == 0)
        return false;
    errno = error;
    return true;
}

// Runs (once) the action a test set for the next call of op, outside the fake's lock.
void runBefore(int fd, const std::string &op)
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = beforeCall.find({fd, op});
        if (it != beforeCall.end()) {
            action = it->second;
            beforeCall.erase(it);
        }
    }
    if (action)
        action();
}

int call(int fd, const std::string &op, const std::string &record)
{
    runBefore(fd, op);
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    // The request is recorded before the checks, so failed calls show up too; an unplugged device
    // fails with ENODEV and leaves queued failures untouched.
    device->calls.push_back(record);
    if (device->unplugged) {
        errno = ENODEV;
        return -1;
    }
    return failing(device, op) ? -1 : 0;
}

void completeLocked(FakeDevice *device, struct usbdevfs_urb *urb)
{
    device->completed.push_back(urb);
    // Wakes a reaper waiting in UsbfsKernel_poll.
    changed.notify_all();
}

} // namespace fake_usbfs

using namespace fake_usbfs;

void FakeKernel_reset(void)
{
    std::lock_guard<std::mutex> guard(lock);
    devices.clear();
    beforeCall.clear();
    useAfterClose = 0;
    // Mapping blocks are freed here, detached ones included, as their records are dropped next.
    for (const FakeMapping &m : mappings)
        free(m.base);
    mappings.clear();
    unmapsInUse = 0;
}

int FakeKernel_createDevice(void)
{
    std::lock_guard<std::mutex> guard(lock);
    int fd = lowestFree();
    // The defaults give no responder, so every URB submitted on it is held until the test
    // completes it.
    devices[fd] = FakeDevice();
    return fd;
}

void FakeKernel_forgetHistory(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = devices.find(fd);
    if (it == devices.end())
        return;
    // Held and completed URBs and queued failures stay, so transfers in flight still finish.
    it->second.submitted.clear();
    it->second.calls.clear();
    it->second.reaperEvents.clear();
    it->second.controlOut.clear();
}

void FakeKernel_beforeNext(int fd, const std::string &op, std::function<void()> action)
{
    std::lock_guard<std::mutex> guard(lock);
    beforeCall[{fd, op}] = std::move(action);
}

void FakeKernel_failNext(int fd, const std::string &op, int error)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].failNext[op].push_back(error);
}

std::vector<std::string> FakeKernel_calls(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    return devices[fd].calls;
}

std::vector<std::string> FakeKernel_callsStartingWith(int fd, const std::string &prefix)
{
    std::vector<std::string> out;
    // A prefix also matches longer names: "claim" picks both "claim 0" and "claimport 1".
    for (auto &call : FakeKernel_calls(fd))
        if (call.compare(0, prefix.size(), prefix) == 0)
            out.push_back(call);
    return out;
}

int FakeKernel_useAfterClose(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return useAfterClose;
}

int FakeKernel_openDescriptors(void)
{
    std::lock_guard<std::mutex> guard(lock);
    int count = 0;
    for (auto &entry : devices)
        count += entry.second.open ? 1 : 0;
    return count;
}

std::vector<int> FakeKernel_descriptorsOn(const std::string &path)
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<int> out;
    for (auto &entry : devices)
        if (entry.second.path == path)
            out.push_back(entry.first);
    return out;
}

bool FakeKernel_isOpen(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = devices.find(fd);
    return it != devices.end() && it->second.open;
}

int UsbfsKernel_open(const char *path, int)
{
    struct stat info;
    // Uses the real filesystem's stat, so the path must exist; any stat failure is reported as
    // ENOENT.
    if (!path || stat(path, &info) != 0) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> guard(lock);
    int fd = lowestFree();
    // A reused number gets a fresh device and loses its earlier history and settings.
    devices[fd] = FakeDevice();
    devices[fd].path = path;
    return fd;
}

int UsbfsKernel_close(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    // The entry stays, so later ioctls count as uses after close; held and completed URBs are
    // dropped without being given back, and the notify lets a waiting poll return 1.
    device->open = false;
    device->held.clear();
    device->completed.clear();
    changed.notify_all();
    return 0;
}
