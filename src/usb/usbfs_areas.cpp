// A device's mapped areas: memory of the device node (mmap) into which OUT data is
// received, so that usbfs submits it to the device without allocating and copying a
// buffer per URB. The kernel counts every mapping against usbfs_memory_mb (16 MiB by
// default, shared with every other usbfs user), so a device keeps few and small ones.
#include "usb/usbfs_internal.h"

#include "runtime/log.h"
#include "usb/usbfs_kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <syslog.h>

namespace {

// Enough for what a streaming client has in flight (four 1 MiB transfers, or eight
// smaller ones); a transfer beyond that uses the connection's memory as before.
enum : uint32_t { AREA_MAX_COUNT = 8, AREA_MAX_BYTES = 4u << 20, AREA_ROUNDING = 4096 };

} // namespace

struct UsbfsArea {
    UsbfsHandle *handle; // a reference is held while the area is lent
    uint8_t *base;
    uint32_t size;
    uint32_t generation;
    bool lent;
};

namespace {

void unmapArea(UsbfsArea *area)
{
    if (UsbfsKernel_unmap(area->base, area->size) != 0)
        Log_print(LOG_WARNING, "Error %d unmapping %u bytes of usbfs memory, %s", errno, area->size, strerror(errno));
    delete area;
}

// Takes the area out of the handle's list; call with areaLock held.
void forget(UsbfsHandle *handle, UsbfsArea *area)
{
    auto at = std::find(handle->areas.begin(), handle->areas.end(), area);
    if (at != handle->areas.end())
        handle->areas.erase(at);
    handle->areaBytes -= area->size;
}

// Free areas too small for size are unmapped while the pool has no room for a new one
// of size bytes; call with areaLock held. They go into doomed, to be unmapped unlocked.
bool makeRoom(UsbfsHandle *handle, uint32_t size, std::vector<UsbfsArea *> *doomed)
{
    auto fits = [&]() {
        return handle->areas.size() < AREA_MAX_COUNT && handle->areaBytes + size <= AREA_MAX_BYTES;
    };
    for (size_t i = handle->areas.size(); i > 0 && !fits(); i--) {
        UsbfsArea *area = handle->areas[i - 1];
        if (area->lent)
            continue;
        forget(handle, area);
        doomed->push_back(area);
    }
    return fits();
}

} // namespace

UsbfsArea *Usbfs_takeArea(uint32_t address, uint32_t size, uint8_t **data)
{
    if (size == 0 || size > AREA_MAX_BYTES)
        return nullptr;
    uint32_t rounded = (uint32_t)(((uint64_t)size + AREA_ROUNDING - 1) / AREA_ROUNDING * AREA_ROUNDING);
    UsbfsHandle *handle = Usbfs_acquire(address);
    if (!handle)
        return nullptr;
    std::vector<UsbfsArea *> doomed;
    UsbfsArea *taken = nullptr;
    bool mapNew = false;
    uint32_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(handle->areaLock);
        if (!handle->areasClosed) {
            // The smallest free area that holds the data.
            for (UsbfsArea *area : handle->areas)
                if (!area->lent && area->size >= size && (!taken || area->size < taken->size))
                    taken = area;
            if (taken) {
                taken->lent = true;
            } else if (!handle->areasRefused && makeRoom(handle, rounded, &doomed)) {
                // Counted now, so that two takers never overrun the pool together.
                handle->areaBytes += rounded;
                generation = handle->areaGeneration;
                mapNew = true;
            }
        }
    }
    for (UsbfsArea *area : doomed)
        unmapArea(area);
    if (taken) {
        *data = taken->base;
        return taken;
    }
    if (!mapNew) {
        UsbfsHandle_release(handle);
        return nullptr;
    }
    // Mapped under the descriptor's guard, so a closed descriptor (or one whose number was
    // reused) is never mapped.
    void *base = nullptr;
    int result = UsbfsHandle_call(handle, [&](int fd) {
        base = UsbfsKernel_map(fd, rounded);
        return base ? 0 : -1;
    });
    int error = errno;
    std::unique_lock<std::mutex> lock(handle->areaLock);
    if (result != 0) {
        handle->areaBytes -= rounded;
        // ENODEV from a closed descriptor is the device's end, not the kernel's refusal.
        bool first = !handle->areasRefused && !handle->areasClosed;
        handle->areasRefused = true;
        lock.unlock();
        if (first)
            Log_print(LOG_INFO, "Device %u: usbfs memory could not be mapped (error %d, %s); its transfers are copied",
                      address, error, strerror(error));
        UsbfsHandle_release(handle);
        return nullptr;
    }
    UsbfsArea *area = new UsbfsArea{handle, static_cast<uint8_t *>(base), rounded, generation, true};
    if (handle->areasClosed || generation != handle->areaGeneration) {
        // Dropped while it was being mapped.
        handle->areaBytes -= rounded;
        lock.unlock();
        unmapArea(area);
        UsbfsHandle_release(handle);
        return nullptr;
    }
    handle->areas.push_back(area);
    *data = area->base;
    return area;
}

void Usbfs_giveBackArea(UsbfsArea *area)
{
    if (!area)
        return;
    UsbfsHandle *handle = area->handle;
    bool unmap = false;
    {
        std::lock_guard<std::mutex> lock(handle->areaLock);
        area->lent = false;
        if (handle->areasClosed || area->generation != handle->areaGeneration) {
            forget(handle, area);
            unmap = true;
        }
    }
    if (unmap)
        unmapArea(area);
    UsbfsHandle_release(handle);
}

void UsbfsHandle_dropAreas(UsbfsHandle *handle, bool closing)
{
    std::vector<UsbfsArea *> doomed;
    {
        std::lock_guard<std::mutex> lock(handle->areaLock);
        if (closing)
            handle->areasClosed = true;
        handle->areaGeneration++;
        for (size_t i = handle->areas.size(); i > 0; i--) {
            UsbfsArea *area = handle->areas[i - 1];
            if (area->lent)
                continue;
            forget(handle, area);
            doomed.push_back(area);
        }
    }
    for (UsbfsArea *area : doomed)
        unmapArea(area);
}
