// The uevent monitor thread, the hotplug queue and its worker, and the module's start
// and stop.
#include "usb/hotplug.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/sync_list.h"
#include "runtime/thread.h"
#include "runtime/util.h"
#include "usb/sysfs.h"
#include "usb/usb_device.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Messages are read into MESSAGE_SIZE bytes, and longer ones are cut. The poll timeout bounds how
// long the monitor takes to notice monitorStop.
enum { MESSAGE_SIZE = 512, UDEV_MAGIC = 0xfeedcafe, POLL_TIMEOUT_MS = 1000 };

// Null while the module is stopped. Hotplug_queueEvent then frees events instead of queueing them.
SyncList *hotplugQueue = nullptr;
// Chosen at each start from CONFIG_UDEV_MODE. It picks both the parser and the sender check for
// every message.
std::atomic<bool> udevMode{false};
std::atomic<bool> monitorStop{false};
std::atomic<bool> workerStop{false};
Thread monitorThread;
Thread workerThread;
bool started = false;

// The length of the NUL-terminated text at offset, or -1 when its NUL is not within length.
long textLength(const uint8_t *message, size_t length, size_t offset)
{
    // Example: "abc\0" at offset 0 with length 4 gives 3. Without the NUL inside length, the text
    // is not used.
    if (offset >= length)
        return -1;
    const void *nul = memchr(message + offset, 0, length - offset);
    if (!nul)
        return -1;
    return static_cast<const uint8_t *>(nul) - (message + offset);
}

HotplugEvent *newEvent(const char *devPath, bool isAdd)
{
    if (!Sysfs_isUsbDeviceName(devPath))
        return nullptr;
    HotplugEvent *event = static_cast<HotplugEvent *>(calloc(1, sizeof(HotplugEvent)));
    if (!event)
        abort();
    event->devPath = strdup(devPath);
    if (!event->devPath)
        abort();
    event->isAdd = isAdd ? 1 : 0;
    return event;
}

// A message shorter than 20 bytes cannot hold the magic at byte 8 and the property offset at byte
// 16. Both are copied with memcpy, since the bytes need not be aligned.
HotplugEvent *parseUdev(const uint8_t *message, size_t length)
{
    if (length < 20)
        return nullptr;
    uint32_t magic;
    memcpy(&magic, message + 8, sizeof magic);
    if (magic != htonl(UDEV_MAGIC))
        return nullptr;
    uint32_t offset;
    memcpy(&offset, message + 16, sizeof offset);
    // The offset must lead to a non-empty first property within the received bytes and the buffer,
    // or the message is dropped.
    if (offset > 480 || offset >= length || message[offset] == 0)
        return nullptr;
    long firstLength = textLength(message, length, offset);
    if (firstLength < 0)
        return nullptr;
    const char *first = reinterpret_cast<const char *>(message + offset);
    // The second property starts right after the first one's NUL.
    size_t secondOffset = offset + static_cast<size_t>(firstLength) + 1;
    long secondLength = textLength(message, length, secondOffset);
    // The second property is DEVPATH=...; its key is skipped unread.
    if (secondLength < 8)
        return nullptr;
    // Only texts of at least 8 characters reach here, so the skip stays within the NUL-terminated
    // text. An 8-character one gives an empty path, which newEvent judges.
    const char *devPath = reinterpret_cast<const char *>(message + secondOffset + 8);
    if (strcmp(first, "ACTION=add") == 0)
        return newEvent(devPath, true);
    if (strcmp(first, "ACTION=remove") == 0)
        return newEvent(devPath, false);
    return nullptr;
}

// Only the first NUL-terminated text is parsed, as in "add@/devices/.../1-1": the part after "@"
// becomes the device path.
HotplugEvent *parseKernel(const uint8_t *message, size_t length)
{
    long firstLength = textLength(message, length, 0);
    if (firstLength <= 0)
        return nullptr;
    // firstLength is below length, which is at most MESSAGE_SIZE, so the text and its NUL always
    // fit.
    char text[MESSAGE_SIZE + 1];
    memcpy(text, message, static_cast<size_t>(firstLength) + 1);
    char *newline = strchr(text, '\n');
    if (newline)
        *newline = 0;
    if (strncmp(text, "remove@", 7) == 0)
        return newEvent(text + 7, false);
    if (strncmp(text, "add@", 4) == 0)
        return newEvent(text + 4, true);
    return nullptr;
}

