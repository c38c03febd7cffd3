#include "fake_usbfs_kernel.h"

#include "usb/usbfs_kernel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace {

struct FakeDevice {
    std::string path; // the node it was opened on; empty for FakeKernel_createDevice
    bool open = true;
    bool unplugged = false;
    bool unresponsive = false;
    int interruptPolls = 0;
    int submissions = 0;
    FakeResponder responder;
    std::map<int, int> failAt;
    std::map<std::string, std::deque<int>> failNext;
    int interfaces = 1;
    std::vector<std::string> drivers;
    // URBs in order; vectors rather than deques, whose blocks come and go as URBs pass
    // through, so a steady run of transfers makes the fake allocate nothing.
    std::vector<struct usbdevfs_urb *> held;
    std::vector<struct usbdevfs_urb *> completed;
    std::vector<FakeSubmitted> submitted;
    std::vector<std::string> calls;
    // What the reaper asked: "poll ready", "poll idle", "reap" (a URB given back) and
    // "reap empty" (EAGAIN), in order.
    std::vector<std::string> reaperEvents;
    std::vector<uint8_t> controlReply;
    std::vector<uint8_t> controlOut;
    bool mappable = false;
    std::deque<int> mapFailures;
};

struct FakeMapping {
    int fd;
    uint8_t *base;
    size_t size;
};

std::mutex lock;
std::condition_variable changed;
std::map<int, FakeDevice> devices;
int useAfterClose = 0;
std::vector<FakeMapping> mappings;
int unmapsInUse = 0;

// Descriptor numbers are handed out lowest first, so a closed number comes back at once.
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
    if (error == 0)
        return false;
    errno = error;
    return true;
}

std::map<std::pair<int, std::string>, std::function<void()>> beforeCall;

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
    changed.notify_all();
}

}

void FakeKernel_reset(void)
{
    std::lock_guard<std::mutex> guard(lock);
    devices.clear();
    beforeCall.clear();
    useAfterClose = 0;
    for (const FakeMapping &m : mappings)
        free(m.base);
    mappings.clear();
    unmapsInUse = 0;
}

int FakeKernel_createDevice(void)
{
    std::lock_guard<std::mutex> guard(lock);
    int fd = lowestFree();
    devices[fd] = FakeDevice();
    return fd;
}

void FakeKernel_forgetHistory(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = devices.find(fd);
    if (it == devices.end())
        return;
    it->second.submitted.clear();
    it->second.calls.clear();
    it->second.reaperEvents.clear();
    it->second.controlOut.clear();
}

void FakeKernel_setResponder(int fd, FakeResponder responder)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].responder = responder;
}

FakeResponder FakeKernel_completeAll(void)
{
    return [](struct usbdevfs_urb *urb) {
        urb->status = 0;
        urb->error_count = 0;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            urb->actual_length = urb->buffer_length - 8;
        } else if (urb->type == USBDEVFS_URB_TYPE_ISO) {
            int total = 0;
            for (int i = 0; i < urb->number_of_packets; i++) {
                urb->iso_frame_desc[i].actual_length = urb->iso_frame_desc[i].length;
                urb->iso_frame_desc[i].status = 0;
                total += (int)urb->iso_frame_desc[i].length;
            }
            urb->actual_length = total;
        } else {
            urb->actual_length = urb->buffer_length;
        }
        return true;
    };
}

void FakeKernel_failSubmission(int fd, int n, int error)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].failAt[devices[fd].submissions + n] = error;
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

void FakeKernel_setInterfaces(int fd, int count, const std::vector<std::string> &drivers)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].interfaces = count;
    devices[fd].drivers = drivers;
}

int FakeKernel_completeHeld(int fd, int count, int status, int actualLength)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice &device = devices[fd];
    int done = 0;
    while (!device.held.empty() && (count < 0 || done < count)) {
        struct usbdevfs_urb *urb = device.held.front();
        device.held.erase(device.held.begin());
        urb->status = status;
        urb->actual_length = actualLength;
        completeLocked(&device, urb);
        done++;
    }
    return done;
}

size_t FakeKernel_heldCount(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    return devices[fd].held.size();
}

std::vector<FakeSubmitted> FakeKernel_submitted(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    return devices[fd].submitted;
}

std::vector<std::string> FakeKernel_reaperEvents(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = devices.find(fd);
    return it == devices.end() ? std::vector<std::string>() : it->second.reaperEvents;
}

std::vector<std::string> FakeKernel_calls(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    return devices[fd].calls;
}

void FakeKernel_unplug(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice &device = devices[fd];
    device.unplugged = true;
    while (!device.held.empty()) {
        struct usbdevfs_urb *urb = device.held.front();
        device.held.erase(device.held.begin());
        urb->status = -ENODEV;
        urb->actual_length = 0;
        completeLocked(&device, urb);
    }
    changed.notify_all();
}

void FakeKernel_setUnresponsive(int fd, bool unresponsive)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].unresponsive = unresponsive;
}

