// The fake usbfs kernel's URBs: submission, the responders and the test's completions,
// discards, the reaper's polls and reaps, and a device unplugged or unresponsive.
#include "fake_usbfs_kernel_state.h"

#include "usb/usbfs_kernel.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <unistd.h>

using namespace fake_usbfs;

void FakeKernel_setResponder(int fd, FakeResponder responder)
{
    std::lock_guard<std::mutex> guard(lock);
    // An empty responder, the default, holds every URB.
    devices[fd].responder = responder;
}

FakeResponder FakeKernel_completeAll(void)
{
    return [](struct usbdevfs_urb *urb) {
        urb->status = 0;
        urb->error_count = 0;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            // The first 8 bytes of a control buffer are the setup packet, so a 26-byte buffer
            // reports 18 bytes of data.
            urb->actual_length = urb->buffer_length - 8;
        } else if (urb->type == USBDEVFS_URB_TYPE_ISO) {
            // Every ISO packet is filled to its requested length, and the URB's length is their
            // sum.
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
    // The key is an absolute submission number: after 5 submissions, n = 2 fails the one numbered
    // 7, the third from now. Numbers only grow, so an entry fires once even though it is never
    // erased.
    devices[fd].failAt[devices[fd].submissions + n] = error;
}

int FakeKernel_completeHeld(int fd, int count, int status, int actualLength)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice &device = devices[fd];
    int done = 0;
    while (!device.held.empty() && (count < 0 || done < count)) {
        // The front is the oldest held URB; the same status and length go to each one completed.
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
    // find rather than operator[], so asking about an unknown descriptor adds no device.
    return it == devices.end() ? std::vector<std::string>() : it->second.reaperEvents;
}

std::vector<int> FakeKernel_pollLimits(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = devices.find(fd);
    return it == devices.end() ? std::vector<int>() : it->second.pollLimits;
}

void FakeKernel_unplug(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice &device = devices[fd];
    device.unplugged = true;
    while (!device.held.empty()) {
        struct usbdevfs_urb *urb = device.held.front();
        device.held.erase(device.held.begin());
        // Each held URB goes to completed in submission order with status -ENODEV; from then on
        // submissions, requests recorded through call and empty reaps fail with ENODEV.
        urb->status = -ENODEV;
        urb->actual_length = 0;
        completeLocked(&device, urb);
    }
    // Notified even with nothing held, so a waiting poll wakes and returns 1.
    changed.notify_all();
}

void FakeKernel_setUnresponsive(int fd, bool unresponsive)
{
    std::lock_guard<std::mutex> guard(lock);
    // Only discards look at this flag.
    devices[fd].unresponsive = unresponsive;
}

void FakeKernel_interruptPoll(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    // A count, so each interruption fails one later poll.
    devices[fd].interruptPolls++;
    changed.notify_all();
}

// Waits as the kernel's poll does: until a URB is finished, the device is unplugged or
// closed, the wake-up descriptor (a real eventfd) was written, or the time passed. The
// eventfd is looked at every few milliseconds, as nothing here is told of its writes.
// "poll idle" is recorded when the reaper starts to wait, "poll ready" when it has a URB to reap.
int UsbfsKernel_poll(int fd, int wakeFd, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    auto ready = [fd]() {
        FakeDevice &d = devices[fd];
        return !d.open || d.interruptPolls > 0 || d.unplugged || !d.completed.empty();
    };
    auto woken = [wakeFd]() {
        struct pollfd p = {wakeFd, POLLIN, 0};
        if (wakeFd < 0 || poll(&p, 1, 0) != 1)
            return false;
        uint64_t count = 0;
        return read(wakeFd, &count, sizeof count) == sizeof count;
    };
    auto start = std::chrono::steady_clock::now();
    // Idle is recorded only when nothing is ready on entry; the limit is recorded on every call.
    if (!ready())
        devices[fd].reaperEvents.push_back("poll idle");
    devices[fd].pollLimits.push_back(timeoutMs);
    for (;;) {
        // Waits at most 5 ms per round so the eventfd and the time limit are checked even when
        // nothing notifies.
        changed.wait_for(guard, std::chrono::milliseconds(5), ready);
        FakeDevice &d = devices[fd];
        // An interruption is checked first, so it wins over completed URBs.
        if (d.interruptPolls > 0) {
            d.interruptPolls--;
            errno = EINTR;
            return -1;
        }
        if (!d.open || d.unplugged || !d.completed.empty()) {
            d.reaperEvents.push_back("poll ready");
            return 1;
        }
        // Reading the 8-byte counter resets the eventfd, so one write wakes one poll.
        if (woken())
            return 0;
        // A negative limit waits with no end; with 20 ms the poll returns 0 after roughly 20 to 25
        // ms.
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs))
            return 0;
    }
}

namespace {

int submitLocked(int fd, struct usbdevfs_urb *urb)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    // The number is taken before any check, so rejected submissions use a number and are recorded
    // in submitted too.
    int number = device->submissions++;
    FakeSubmitted record = {};
    record.type = urb->type;
    record.endpoint = urb->endpoint;
    record.flags = urb->flags;
    record.bufferLength = urb->buffer_length;
    record.numberOfPackets = urb->number_of_packets;
    record.buffer = urb->buffer;
    record.urb = urb;
    // A control URB's first 8 bytes, the setup packet, are kept when the buffer holds them.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8)
        record.setup.assign(static_cast<uint8_t *>(urb->buffer), static_cast<uint8_t *>(urb->buffer) + 8);
    if (urb->type == USBDEVFS_URB_TYPE_ISO)
        for (int i = 0; i < urb->number_of_packets; i++)
            record.packetLengths.push_back(urb->iso_frame_desc[i].length);
    device->submitted.push_back(record);
    // Rejections come in order: unplugged (ENODEV), a failure set with FakeKernel_failSubmission,
    // then an ISO URB with packets outside 1 to 128 (EINVAL).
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
    // An IN control request gets its data stage filled with the submission number plus one: number
    // 2 fills 0x03 bytes, number 255 fills 0x00.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length > 8 && (bytes[0] & 0x80))
        memset(bytes + 8, (number + 1) & 0xff, (size_t)urb->buffer_length - 8);
    // The responder runs with lock held, so it must not call FakeKernel_ functions, which take the
    // same lock.
    if (device->responder && device->responder(urb))
        completeLocked(device, urb);
    else
        device->held.push_back(urb);
    return 0;
}

} // namespace

int UsbfsKernel_submitUrb(int fd, struct usbdevfs_urb *urb)
{
    // Both actions run outside the lock; "submitted" runs only after a submission was accepted.
    runBefore(fd, "submit");
    int result = submitLocked(fd, urb);
    if (result == 0)
        runBefore(fd, "submitted");
    return result;
}

int UsbfsKernel_discardUrb(int fd, struct usbdevfs_urb *urb)
{
    std::lock_guard<std::mutex> guard(lock);
    FakeDevice *device = deviceFor(fd);
    if (!device)
        return -1;
    device->calls.push_back("discard");
    // Only held URBs can be discarded: one already completed or never submitted here gives EINVAL.
    for (auto it = device->held.begin(); it != device->held.end(); ++it) {
        if (*it == urb) {
            // An unresponsive device accepts the discard but leaves the URB held, so it never
            // reaches the reaper.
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
        // An unplugged device reports ENODEV instead of EAGAIN once nothing is left.
        errno = device->unplugged ? ENODEV : EAGAIN;
        return -1;
    }
    device->reaperEvents.push_back("reap");
    *urb = device->completed.front();
    device->completed.erase(device->completed.begin());
    return 0;
}
