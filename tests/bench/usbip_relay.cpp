// usbip_relay: the least a user-space USB/IP server does per transfer, as a benchmark path.
//
//   usbip_relay --port PORT
//
// It answers OP_REQ_IMPORT of a bus id (the kernel's Documentation/usb/usbip_protocol.rst),
// takes the device's interface 0 through usbfs and relays USBIP_CMD_SUBMIT to it: a receive
// thread reads a request (and its OUT data) and submits its URB, a reaper thread waits for
// the next finished URB in one blocking REAPURB and writes its reply whole. No framing, no
// compression, no table of clients or devices: beside usbip-host (the same protocol in the
// kernel) and twusbd, it shows what moving a transfer through user space costs by itself.
// One connection at a time; SET_CONFIGURATION is answered without touching the device,
// which the kernel configured when it found it. Prints {"relay": PORT} once it listens.
#include "usbip_wire.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t kLengthLimit = 1u << 20; // the benchmark's largest transfer
constexpr uint8_t kSetConfiguration = 9;
constexpr unsigned kSlots = 64;

// A request in flight. The URB record ends in a flexible array, so it comes last.
struct Slot {
    uint32_t seqnum = 0;
    bool in = false;
    bool control = false;
    uint8_t *buffer = nullptr; // a control transfer's setup packet, then its data
    size_t capacity = 0;
    std::atomic<bool> busy{false};
    usbdevfs_urb urb;
};

struct Relay {
    int socket = -1;
    int usb = -1;
    std::mutex sendLock; // replies come from both threads (SET_CONFIGURATION from the receiver)
    std::atomic<bool> ending{false};
    std::atomic<bool> reaperDone{false};
    Slot slots[kSlots];
};

bool readExact(int fd, void *to, size_t length)
{
    uint8_t *p = static_cast<uint8_t *>(to);
    while (length > 0) {
        ssize_t got = recv(fd, p, length, MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        length -= size_t(got);
    }
    return true;
}

void writeAll(Relay &relay, iovec *parts, int count)
{
    std::lock_guard<std::mutex> hold(relay.sendLock);
    while (count > 0) {
        ssize_t sent = writev(relay.socket, parts, count);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return; // the client is gone: the receive thread sees it too
        while (count > 0 && size_t(sent) >= parts->iov_len) {
            sent -= ssize_t(parts->iov_len);
            parts++;
            count--;
        }
        if (count > 0) {
            parts->iov_base = static_cast<uint8_t *>(parts->iov_base) + sent;
            parts->iov_len -= size_t(sent);
        }
    }
}

void Relay_reply(Relay &relay, uint32_t seqnum, int32_t status, uint32_t actual, const uint8_t *data)
{
    uint8_t header[kUsbipHeader] = {};
    putBe32(header, kUsbipRetSubmit);
    putBe32(header + 4, seqnum);
    putBe32(header + 20, uint32_t(status));
    putBe32(header + 24, actual);
    putBe32(header + 32, kUsbipNotIso);
    iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t *>(data), data ? actual : 0}};
    writeAll(relay, parts, data && actual ? 2 : 1);
}

void Relay_reaper(Relay &relay)
{
    for (;;) {
        usbdevfs_urb *urb = nullptr;
        if (ioctl(relay.usb, USBDEVFS_REAPURB, &urb) == 0) {
            Slot *slot = static_cast<Slot *>(urb->usercontext);
            uint32_t actual = urb->actual_length < 0 ? 0 : uint32_t(urb->actual_length);
            const uint8_t *data = slot->in ? slot->buffer + (slot->control ? 8 : 0) : nullptr;
            Relay_reply(relay, slot->seqnum, urb->status, actual, data);
            slot->busy.store(false, std::memory_order_release);
            continue;
        }
        // EINTR: the receive thread's signal once the connection ended.
        if ((errno == EINTR && relay.ending) || errno == ENODEV) {
            relay.reaperDone = true;
            return;
        }
    }
}

Slot *Relay_freeSlot(Relay &relay)
{
    for (;;) {
        for (Slot &slot : relay.slots)
            if (!slot.busy.load(std::memory_order_acquire))
                return &slot;
        usleep(100); // more than kSlots in flight: the client waits for its replies
    }
}

// One request; false when the connection is to end.
bool Relay_submit(Relay &relay)
{
    uint8_t header[kUsbipHeader];
    if (!readExact(relay.socket, header, sizeof header))
        return false;
    if (getBe32(header) != kUsbipCmdSubmit) {
        fprintf(stderr, "usbip_relay: command %u is not relayed\n", getBe32(header));
        return false;
    }
    uint32_t seqnum = getBe32(header + 4), endpoint = getBe32(header + 16), length = getBe32(header + 24);
    bool in = getBe32(header + 12) == kUsbipDirIn, control = endpoint == 0;
    if (length > kLengthLimit || endpoint > 15) {
        fprintf(stderr, "usbip_relay: request of %u bytes on endpoint %u refused\n", length, endpoint);
        return false;
    }
    if (control && header[40] == 0 && header[41] == kSetConfiguration) {
        Relay_reply(relay, seqnum, 0, 0, nullptr);
        return true;
    }
    Slot *slot = Relay_freeSlot(relay);
    size_t size = size_t(length) + (control ? 8 : 0);
    if (slot->capacity < size) {
        free(slot->buffer);
        slot->buffer = static_cast<uint8_t *>(malloc(size));
        slot->capacity = slot->buffer ? size : 0;
        if (!slot->buffer)
            return false;
    }
    if (control)
        memcpy(slot->buffer, header + 40, 8);
    if (!in && length > 0 && !readExact(relay.socket, slot->buffer + (control ? 8 : 0), length))
        return false;
    slot->seqnum = seqnum;
    slot->in = in;
    slot->control = control;
    memset(&slot->urb, 0, sizeof slot->urb);
    slot->urb.type = control ? USBDEVFS_URB_TYPE_CONTROL : USBDEVFS_URB_TYPE_BULK;
    slot->urb.endpoint = control ? 0 : uint8_t(endpoint | (in ? 0x80 : 0));
    slot->urb.buffer = slot->buffer;
    slot->urb.buffer_length = int(size);
    slot->urb.usercontext = slot;
    slot->busy.store(true, std::memory_order_release);
    if (ioctl(relay.usb, USBDEVFS_SUBMITURB, &slot->urb) < 0) {
        int error = errno;
        slot->busy = false;
        Relay_reply(relay, seqnum, -error, 0, nullptr);
    }
    return true;
}

