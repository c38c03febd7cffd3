// The fake usbfs kernel's mappings of device nodes: heap memory standing in for mmap, and
// the checks that no mapping goes while a URB still points into it.
#include "fake_usbfs_kernel_state.h"

#include "usb/usbfs_kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace fake_usbfs;

void FakeKernel_setMappable(int fd, bool mappable)
{
    std::lock_guard<std::mutex> guard(lock);
    devices[fd].mappable = mappable;
}

void FakeKernel_failNextMap(int fd, int error)
{
    std::lock_guard<std::mutex> guard(lock);
    // Each queued error makes one map fail, before mappability or size is looked at.
    devices[fd].mapFailures.push_back(error);
}

int FakeKernel_liveMappings(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    return (int)std::count_if(mappings.begin(), mappings.end(),
                              [fd](const FakeMapping &m) { return m.fd == fd && !m.detached; });
}

int FakeKernel_allLiveMappings(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return (int)std::count_if(mappings.begin(), mappings.end(), [](const FakeMapping &m) { return !m.detached; });
}

size_t FakeKernel_liveMappedBytes(void)
{
    std::lock_guard<std::mutex> guard(lock);
    size_t bytes = 0;
    for (const FakeMapping &m : mappings)
        bytes += m.detached ? 0 : m.size;
    return bytes;
}

int FakeKernel_detachedMappings(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return (int)std::count_if(mappings.begin(), mappings.end(), [](const FakeMapping &m) { return m.detached; });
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
        // Offsets are compared instead of adding length to start, so no sum can wrap: with size
        // 4096 and the buffer 3840 bytes in, length 256 fits and 257 does not.
        if (m.fd == fd && !m.detached && start >= base && start - base <= m.size && length <= m.size - (start - base))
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
    // Recorded even when the map then fails, but not for a closed descriptor.
    device->calls.push_back("map " + std::to_string(size));
    if (!device->mapFailures.empty()) {
        errno = device->mapFailures.front();
        device->mapFailures.pop_front();
        return nullptr;
    }
    // Checks run in order: queued errors, then a device not made mappable (ENODEV), then a size
    // that is zero or not a multiple of 4096 (EINVAL), which also meets aligned_alloc's size rule.
    if (!device->mappable || size == 0 || size % 4096 != 0) {
        errno = device->mappable ? EINVAL : ENODEV;
        return nullptr;
    }
    auto *base = static_cast<uint8_t *>(aligned_alloc(4096, size));
    if (!base) {
        errno = ENOMEM;
        return nullptr;
    }
    // Zeroed so the memory starts as a fresh mapping would.
    memset(base, 0, size);
    mappings.push_back({fd, base, size, false});
    return base;
}

int UsbfsKernel_unmap(void *area, size_t size)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The descriptor is found first so the test's "unmap" action can run outside the lock;
        // detached mappings match here too.
        for (const FakeMapping &m : mappings)
            if (m.base == static_cast<uint8_t *>(area))
                fd = m.fd;
    }
    if (fd >= 0)
        runBefore(fd, "unmap");
    std::lock_guard<std::mutex> guard(lock);
    // Searched again because the action may have changed mappings.
    auto it = std::find_if(mappings.begin(), mappings.end(),
                           [area](const FakeMapping &m) { return m.base == static_cast<uint8_t *>(area); });
    // Only a whole mapping unmaps: a size other than the one mapped gives EINVAL.
    if (it == mappings.end() || it->size != size) {
        errno = EINVAL;
        return -1;
    }
    auto base = reinterpret_cast<uintptr_t>(it->base);
    for (auto &entry : devices) {
        // Counts each held or completed URB, on any device, whose buffer starts inside the block;
        // only the start address is compared.
        for (auto *list : {&entry.second.held, &entry.second.completed}) {
            for (struct usbdevfs_urb *urb : *list) {
                auto start = reinterpret_cast<uintptr_t>(urb->buffer);
                if (start >= base && start < base + it->size)
                    unmapsInUse++;
            }
        }
    }
    free(it->base);
    // Erasing the record is what takes the block out of the live and detached counts.
    mappings.erase(it);
    return 0;
}

int UsbfsKernel_detach(void *area, size_t size)
{
    std::lock_guard<std::mutex> guard(lock);
    // Only a mapping not yet detached matches, so a second detach gives EINVAL.
    auto it = std::find_if(mappings.begin(), mappings.end(), [area](const FakeMapping &m) {
        return m.base == static_cast<uint8_t *>(area) && !m.detached;
    });
    if (it == mappings.end() || it->size != size) {
        errno = EINVAL;
        return -1;
    }
    // The memory stays for whoever still writes into it, and for the URBs submitted from it.
    it->detached = true;
    return 0;
}