void FakeKernel_interruptPoll(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].interruptPolls++;
    changed.notify_all();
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

// ---- the kernel side ----

int UsbfsKernel_open(const char *path, int)
{
    struct stat info;
    if (!path || stat(path, &info) != 0) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> guard(lock);
    int fd = lowestFree();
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
    device->open = false;
    device->held.clear();
    device->completed.clear();
    changed.notify_all();
    return 0;
}

int UsbfsKernel_poll(int fd, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    auto ready = [fd]() {
        FakeDevice &d = devices[fd];
        return !d.open || d.interruptPolls > 0 || d.unplugged || !d.completed.empty();
    };
    // Timeouts are kept short so that stopping a reaper does not wait a whole second.
    changed.wait_for(guard, std::chrono::milliseconds(timeoutMs < 20 ? timeoutMs : 20), ready);
    FakeDevice &d = devices[fd];
    if (d.interruptPolls > 0) {
        d.interruptPolls--;
        errno = EINTR;
        return -1;
    }
    bool isReady = !d.open || d.unplugged || !d.completed.empty();
    d.reaperEvents.push_back(isReady ? "poll ready" : "poll idle");
    return isReady ? 1 : 0;
}

int UsbfsKernel_submitUrb(int fd, struct usbdevfs_urb *urb)
{
    runBefore(fd, "submit");
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    int number = device->submissions++;
    FakeSubmitted record = {};
    record.type = urb->type;
    record.endpoint = urb->endpoint;
    record.flags = urb->flags;
    record.bufferLength = urb->buffer_length;
    record.numberOfPackets = urb->number_of_packets;
    record.buffer = urb->buffer;
    record.urb = urb;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8)
        record.setup.assign(static_cast<uint8_t *>(urb->buffer), static_cast<uint8_t *>(urb->buffer) + 8);
    if (urb->type == USBDEVFS_URB_TYPE_ISO)
        for (int i = 0; i < urb->number_of_packets; i++)
            record.packetLengths.push_back(urb->iso_frame_desc[i].length);
    device->submitted.push_back(record);
    if (device->unplugged) {
        errno = ENODEV;
        return -1;
    }
    auto fail = device->failAt.find(number);
    if (fail != device->failAt.end()) {
        errno = fail->second;
        return -1;
    }
    if (urb->type == USBDEVFS_URB_TYPE_ISO && (urb->number_of_packets <= 0 || urb->number_of_packets > 128)) {
        errno = EINVAL;
        return -1;
    }
    uint8_t *bytes = static_cast<uint8_t *>(urb->buffer);
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length > 8 && (bytes[0] & 0x80))
        memset(bytes + 8, (number + 1) & 0xff, (size_t)urb->buffer_length - 8);
    if (device->responder && device->responder(urb))
        completeLocked(device, urb);
    else
        device->held.push_back(urb);
    return 0;
}

int UsbfsKernel_discardUrb(int fd, struct usbdevfs_urb *urb)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    device->calls.push_back("discard");
    for (auto it = device->held.begin(); it != device->held.end(); ++it) {
        if (*it == urb) {
            if (device->unresponsive)
                return 0;
            device->held.erase(it);
            urb->status = -ECONNRESET;
            urb->actual_length = 0;
            completeLocked(device, urb);
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

int UsbfsKernel_reapUrbNdelay(int fd, struct usbdevfs_urb **urb)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    if (device->completed.empty()) {
        device->reaperEvents.push_back("reap empty");
        errno = device->unplugged ? ENODEV : EAGAIN;
        return -1;
    }
    device->reaperEvents.push_back("reap");
    *urb = device->completed.front();
    device->completed.erase(device->completed.begin());
    return 0;
}

int UsbfsKernel_clearHalt(int fd, unsigned int endpoint)
{
    return call(fd, "clearhalt", "clearhalt " + std::to_string(endpoint));
}

int UsbfsKernel_resetEndpoint(int fd, unsigned int endpoint)
{
    return call(fd, "resetep", "resetep " + std::to_string(endpoint));
}

int UsbfsKernel_reset(int fd)
{
    return call(fd, "reset", "reset");
}

int UsbfsKernel_setConfiguration(int fd, int configuration)
{
    return call(fd, "setconfig", "setconfig " + std::to_string(configuration));
}

int UsbfsKernel_setInterface(int fd, unsigned int interface, unsigned int altsetting)
{
    return call(fd, "setinterface", "setinterface " + std::to_string(interface) + " " + std::to_string(altsetting));
}

namespace {

int interfaceCall(int fd, const std::string &op, unsigned int interface)
{
    runBefore(fd, op);
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    device->calls.push_back(op + " " + std::to_string(interface));
    if (failing(device, op))
        return -1;
    if ((int)interface >= device->interfaces) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

}

int UsbfsKernel_claimInterface(int fd, unsigned int interface)
{
    return interfaceCall(fd, "claim", interface);
}

int UsbfsKernel_releaseInterface(int fd, unsigned int interface)
{
    return interfaceCall(fd, "release", interface);
}

int UsbfsKernel_getDriver(int fd, unsigned int interface, char *name, size_t size)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    if (interface >= device->drivers.size() || device->drivers[interface].empty()) {
        errno = ENODATA;
        return -1;
    }
    snprintf(name, size, "%s", device->drivers[interface].c_str());
    return 0;
}

int UsbfsKernel_disconnect(int fd, unsigned int interface)
{
    return call(fd, "disconnect", "disconnect " + std::to_string(interface));
}

int UsbfsKernel_control(int fd, struct usbdevfs_ctrltransfer *transfer)
{
    char record[96];
    snprintf(record, sizeof record, "control %02x %u %u %u %u timeout %u", transfer->bRequestType, transfer->bRequest,
             transfer->wValue, transfer->wIndex, transfer->wLength, transfer->timeout);
    if (call(fd, "control", record) < 0)
        return -1;
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    if (!(transfer->bRequestType & 0x80)) {
        const uint8_t *data = static_cast<const uint8_t *>(transfer->data);
        device->controlOut.assign(data, data + (data ? transfer->wLength : 0));
        return transfer->wLength;
    }
    size_t length = std::min<size_t>(transfer->wLength, device->controlReply.size());
    if (length)
        memcpy(transfer->data, device->controlReply.data(), length);
    return (int)length;
}

void FakeKernel_setControlReply(int fd, const std::vector<uint8_t> &reply)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].controlReply = reply;
}