// Receives every waiting message; -1 once nothing more can be received.
int Hotplug_readEvent(int sock)
{
    // MSG_DONTWAIT makes the loop drain every queued message and then leave on the would-block
    // error. Interrupted calls are retried.
    for (;;) {
        uint8_t message[MESSAGE_SIZE] = {};
        struct sockaddr_nl sender = {};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))] = {};
        struct iovec iov = {message, sizeof message};
        struct msghdr header = {};
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t got = recvmsg(sock, &header, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        bool haveCredentials = false;
        uid_t uid = 0;
        // The sender's uid comes from SCM_CREDENTIALS, which the monitor asked for with
        // SO_PASSCRED. Without it, udev mode accepts nothing.
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
                struct ucred credentials;
                memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                uid = credentials.uid;
                haveCredentials = true;
            }
        }
        bool mode = udevMode.load();
        // mode is loaded once, so the sender check and the parser agree for this message.
        if (header.msg_namelen < sizeof sender || sender.nl_family != AF_NETLINK ||
            !Hotplug_senderAccepted(sender.nl_pid, haveCredentials, uid, mode))
            continue;
        // A datagram larger than the buffer is truncated by recvmsg and reports a larger size.
        // Clamping keeps the parser inside message.
        size_t length = static_cast<size_t>(got) < sizeof message ? static_cast<size_t>(got) : sizeof message;
        HotplugEvent *event = Hotplug_parseMessage(message, length, mode);
        if (event)
            Hotplug_queueEvent(event);
    }
}

void ueventMonitorThread(void)
{
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock < 0) {
        int error = errno;
        Log_print(3, "Error %d opening netlink socket for monitoring kernel events, %s", error, strerror(error));
        return;
    }
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    struct sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    // The process id is tried first as the port id. EADDRINUSE leads to the kernel choosing one
    // instead.
    address.nl_pid = static_cast<uint32_t>(getpid());
    // All multicast groups are joined, so both kernel and udev messages arrive, and the mode then
    // filters them.
    address.nl_groups = 0xffffffff;
    int bound = bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    if (bound != 0 && errno == EADDRINUSE) {
        // Another socket of this process holds the port id; let the kernel choose one.
        address.nl_pid = 0;
        bound = bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    }
    if (bound != 0) {
        int error = errno;
        Log_print(3, "Error %d binding netlink socket for monitoring kernel events, %s", error, strerror(error));
        close(sock);
        return;
    }
    // The one-second poll timeout lets a stop request end the loop within about a second, even
    // with no events.
    while (!monitorStop.load()) {
        struct pollfd fds = {sock, POLLIN, 0};
        int ready = poll(&fds, 1, POLL_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready > 0)
            Hotplug_readEvent(sock);
    }
    close(sock);
}

void hotplugWorkerThread(void)
{
    while (!workerStop.load()) {
        // A null pop ends the loop. Sysfs_stop appends one, so events queued before it are handled
        // first.
        HotplugEvent *event = static_cast<HotplugEvent *>(SyncList_popFront(hotplugQueue));
        if (!event)
            break;
        Hotplug_handleEvent(event);
        HotplugEvent_free(event);
    }
}

void freeEventCb(void *element, void *)
{
    HotplugEvent_free(static_cast<HotplugEvent *>(element));
}

}

// Null or empty input gives no event. Longer input is cut to MESSAGE_SIZE before parsing.
HotplugEvent *Hotplug_parseMessage(const uint8_t *message, size_t length, bool udev)
{
    if (!message || length == 0)
        return nullptr;
    if (length > MESSAGE_SIZE)
        length = MESSAGE_SIZE;
    return udev ? parseUdev(message, length) : parseKernel(message, length);
}

