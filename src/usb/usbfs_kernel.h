// The one door to the kernel's usbfs: every USBDEVFS_ request of the program is issued
// here, and device nodes are opened and closed here. Each call returns what the system
// call returns and leaves errno as it set it. Unit tests link a fake kernel behind this
// header instead of usbfs_kernel.cpp.
#pragma once

#include <cstddef>
#include <linux/usbdevice_fs.h>

int UsbfsKernel_open(const char *path, int flags);
int UsbfsKernel_close(int fd);
// Waits at most timeoutMs (-1: no limit) until a finished URB is waiting to be reaped on fd
// (POLLOUT, or the device is gone) or wakeFd (an eventfd, -1 for none) was written to, whose
// count is then cleared. 1 when fd is ready, 0 when it is not (woken, or the time passed),
// -1 with errno as poll's.
int UsbfsKernel_poll(int fd, int wakeFd, int timeoutMs);

int UsbfsKernel_submitUrb(int fd, struct usbdevfs_urb *urb);
int UsbfsKernel_discardUrb(int fd, struct usbdevfs_urb *urb);
int UsbfsKernel_reapUrbNdelay(int fd, struct usbdevfs_urb **urb);

int UsbfsKernel_clearHalt(int fd, unsigned int endpoint);
int UsbfsKernel_resetEndpoint(int fd, unsigned int endpoint);
int UsbfsKernel_reset(int fd);
int UsbfsKernel_setConfiguration(int fd, int configuration);
int UsbfsKernel_setInterface(int fd, unsigned int interface, unsigned int altsetting);
int UsbfsKernel_claimInterface(int fd, unsigned int interface);
int UsbfsKernel_releaseInterface(int fd, unsigned int interface);
// The name of the driver bound to an interface, cut to size - 1 characters.
int UsbfsKernel_getDriver(int fd, unsigned int interface, char *name, size_t size);
// Detaches the kernel driver of an interface (USBDEVFS_DISCONNECT through USBDEVFS_IOCTL).
int UsbfsKernel_disconnect(int fd, unsigned int interface);
int UsbfsKernel_control(int fd, struct usbdevfs_ctrltransfer *transfer);
// Fails with ENODEV once the device behind the descriptor is gone.
int UsbfsKernel_connectInfo(int fd, struct usbdevfs_connectinfo *info);
// Claims a port of a hub (numbered from 1); the claim lasts until the descriptor is closed.
int UsbfsKernel_claimPort(int fd, unsigned int port);
// Maps size bytes of memory that usbfs hands to the device directly (mmap of the node,
// kernels from 4.6): a URB whose buffer lies wholly inside it is neither allocated nor
// copied by the kernel. NULL with errno when it cannot be had. The mapping keeps the
// descriptor's open file alive until it is unmapped.
void *UsbfsKernel_map(int fd, size_t size);
int UsbfsKernel_unmap(void *area, size_t size);
// Puts private memory in place of a mapping of UsbfsKernel_map at the same address, in one
// step: the node's memory, and with it the descriptor's open file, is let go at once while
// a thread that still writes into the area (a receive of data no longer wanted) writes
// harmlessly, and the address stays taken until UsbfsKernel_unmap. URBs submitted from the
// area keep the kernel's memory until they are done.
int UsbfsKernel_detach(void *area, size_t size);
