// A device's mapped areas: memory of the device node (mmap) into which OUT data is
// received, so that usbfs submits it to the device without allocating and copying a
// buffer per URB. The kernel counts every mapping, and every ordinary URB buffer of every
// usbfs user on the machine, against one limit (usbfs_memory_mb): an area is lent only for
// a transfer of the device's holder, all devices' areas together keep to a share of the
// limit, and an area that no transfer uses is unmapped soon.
#include "usb/usbfs_internal.h"

#include "runtime/log.h"
#include "runtime/platform.h"
#include "usb/usbfs_kernel.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Enough for what a streaming client has in flight (four 1 MiB transfers, or eight
// smaller ones); a transfer beyond that uses the connection's memory as before.
enum : uint32_t { AREA_MAX_COUNT = 8, AREA_MAX_BYTES = 4u << 20, AREA_ROUNDING = 4096 };

constexpr char USBFS_MEMORY_MB_PATH[] = "/sys/module/usbcore/parameters/usbfs_memory_mb";
// The kernel's own default, used when its parameter cannot be read.
constexpr uint64_t USBFS_DEFAULT_MEMORY_MB = 16;
// The parameter is an unsigned int of the kernel; a larger number in the file is taken as that.
constexpr uint64_t USBFS_MEMORY_MB_MAX = UINT32_MAX;
// All devices' areas together take at most a quarter of the limit. The rest stays for the
// ordinary URB buffers, which the kernel counts against the same limit: the IN transfers and
// copied OUT transfers of every device this server shares (a disk read with four 1 MiB
// requests in flight is 4 MiB) and those of every other usbfs user on the machine. At the
// default 16 MiB the quarter is one device's pool, what one streaming client has in flight.
constexpr uint64_t AREA_SHARE_DIVISOR = 4;
// usbfs_memory_mb 0 lifts the kernel's limit; the areas then keep to this much.
constexpr uint64_t AREA_BYTES_WITHOUT_LIMIT = 64ull << 20;
// A free area that no transfer took for this long is unmapped (by the device's reaper,
// which wakes at least once a second): memory a client stopped using goes back to every
// usbfs user soon, and a client that pauses between bursts pays one mmap per area again.
constexpr auto AREA_IDLE = std::chrono::seconds(2);
// After the kernel refused a mapping (the limit is shared: anyone's ordinary URBs may have
// reached it), the device's transfers are copied for this long, then a mapping is asked
// for again.
constexpr auto AREA_RETRY = std::chrono::seconds(1);

// What all devices' areas may take together (Usbfs_readMemoryLimit), and what they take:
// counted from before an area is mapped until after it is unmapped, so that takers of
// several devices never overrun the share together.
std::atomic<uint64_t> areaBytesAllowed{USBFS_DEFAULT_MEMORY_MB * (1u << 20) / AREA_SHARE_DIVISOR};
std::atomic<uint64_t> areaBytesMapped{0};

bool reserveMapped(uint64_t bytes)
{
    uint64_t mapped = areaBytesMapped.load(std::memory_order_relaxed);
    do {
        if (mapped + bytes > areaBytesAllowed.load(std::memory_order_relaxed))
            return false;
    } while (!areaBytesMapped.compare_exchange_weak(mapped, mapped + bytes, std::memory_order_relaxed));
    return true;
}

void unreserveMapped(uint64_t bytes)
{
    areaBytesMapped.fetch_sub(bytes, std::memory_order_relaxed);
}

} // namespace

struct UsbfsArea {
    UsbfsHandle *handle; // a reference is held while the area is lent
    uint8_t *base;
    uint32_t size;
    uint32_t generation;
    bool lent;
    std::chrono::steady_clock::time_point freeSince; // while not lent
};

