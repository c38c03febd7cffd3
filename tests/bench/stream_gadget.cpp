// The stream gadget (usb_bench gadget): a FunctionFS function in user space that sends
// stream data on IN and checks it on OUT.
//
// One interface (vendor class) with a bulk IN and a bulk OUT endpoint, full and high speed.
// IN: stream packets without end, from the number where the last write stopped. OUT:
// stream packets checked as they come; a run starts again at packet 0. A wrong packet
// halts the OUT endpoint (I/O in the wrong direction on it), which fails the host's next
// transfer, and ends the gadget with status 1 and the problem, so the bench sees it too.
// The endpoints fail while the host resets or unconfigures the device (usbip-host resets
// it when a client goes): the gadget tries again until it is enabled again.
#include "usb_bench.h"

#include <cerrno>
#include <cstdio>
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr uint32_t kGadgetChunk = 64 * 1024; // bytes per write or read on an endpoint
// How long an endpoint that is not enabled is left before the next try.
constexpr useconds_t kRetryMicros = 10 * 1000;

struct __attribute__((packed)) FfsInterface {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in, out;
};

struct __attribute__((packed)) FfsDescriptors {
    usb_functionfs_descs_head_v2 head;
    uint32_t fsCount, hsCount;
    FfsInterface fs, hs;
};

struct __attribute__((packed)) FfsStrings {
    usb_functionfs_strings_head head;
    uint16_t language;
    char interfaceName[sizeof "stream"];
};

FfsInterface ffsInterface(uint16_t maxPacket)
{
    FfsInterface d = {};
    d.interface = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_VENDOR_SPEC, 0, 0, 1};
    d.in = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, htole16(maxPacket), 0};
    d.out = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, htole16(maxPacket), 0};
    return d;
}

void writeWhole(int fd, const void *data, size_t size, const char *what)
{
    if (write(fd, data, size) != ssize_t(size))
        die("writing the %s to FunctionFS failed (errno %d)", what, errno);
}

void *Gadget_sendIn(void *arg)
{
    int fd = *static_cast<int *>(arg);
    std::vector<uint8_t> chunk(kGadgetChunk);
    StreamCursor cursor;
    for (;;) {
        StreamCursor_fill(cursor, chunk.data(), kGadgetChunk);
        // Not configured, or reset meanwhile: the same packets again once it is.
        while (write(fd, chunk.data(), chunk.size()) < 0)
            usleep(errno == EINTR ? 0 : kRetryMicros);
    }
    return nullptr;
}

void *Gadget_checkOut(void *arg)
{
    int fd = *static_cast<int *>(arg);
    std::vector<uint8_t> chunk(kGadgetChunk);
    StreamCursor cursor;
    std::string problem;
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            usleep(errno == EINTR ? 0 : kRetryMicros);
            continue;
        }
        if (n % kStreamPacket != 0)
            die("the gadget received %zd bytes, not whole %u-byte packets", n, kStreamPacket);
        for (ssize_t at = 0; at < n; at += kStreamPacket) {
            // Packet 0 starts a run: every run's first transfer begins with it.
            if (streamNumber(chunk.data() + at) == 0)
                cursor = {};
            if (!StreamCursor_check(cursor, chunk.data() + at, kStreamPacket, problem)) {
                uint8_t halt = 0;
                if (write(fd, &halt, 1) < 0) {
                    // the halt is what the write does; its error is expected
                }
                die("gadget OUT data: %s", problem.c_str());
            }
        }
    }
    return nullptr;
}

// Writes the function's descriptors and strings to ep0, after which the endpoint files exist.
void Gadget_describe(int ep0)
{
    FfsDescriptors descriptors = {};
    descriptors.head = {htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2), htole32(sizeof descriptors),
                        htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC)};
    descriptors.fsCount = htole32(3);
    descriptors.hsCount = htole32(3);
    descriptors.fs = ffsInterface(64);
    descriptors.hs = ffsInterface(512);
    FfsStrings strings = {{htole32(FUNCTIONFS_STRINGS_MAGIC), htole32(sizeof strings), htole32(1), htole32(1)},
                          htole16(0x0409), "stream"};
    writeWhole(ep0, &descriptors, sizeof descriptors, "descriptors");
    writeWhole(ep0, &strings, sizeof strings, "strings");
}

// Runs the gadget on a FunctionFS mount; the function is bound to a UDC once this printed
// its ready line (the endpoint files exist only after the descriptors are written). It never
// returns, so its endpoint descriptors outlive the threads that use them.
[[noreturn]] void runGadgetOn(const std::string &mount)
{
    int ep0 = open((mount + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0)
        die("cannot open %s/ep0 (errno %d)", mount.c_str(), errno);
    Gadget_describe(ep0);
    int in = open((mount + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
    int out = open((mount + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
    if (in < 0 || out < 0)
        die("cannot open the endpoint files in %s (errno %d)", mount.c_str(), errno);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Gadget_sendIn, &in) != 0 ||
        pthread_create(&thread, nullptr, Gadget_checkOut, &out) != 0)
        die("cannot start the gadget's threads");
    printf("{\"gadget\": \"%s\"}\n", mount.c_str());
    fflush(stdout);
    // ep0: the events; a request to the function is refused (stalled), none is expected.
    for (;;) {
        usb_functionfs_event event;
        ssize_t n = read(ep0, &event, sizeof event);
        if (n < 0 && errno != EINTR)
            die("reading the gadget's events failed (errno %d)", errno);
        if (n == ssize_t(sizeof event) && event.type == FUNCTIONFS_SETUP) {
            uint8_t none = 0;
            ssize_t stalled = (event.u.setup.bRequestType & USB_DIR_IN) ? read(ep0, &none, 0) : write(ep0, &none, 0);
            (void)stalled;
        }
    }
}

} // namespace

int runGadget(const CommandLine &line)
{
    if (line.ffs.empty())
        die("gadget needs --ffs with the FunctionFS mount");
    runGadgetOn(line.ffs);
}
