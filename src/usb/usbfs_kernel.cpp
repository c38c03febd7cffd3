// The real kernel side of usbfs_kernel.h: one system call per function.
#include "usb/usbfs_kernel.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

int UsbfsKernel_open(const char *path, int flags)
{
    // O_CLOEXEC is always added, so a command the program runs through exec never inherits a usbfs
    // descriptor.
    return open(path, flags | O_CLOEXEC);
}

int UsbfsKernel_close(int fd)
{
    return close(fd);
}

int UsbfsKernel_poll(int fd, int wakeFd, int timeoutMs)
{
    // The second entry is only looked at when wakeFd is valid; with wakeFd -1, poll is given a
    // count of one and ignores it.
    struct pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int ready = poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    // 0 means the time ran out, and a negative value keeps poll's errno for the caller.
    if (ready <= 0)
        return ready;
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) {
        // Non-blocking: nothing is left to clear when another reader took the count first.
        uint64_t count = 0;
        ssize_t cleared = read(wakeFd, &count, sizeof count);
        (void)cleared;
    }
    // Any event on fd counts as ready, not just POLLOUT: POLLERR or POLLHUP from a vanished device
    // wake the reaper, whose next reap then fails with ENODEV.
    return p[0].revents != 0 ? 1 : 0;
}

int UsbfsKernel_submitUrb(int fd, struct usbdevfs_urb *urb)
{
    return ioctl(fd, USBDEVFS_SUBMITURB, urb);
}

int UsbfsKernel_discardUrb(int fd, struct usbdevfs_urb *urb)
{
    return ioctl(fd, USBDEVFS_DISCARDURB, urb);
}

int UsbfsKernel_reapUrbNdelay(int fd, struct usbdevfs_urb **urb)
{
    return ioctl(fd, USBDEVFS_REAPURBNDELAY, urb);
}

int UsbfsKernel_clearHalt(int fd, unsigned int endpoint)
{
    // The kernel reads the endpoint through a pointer, so the address of the by-value parameter is
    // passed.
    return ioctl(fd, USBDEVFS_CLEAR_HALT, &endpoint);
}

int UsbfsKernel_resetEndpoint(int fd, unsigned int endpoint)
{
    return ioctl(fd, USBDEVFS_RESETEP, &endpoint);
}

int UsbfsKernel_reset(int fd)
{
    return ioctl(fd, USBDEVFS_RESET, nullptr);
}

int UsbfsKernel_setConfiguration(int fd, int configuration)
{
    // Passed through unchanged; syncSetConfig hands -1 here for a request with configuration value
    // 0.
    return ioctl(fd, USBDEVFS_SETCONFIGURATION, &configuration);
}

int UsbfsKernel_setInterface(int fd, unsigned int interface, unsigned int altsetting)
{
    struct usbdevfs_setinterface setting = {interface, altsetting};
    return ioctl(fd, USBDEVFS_SETINTERFACE, &setting);
}

int UsbfsKernel_claimInterface(int fd, unsigned int interface)
{
    return ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface);
}

int UsbfsKernel_releaseInterface(int fd, unsigned int interface)
{
    return ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
}

int UsbfsKernel_getDriver(int fd, unsigned int interface, char *name, size_t size)
{
    struct usbdevfs_getdriver driver;
    // Zeroed so that every field other than the interface reaches the kernel as zero.
    memset(&driver, 0, sizeof driver);
    driver.interface = interface;
    int result = ioctl(fd, USBDEVFS_GETDRIVER, &driver);
    // When size is 0, name is never written.
    if (result >= 0 && size > 0) {
        // The kernel's name is forced to end inside its array before it is copied.
        driver.driver[sizeof driver.driver - 1] = '\0';
        strncpy(name, driver.driver, size - 1);
        // strncpy leaves no terminator when the name is too long. For example, with size 4,
        // "usbhid" becomes "usb".
        name[size - 1] = '\0';
    }
    return result;
}

int UsbfsKernel_disconnect(int fd, unsigned int interface)
{
    struct usbdevfs_ioctl command;
    memset(&command, 0, sizeof command);
    command.ifno = (int)interface;
    command.ioctl_code = USBDEVFS_DISCONNECT;
    // USBDEVFS_DISCONNECT takes no argument block.
    command.data = nullptr;
    return ioctl(fd, USBDEVFS_IOCTL, &command);
}

int UsbfsKernel_control(int fd, struct usbdevfs_ctrltransfer *transfer)
{
    return ioctl(fd, USBDEVFS_CONTROL, transfer);
}

int UsbfsKernel_connectInfo(int fd, struct usbdevfs_connectinfo *info)
{
    return ioctl(fd, USBDEVFS_CONNECTINFO, info);
}

int UsbfsKernel_claimPort(int fd, unsigned int port)
{
    return ioctl(fd, USBDEVFS_CLAIM_PORT, &port);
}

void *UsbfsKernel_map(int fd, size_t size)
{
    void *area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // MAP_FAILED is turned into NULL, as the header promises.
    if (area == MAP_FAILED)
        return nullptr;
    // A command the daemon starts does not share it between its fork and its exec.
    madvise(area, size, MADV_DONTFORK);
    return area;
}

int UsbfsKernel_unmap(void *area, size_t size)
{
    return munmap(area, size);
}

int UsbfsKernel_detach(void *area, size_t size)
{
    // MAP_FIXED swaps the pages at the same address in one call, so no other mapping can take the
    // range in between.
    if (mmap(area, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        return -1;
    madvise(area, size, MADV_DONTFORK);
    return 0;
}