// In kernel mode only port id 0, the kernel, is accepted. In udev mode only a sender with
// credentials and uid 0 is accepted.
bool Hotplug_senderAccepted(uint32_t senderPortId, bool haveCredentials, uid_t senderUid, bool udev)
{
    if (!udev)
        return senderPortId == 0;
    return haveCredentials && senderUid == 0;
}

namespace {

// Whether the shared device with the event's address is the event's device. Different
// names can give one address (1-1.1 and 1-11 both give 111); only the name tells them
// apart. Devices enter the table only on this thread (and at the first enumeration,
// before it starts), so the answer holds until the event is handled.
bool sharedDeviceIs(uint32_t address, const char *devPath)
{
    if (!DeviceManager_exists(address))
        return false;
    char shared[255] = {0};
    DeviceManager_getDevPath(address, shared);
    return strcmp(Util_baseName(shared), Util_baseName(devPath)) == 0;
}

} // namespace

void Hotplug_handleEvent(const HotplugEvent *event)
{
    // Different names can share one address, so each branch checks the stored path before it acts.
    uint32_t address = Sysfs_deviceAddress(event->devPath);
    if (event->isAdd) {
        // The same device seen twice (by the enumeration and by its add event) is loaded
        // once; another device with a taken address is refused when it is added.
        if (sharedDeviceIs(address, event->devPath))
            return;
        char *text = Sysfs_readFile(event->devPath, "uevent", true);
        if (text) {
            Sysfs_processUevent(text, event->devPath, true);
            free(text);
        }
        return;
    }
    // A remove acts only when the stored device has this event's name. A remove of 1-11 therefore
    // leaves a stored 1-1.1 in place.
    if (sharedDeviceIs(address, event->devPath))
        Sysfs_deviceHandlers()->removed(address);
}

void HotplugEvent_free(HotplugEvent *event)
{
    if (!event)
        return;
    free(event->devPath);
    free(event);
}

void Hotplug_queueEvent(HotplugEvent *event)
{
    if (!event)
        return;
    // After Sysfs_stop the queue is gone. A late event is freed here instead of leaking.
    if (!hotplugQueue) {
        HotplugEvent_free(event);
        return;
    }
    SyncList_append(hotplugQueue, event);
}

int Sysfs_start(void)
{
    // A second start while running does nothing and reports success.
    if (started)
        return 0;
    udevMode.store(ConfigKey_getBool(&CONFIG_UDEV_MODE));
    Sysfs_createLists();
    hotplugQueue = SyncList_create();
    monitorStop.store(false);
    workerStop.store(false);
    // Set before the threads start, so Sysfs_stop still cleans up when the worker thread fails to
    // start.
    started = true;
    try {
        // The monitor starts before the enumeration, so devices plugged in meanwhile are queued
        // rather than missed. A failure is only logged, and the start goes on without hotplug
        // events.
        monitorThread = Thread(ueventMonitorThread);
    } catch (const std::system_error &) {
        Log_print(3, "Error starting the hotplug monitor thread");
    }
    // The worker starts only after the enumeration. The table then gains devices on the worker's
    // thread alone, which sharedDeviceIs relies on.
    Sysfs_enumerate();
    try {
        workerThread = Thread(hotplugWorkerThread);
    } catch (const std::system_error &) {
        Log_print(3, "Error starting the hotplug worker thread");
        return -1;
    }
    return 0;
}

void Sysfs_stop(void)
{
    if (!started)
        return;
    // The monitor is joined first, so nothing more is queued while the worker is stopped.
    if (monitorThread.joinable()) {
        monitorStop.store(true);
        monitorThread.join();
    }
    workerStop.store(true);
    // The null wakes the worker and ends its loop.
    SyncList_append(hotplugQueue, nullptr);
    if (workerThread.joinable())
        workerThread.join();
    // The lists are destroyed only after the worker is joined, so no event handler can still use
    // them.
    Sysfs_destroyLists();
    // Frees events the worker left unhandled, for instance when it never started.
    SyncList_clear(hotplugQueue, freeEventCb, nullptr);
    SyncList_destroy(hotplugQueue);
    hotplugQueue = nullptr;
    started = false;
}