namespace {

void unmapArea(UsbfsArea *area)
{
    if (UsbfsKernel_unmap(area->base, area->size) != 0)
        Log_print(LOG_WARNING, "Error %d unmapping %u bytes of usbfs memory, %s", errno, area->size, strerror(errno));
    unreserveMapped(area->size);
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

// Free areas too small for size are unmapped while the device's pool, or the share of
// all devices, has no room for a new one of size bytes; call with areaLock held. They go
// into doomed, to be unmapped unlocked. Whether the share has room is settled only by
// reserveMapped: other devices take and give back meanwhile.
bool makeRoom(UsbfsHandle *handle, uint32_t size, std::vector<UsbfsArea *> *doomed)
{
    uint64_t doomedBytes = 0;
    auto fits = [&]() {
        uint64_t mapped = areaBytesMapped.load(std::memory_order_relaxed);
        uint64_t others = mapped > doomedBytes ? mapped - doomedBytes : 0;
        return handle->areas.size() < AREA_MAX_COUNT && handle->areaBytes + size <= AREA_MAX_BYTES &&
               others + size <= areaBytesAllowed.load(std::memory_order_relaxed);
    };
    for (size_t i = handle->areas.size(); i > 0 && !fits(); i--) {
        UsbfsArea *area = handle->areas[i - 1];
        if (area->lent)
            continue;
        forget(handle, area);
        doomed->push_back(area);
        doomedBytes += area->size;
    }
    return fits();
}

// Moves the areas that pick selects out of the handle's list into doomed; call with
// areaLock held.
template <class Pick> void forgetFree(UsbfsHandle *handle, Pick pick, std::vector<UsbfsArea *> *doomed)
{
    for (size_t i = handle->areas.size(); i > 0; i--) {
        UsbfsArea *area = handle->areas[i - 1];
        if (area->lent || !pick(area))
            continue;
        forget(handle, area);
        doomed->push_back(area);
    }
}

} // namespace

void Usbfs_readMemoryLimit(void)
{
    uint64_t megabytes = USBFS_DEFAULT_MEMORY_MB;
    int fd = open(Platform_path(USBFS_MEMORY_MB_PATH).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32] = {};
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        char *end = nullptr;
        errno = 0;
        unsigned long long value = got > 0 && isdigit(static_cast<unsigned char>(text[0])) ? strtoull(text, &end, 10) : 0;
        if (end && end != text && (*end == '\n' || *end == '\0'))
            megabytes = errno == ERANGE || value > USBFS_MEMORY_MB_MAX ? USBFS_MEMORY_MB_MAX : value;
    }
    uint64_t allowed = megabytes == 0 ? AREA_BYTES_WITHOUT_LIMIT : (megabytes << 20) / AREA_SHARE_DIVISOR;
    areaBytesAllowed.store(allowed, std::memory_order_relaxed);
}

UsbfsArea *Usbfs_takeArea(uint32_t address, uint16_t connId, uint32_t size, uint8_t **data)
{
    if (size == 0 || size > AREA_MAX_BYTES)
        return nullptr;
    uint32_t rounded = (uint32_t)(((uint64_t)size + AREA_ROUNDING - 1) / AREA_ROUNDING * AREA_ROUNDING);
    UsbfsHandle *handle = Usbfs_acquire(address);
    if (!handle)
        return nullptr;
    // A holder that changes after this drops the areas (UsbfsHandle_setHolder): one lent
    // now is unmapped when it comes back, and a new one is mapped only while connId holds
    // the device (below).
    if (!UsbfsHandle_mayUse(handle, connId)) {
        UsbfsHandle_release(handle);
        return nullptr;
    }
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
            } else if (std::chrono::steady_clock::now() >= handle->mapRetryAt &&
                       makeRoom(handle, rounded, &doomed)) {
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
    if (mapNew && !reserveMapped(rounded)) {
        std::lock_guard<std::mutex> lock(handle->areaLock);
        handle->areaBytes -= rounded;
        mapNew = false;
    }
    if (!mapNew) {
        UsbfsHandle_release(handle);
        return nullptr;
    }
    // Mapped under the descriptor's guard for connId, so a closed descriptor (or one whose
    // number was reused) is never mapped, nor one lent to another holder meanwhile.
    void *base = nullptr;
    bool asked = false;
    int result = UsbfsHandle_callFor(handle, connId, [&](int fd) {
        asked = true;
        base = UsbfsKernel_map(fd, rounded);
        return base ? 0 : -1;
    });
    int error = errno;
    std::unique_lock<std::mutex> lock(handle->areaLock);
    if (result != 0) {
        handle->areaBytes -= rounded;
        unreserveMapped(rounded);
        // Only the kernel's own refusal waits: a descriptor closed or lent to another
        // holder meanwhile is the device's end or its next holder's start.
        bool logIt = asked && !handle->refusalLogged;
        if (asked) {
            handle->mapRetryAt = std::chrono::steady_clock::now() + AREA_RETRY;
            handle->refusalLogged = true;
        }
        lock.unlock();
        if (logIt)
            Log_print(LOG_INFO,
                      "Device %u: usbfs memory could not be mapped (error %d, %s); its transfers are copied meanwhile",
                      address, error, strerror(error));
        UsbfsHandle_release(handle);
        return nullptr;
    }
    UsbfsArea *area = new UsbfsArea{handle, static_cast<uint8_t *>(base), rounded, generation, true, {}};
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
        area->freeSince = std::chrono::steady_clock::now();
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
        handle->mapRetryAt = {};
        handle->refusalLogged = false;
        forgetFree(handle, [](UsbfsArea *) { return true; }, &doomed);
    }
    for (UsbfsArea *area : doomed)
        unmapArea(area);
}

void UsbfsHandle_unmapIdleAreas(UsbfsHandle *handle)
{
    std::vector<UsbfsArea *> doomed;
    {
        std::lock_guard<std::mutex> lock(handle->areaLock);
        if (handle->areas.empty())
            return;
        auto idleSince = std::chrono::steady_clock::now() - AREA_IDLE;
        forgetFree(handle, [idleSince](UsbfsArea *area) { return area->freeSince <= idleSince; }, &doomed);
    }
    for (UsbfsArea *area : doomed)
        unmapArea(area);
}
