// The fake usbfs kernel's state, shared by its files (descriptors and requests, URBs,
// mappings): every fake device by descriptor number, all guarded by one lock.
#pragma once

#include "fake_usbfs_kernel.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace fake_usbfs {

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
    std::vector<int> pollLimits; // the reaper's polls' time limits in ms (-1: none), in order
    std::vector<uint8_t> controlReply;
    std::vector<uint8_t> controlOut;
    bool mappable = false;
    std::deque<int> mapFailures;
};

struct FakeMapping {
    int fd;
    uint8_t *base;
    size_t size;
    bool detached = false; // no longer the node's (UsbfsKernel_detach): private memory until unmapped
};

// lock guards everything below and every FakeDevice; changed is signalled when a URB
// completes, a device goes or a poll is interrupted.
inline std::mutex lock;
inline std::condition_variable changed;
inline std::map<int, FakeDevice> devices;
inline int useAfterClose = 0;
inline std::vector<FakeMapping> mappings;
inline int unmapsInUse = 0;
inline std::map<std::pair<int, std::string>, std::function<void()>> beforeCall;

// Descriptor numbers are handed out lowest first, so a closed number comes back at once.
int lowestFree();
// The open device behind fd; NULL (counted as a use after close, errno EBADF) when none is.
FakeDevice *deviceFor(int fd);
// Whether a failure queued for op (FakeKernel_failNext) is due; sets errno when it is.
bool failing(FakeDevice *device, const std::string &op);
// Runs (once) the action a test set for the next call of op, outside the fake's lock.
void runBefore(int fd, const std::string &op);
// A recorded device request: runs what was set before it, records it, and fails it when
// the device is unplugged or a failure is queued.
int call(int fd, const std::string &op, const std::string &record);
// Gives a URB back to the reaper; call with lock held.
void completeLocked(FakeDevice *device, struct usbdevfs_urb *urb);

} // namespace fake_usbfs
