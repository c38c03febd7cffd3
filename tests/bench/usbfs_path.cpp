// The local path (usb_bench usbfs): the transfers straight through usbfs, on the server
// itself or on a device USB/IP's kernel client attached.
#include "usb_bench.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The device node's descriptor and one URB record per tag; the kernel writes each URB's status and
// length back into its record, so a record must stay put until that URB is reaped.
struct UsbfsPath {
    int fd = -1;
    // One URB record per tag; a tag is reused only after its URB was reaped.
    std::vector<usbdevfs_urb> urbs;
};

// The attribute's first line, at most 63 characters and with its newline kept, which atoi ignores;
// an empty file gives an empty string.
std::string readSysfs(const std::string &device, const char *attribute)
{
    std::string path = "/sys/bus/usb/devices/" + device + "/" + attribute;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        die("cannot read %s", path.c_str());
    char line[64] = {};
    if (!fgets(line, sizeof line, f))
        line[0] = 0;
    fclose(f);
    return line;
}

void UsbfsPath_open(UsbfsPath &path, const std::string &device)
{
    char node[64];
    // Builds the usbfs node from the sysfs numbers: busnum 1 and devnum 4 give
    // /dev/bus/usb/001/004.
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", atoi(readSysfs(device, "busnum").c_str()),
             atoi(readSysfs(device, "devnum").c_str()));
    path.fd = open(node, O_RDWR | O_CLOEXEC);
    if (path.fd < 0)
        die("cannot open %s", node);
    // Take interface 0 from a kernel driver (usb-storage) if one holds it.
    usbdevfs_ioctl command = {0, USBDEVFS_DISCONNECT, nullptr};
    // ENODATA means no kernel driver held the interface, which is not a failure.
    if (ioctl(path.fd, USBDEVFS_IOCTL, &command) < 0 && errno != ENODATA)
        die("detaching the driver of %s failed", device.c_str());
    unsigned interface = 0;
    if (ioctl(path.fd, USBDEVFS_CLAIMINTERFACE, &interface) < 0)
        die("claiming interface 0 of %s failed", device.c_str());
    // Tags 0 to 63 only: at() throws for any higher tag.
    path.urbs.resize(64);
}

void UsbfsPath_close(UsbfsPath &path)
{
    unsigned interface = 0;
    // Gives interface 0 back and lets a kernel driver bind again; the results are not checked.
    ioctl(path.fd, USBDEVFS_RELEASEINTERFACE, &interface);
    usbdevfs_ioctl command = {0, USBDEVFS_CONNECT, nullptr};
    ioctl(path.fd, USBDEVFS_IOCTL, &command);
    close(path.fd);
}

void UsbfsPath_submitBulk(UsbfsPath &path, uint32_t tag, uint8_t endpoint, uint8_t *buffer, uint32_t length)
{
    usbdevfs_urb &urb = path.urbs.at(tag);
    // Clears every field left from the tag's previous URB before it is filled in again.
    urb = {};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = endpoint;
    urb.buffer = buffer;
    urb.buffer_length = int(length);
    urb.usercontext = reinterpret_cast<void *>(uintptr_t(tag));
    if (ioctl(path.fd, USBDEVFS_SUBMITURB, &urb) < 0)
        die("bulk submission failed, errno %d", errno);
}

// buffer holds the 8-byte setup packet followed by room for wLength bytes.
void UsbfsPath_submitControl(UsbfsPath &path, uint32_t tag, uint8_t *buffer, uint16_t wLength)
{
    usbdevfs_urb &urb = path.urbs.at(tag);
    urb = {};
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.endpoint = 0;
    urb.buffer = buffer;
    // The URB's length counts the 8-byte setup packet as well as the data stage.
    urb.buffer_length = 8 + wLength;
    urb.usercontext = reinterpret_cast<void *>(uintptr_t(tag));
    if (ioctl(path.fd, USBDEVFS_SUBMITURB, &urb) < 0)
        die("control submission failed, errno %d", errno);
}

Completion UsbfsPath_wait(UsbfsPath &path)
{
    usbdevfs_urb *urb = nullptr;
    // Blocks until any submitted URB completes; a signal's interruption only retries.
    while (ioctl(path.fd, USBDEVFS_REAPURB, &urb) < 0)
        if (errno != EINTR)
            die("reaping failed, errno %d", errno);
    uint32_t tag = uint32_t(reinterpret_cast<uintptr_t>(urb->usercontext));
    // A failed URB reports its negative errno, any other its actual length.
    return {tag, urb->status < 0 ? urb->status : urb->actual_length};
}

} // namespace

// The device is given back only after every workload has finished; a die() on the way skips the
// close.
int runUsbfs(const CommandLine &line)
{
    UsbfsPath path;
    UsbfsPath_open(path, line.device);
    BenchPath bench = BenchPath_of<UsbfsPath, UsbfsPath_submitBulk, UsbfsPath_submitControl, UsbfsPath_wait>(path);
    runWorkloads(bench, line.opt, line.workloads);
    UsbfsPath_close(path);
    return 0;
}