std::string readSysfs(const char *busid, const char *name)
{
    std::string path = std::string("/sys/bus/usb/devices/") + busid + "/" + name;
    char line[64] = "";
    FILE *f = fopen(path.c_str(), "r");
    if (f) {
        if (!fgets(line, sizeof line, f))
            line[0] = 0;
        fclose(f);
    }
    return line;
}

// OP_REQ_IMPORT: opens the device and takes its interface 0 from whatever driver has it.
bool Relay_import(Relay &relay)
{
    uint8_t request[8 + kUsbipBusIdSize];
    if (!readExact(relay.socket, request, sizeof request))
        return false;
    char busid[kUsbipBusIdSize + 1] = {};
    memcpy(busid, request + 8, kUsbipBusIdSize);
    bool valid = busid[0] != 0 && strspn(busid, "0123456789-.") == strlen(busid);
    int bus = atoi(readSysfs(busid, "busnum").c_str()), address = atoi(readSysfs(busid, "devnum").c_str());
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    relay.usb = valid ? open(node, O_RDWR | O_CLOEXEC) : -1;
    usbdevfs_disconnect_claim claim = {};
    if (relay.usb < 0 || ioctl(relay.usb, USBDEVFS_DISCONNECT_CLAIM, &claim) < 0) {
        fprintf(stderr, "usbip_relay: cannot take device %s: %s\n", busid, strerror(errno));
        uint8_t refusal[8] = {uint8_t(kUsbipVersion >> 8), uint8_t(kUsbipVersion), uint8_t(kUsbipRepImport >> 8),
                              uint8_t(kUsbipRepImport), 0, 0, 0, 1};
        iovec part = {refusal, sizeof refusal};
        writeAll(relay, &part, 1);
        if (relay.usb >= 0)
            close(relay.usb);
        relay.usb = -1;
        return false;
    }
    uint8_t reply[8 + kUsbipDeviceSize] = {uint8_t(kUsbipVersion >> 8), uint8_t(kUsbipVersion),
                                          uint8_t(kUsbipRepImport >> 8), uint8_t(kUsbipRepImport)};
    uint8_t *device = reply + 8;
    memcpy(device + kUsbipDeviceBusnum - kUsbipBusIdSize, busid, kUsbipBusIdSize);
    putBe32(device + kUsbipDeviceBusnum, uint32_t(bus));
    putBe32(device + kUsbipDeviceBusnum + 4, uint32_t(address));
    device[kUsbipDeviceConfiguration] = uint8_t(atoi(readSysfs(busid, "bConfigurationValue").c_str()));
    iovec part = {reply, sizeof reply};
    writeAll(relay, &part, 1);
    return true;
}

void Relay_serve(Relay &relay)
{
    if (!Relay_import(relay))
        return;
    relay.ending = false;
    relay.reaperDone = false;
    std::thread reaper([&relay] { Relay_reaper(relay); });
    while (Relay_submit(relay)) {
    }
    // The client is gone: what it left in flight is discarded and reaped, then the reaper
    // is woken from its wait by a signal until it has seen that it is to end.
    for (Slot &slot : relay.slots)
        if (slot.busy)
            ioctl(relay.usb, USBDEVFS_DISCARDURB, &slot.urb);
    for (int tries = 0; tries < 100; tries++) {
        bool any = false;
        for (Slot &slot : relay.slots)
            any = any || slot.busy;
        if (!any)
            break;
        usleep(10 * 1000);
    }
    relay.ending = true;
    while (!relay.reaperDone) {
        pthread_kill(reaper.native_handle(), SIGUSR1);
        usleep(20 * 1000);
    }
    reaper.join();
    unsigned int interface = 0;
    ioctl(relay.usb, USBDEVFS_RELEASEINTERFACE, &interface);
    close(relay.usb);
    relay.usb = -1;
}

void onSignal(int) {}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "--port") != 0) {
        fprintf(stderr, "usage: usbip_relay --port PORT\n");
        return 2;
    }
    int port = atoi(argv[2]);
    struct sigaction action = {};
    action.sa_handler = onSignal; // no SA_RESTART: the signal ends the reaper's wait
    sigaction(SIGUSR1, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 ||
        listen(listener, 8) < 0) {
        perror("usbip_relay");
        return 1;
    }
    printf("{\"relay\": %d}\n", port);
    fflush(stdout);
    static Relay relay;
    for (;;) {
        relay.socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (relay.socket < 0)
            continue;
        setsockopt(relay.socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Relay_serve(relay);
        close(relay.socket);
    }
}