std::vector<uint8_t> FakeKernel_controlOut(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    return devices[fd].controlOut;
}

std::vector<std::string> FakeKernel_callsStartingWith(int fd, const std::string &prefix)
{
    std::vector<std::string> out;
    for (auto &call : FakeKernel_calls(fd))
        if (call.compare(0, prefix.size(), prefix) == 0)
            out.push_back(call);
    return out;
}

int UsbfsKernel_connectInfo(int fd, struct usbdevfs_connectinfo *info)
{
    memset(info, 0, sizeof *info);
    return call(fd, "connectinfo", "connectinfo");
}

int UsbfsKernel_claimPort(int fd, unsigned int port)
{
    if (call(fd, "claimport", "claimport " + std::to_string(port)) < 0)
        return -1;
    if (port == 0) { // ports are numbered from 1
        errno = EINVAL;
        return -1;
    }
    return 0;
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

void FakeKernel_setMappable(int fd, bool mappable)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].mappable = mappable;
}

void FakeKernel_failNextMap(int fd, int error)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].mapFailures.push_back(error);
}

int FakeKernel_liveMappings(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    return (int)std::count_if(mappings.begin(), mappings.end(), [fd](const FakeMapping &m) { return m.fd == fd; });
}

int FakeKernel_allLiveMappings(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return (int)mappings.size();
}

int FakeKernel_unmapsInUse(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return unmapsInUse;
}

bool FakeKernel_inMapping(int fd, const void *buffer, size_t length)
{
    std::lock_guard<std::mutex> guard(lock);
    auto start = reinterpret_cast<uintptr_t>(buffer);
    for (const FakeMapping &m : mappings) {
        auto base = reinterpret_cast<uintptr_t>(m.base);
        if (m.fd == fd && start >= base && start - base <= m.size && length <= m.size - (start - base))
            return true;
    }
    return false;
}

void *UsbfsKernel_map(int fd, size_t size)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return nullptr;
    device->calls.push_back("map " + std::to_string(size));
    if (!device->mapFailures.empty()) {
        errno = device->mapFailures.front();
        device->mapFailures.pop_front();
        return nullptr;
    }
    if (!device->mappable || size == 0 || size % 4096 != 0) {
        errno = device->mappable ? EINVAL : ENODEV;
        return nullptr;
    }
    auto *base = static_cast<uint8_t *>(aligned_alloc(4096, size));
    if (!base) {
        errno = ENOMEM;
        return nullptr;
    }
    memset(base, 0, size);
    mappings.push_back({fd, base, size});
    return base;
}

int UsbfsKernel_unmap(void *area, size_t size)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = std::find_if(mappings.begin(), mappings.end(),
                           [area](const FakeMapping &m) { return m.base == static_cast<uint8_t *>(area); });
    if (it == mappings.end() || it->size != size) {
        errno = EINVAL;
        return -1;
    }
    auto base = reinterpret_cast<uintptr_t>(it->base);
    for (auto &entry : devices) {
        for (auto *list : {&entry.second.held, &entry.second.completed}) {
            for (struct usbdevfs_urb *urb : *list) {
                auto start = reinterpret_cast<uintptr_t>(urb->buffer);
                if (start >= base && start < base + it->size)
                    unmapsInUse++;
            }
        }
    }
    free(it->base);
    mappings.erase(it);
    return 0;
}
