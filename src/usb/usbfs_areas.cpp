// A device's mapped areas: memory of the device node (mmap) into which OUT data is
// received, so that usbfs submits it to the device without allocating and copying a buffer
// per URB; what each handle's area fields mean and which lock guards them is written beside
// them in usbfs_internal.h.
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
#include <time.h>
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
// which wakes for it): memory a client stopped using goes back to every usbfs user soon,
// and a client that pauses between bursts pays one mmap per area again.
constexpr auto AREA_IDLE = std::chrono::seconds(2);
// The areas' clock moves in ticks of a few milliseconds: the reaper looks this much after
// an area is due, so that it finds it due.
constexpr auto AREA_CLOCK_SLACK = std::chrono::milliseconds(20);
// After the kernel refused a mapping (the limit is shared: anyone's ordinary URBs may have
// reached it), the device's transfers are copied for this long, then a mapping is asked
// for again.
constexpr auto AREA_RETRY = std::chrono::seconds(1);

// The kernel counts every mapping, and every ordinary URB buffer of every usbfs user on the
// machine, against one limit (usbfs_memory_mb). What all devices' areas may take of it
// together (Usbfs_readMemoryLimit), and what they take: counted from before an area is
// mapped until after it is unmapped, so that takers of several devices never overrun the
// share together. Atomic: the takers of every device use them, each under its own areaLock.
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

// The time on the clock the area ages are kept by. Ages of a second or two need no finer
// clock than the kernel's tick, and the coarse clock is read without a system call even
// where the precise one needs one (a clock source user space cannot read, as in virtual
// machines without a stable TSC), which it would otherwise cost at every area given back
// and every wake-up of the reaper.
std::chrono::steady_clock::time_point areaNow()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                                 std::chrono::nanoseconds(now.tv_nsec));
}

} // namespace

struct UsbfsArea {
    UsbfsHandle *handle; // a reference is held while the area is lent
    uint8_t *base;
    uint32_t size;
    uint32_t generation;
    bool lent;
    // No longer the device's memory (UsbfsHandle_dropAreas) nor in its list: unmapped when
    // it comes back.
    bool detached;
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

// The one sweep over a device's free areas: from the newest, each that doom selects leaves
// the handle's list for doomed, to be unmapped unlocked, until enough says the sweep is
// done; call with areaLock held.
template <class Doom, class Enough>
void forgetFree(UsbfsHandle *handle, Doom doom, Enough enough, std::vector<UsbfsArea *> *doomed)
{
    for (size_t i = handle->areas.size(); i > 0 && !enough(); i--) {
        UsbfsArea *area = handle->areas[i - 1];
        if (area->lent || !doom(area))
            continue;
        forget(handle, area);
        doomed->push_back(area);
    }
}

template <class Doom> void forgetFree(UsbfsHandle *handle, Doom doom, std::vector<UsbfsArea *> *doomed)
{
    forgetFree(handle, doom, [] { return false; }, doomed);
}

// The lent areas stop being the device's memory at once: each is detached and forgotten,
// and unmapped when it comes back. A receive into one may wait for its client's data for as
// long as the client is silent, and meanwhile the mapping would keep the device's file open
// after its removal, or its memory out of the kernel's limit after it passed to another
// client. Call with areaLock held: an area that comes back meanwhile is then not unmapped
// before it is detached (its address could be another mapping's by then). One that cannot
// be detached goes when it comes back (areaGeneration); the error is returned (0: none).
int detachLent(UsbfsHandle *handle)
{
    int error = 0;
    for (size_t i = handle->areas.size(); i > 0; i--) {
        UsbfsArea *area = handle->areas[i - 1];
        if (!area->lent)
            continue;
        if (UsbfsKernel_detach(area->base, area->size) != 0) {
            error = errno;
            continue;
        }
        area->detached = true;
        forget(handle, area);
    }
    return error;
}

// Free areas too small for size are unmapped while the device's pool, or the share of
// all devices, has no room for a new one of size bytes; call with areaLock held. Whether
// the share has room is settled only by reserveMapped: other devices take and give back
// meanwhile.
bool makeRoom(UsbfsHandle *handle, uint32_t size, std::vector<UsbfsArea *> *doomed)
{
    uint64_t doomedBytes = 0;
    auto fits = [&]() {
        uint64_t mapped = areaBytesMapped.load(std::memory_order_relaxed);
        uint64_t others = mapped > doomedBytes ? mapped - doomedBytes : 0;
        return handle->areas.size() < AREA_MAX_COUNT && handle->areaBytes + size <= AREA_MAX_BYTES &&
               others + size <= areaBytesAllowed.load(std::memory_order_relaxed);
    };
    auto doom = [&](UsbfsArea *area) {
        doomedBytes += area->size;
        return true;
    };
    forgetFree(handle, doom, fits, doomed);
    return fits();
}

// What the first locked step of a take decided: the free area lent, or whether a new one
// of the rounded size was counted in the device's pool (in areaGeneration) to be mapped.
struct TakePlan {
    UsbfsArea *lent = nullptr;
    bool mapNew = false;
    uint32_t generation = 0;
};

// Under areaLock: lends the smallest free area that holds size bytes; without one, counts
// a new one of rounded bytes, once room is made (the areas swept for it go into doomed),
// unless the areas are closed or a refused mapping still waits for its retry.
TakePlan lendOrCount(UsbfsHandle *handle, uint32_t size, uint32_t rounded, std::vector<UsbfsArea *> *doomed)
{
    TakePlan plan;
    std::lock_guard<std::mutex> lock(handle->areaLock);
    if (handle->areasClosed)
        return plan;
    for (UsbfsArea *area : handle->areas)
        if (!area->lent && area->size >= size && (!plan.lent || area->size < plan.lent->size))
            plan.lent = area;
    if (plan.lent) {
        plan.lent->lent = true;
    } else if (areaNow() >= handle->mapRetryAt && makeRoom(handle, rounded, doomed)) {
        handle->areaBytes += rounded;
        plan.generation = handle->areaGeneration;
        plan.mapNew = true;
    }
    return plan;
}

// Takes back a count of lendOrCount for an area that is not mapped after all.
void uncount(UsbfsHandle *handle, uint32_t rounded)
{
    std::lock_guard<std::mutex> lock(handle->areaLock);
    handle->areaBytes -= rounded;
}

// Maps rounded bytes of the device node under the descriptor's guard for connId, so a
// closed descriptor (or one whose number was reused) is never mapped, nor one lent to
// another holder meanwhile. *asked: the kernel was asked (and refused when NULL comes back).
void *mapForHolder(UsbfsHandle *handle, uint16_t connId, uint32_t rounded, bool *asked)
{
    void *base = nullptr;
    *asked = false;
    UsbfsHandle_callFor(handle, connId, [&](int fd) {
        *asked = true;
        base = UsbfsKernel_map(fd, rounded);
        return base ? 0 : -1;
    });
    return base;
}

// After a mapping failed (error): its counts are taken back, and a refusal of the kernel's
// own makes the device's transfers copied until the retry, logged once per holder. A
// descriptor closed or lent to another holder meanwhile is the device's end or its next
// holder's start, and waits for nothing.
void noteMapFailure(UsbfsHandle *handle, uint32_t address, uint32_t rounded, bool asked, int error)
{
    bool logIt;
    {
        std::lock_guard<std::mutex> lock(handle->areaLock);
        handle->areaBytes -= rounded;
        unreserveMapped(rounded);
        logIt = asked && !handle->refusalLogged;
        if (asked) {
            handle->mapRetryAt = areaNow() + AREA_RETRY;
            handle->refusalLogged = true;
        }
    }
    if (logIt)
        Log_print(LOG_INFO,
                  "Device %u: usbfs memory could not be mapped (error %d, %s); its transfers are copied meanwhile",
                  address, error, strerror(error));
}

// Enters a newly mapped area in the device's list, lent; NULL (and unmapped) when the areas
// were dropped while it was being mapped.
UsbfsArea *keepMapped(UsbfsHandle *handle, void *base, uint32_t rounded, uint32_t generation)
{
    UsbfsArea *area = new UsbfsArea{handle, static_cast<uint8_t *>(base), rounded, generation, true, false, {}};
    std::unique_lock<std::mutex> lock(handle->areaLock);
    if (handle->areasClosed || generation != handle->areaGeneration) {
        handle->areaBytes -= rounded;
        lock.unlock();
        unmapArea(area);
        return nullptr;
    }
    handle->areas.push_back(area);
    bool wake = handle->reaperWaitsForever;
    handle->reaperWaitsForever = false;
    lock.unlock();
    if (wake)
        UsbfsHandle_wakeReaper(handle);
    return area;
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
    // A holder that changes after this drops the areas (areaGeneration); a new one is
    // mapped only while connId holds the device (mapForHolder).
    if (!UsbfsHandle_mayUse(handle, connId)) {
        UsbfsHandle_release(handle);
        return nullptr;
    }
    std::vector<UsbfsArea *> doomed;
    TakePlan plan = lendOrCount(handle, size, rounded, &doomed);
    for (UsbfsArea *area : doomed)
        unmapArea(area);
    if (plan.lent) {
        *data = plan.lent->base;
        return plan.lent;
    }
    if (plan.mapNew && !reserveMapped(rounded)) {
        uncount(handle, rounded);
        plan.mapNew = false;
    }
    if (!plan.mapNew) {
        UsbfsHandle_release(handle);
        return nullptr;
    }
    bool asked = false;
    void *base = mapForHolder(handle, connId, rounded, &asked);
    int error = errno;
    UsbfsArea *area = base ? keepMapped(handle, base, rounded, plan.generation) : nullptr;
    if (!base)
        noteMapFailure(handle, address, rounded, asked, error);
    if (!area) {
        UsbfsHandle_release(handle);
        return nullptr;
    }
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
        area->freeSince = areaNow();
        if (area->detached) {
            unmap = true;
        } else if (handle->areasClosed || area->generation != handle->areaGeneration) {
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
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(handle->areaLock);
        if (closing)
            handle->areasClosed = true;
        handle->areaGeneration++;
        handle->mapRetryAt = {};
        handle->refusalLogged = false;
        forgetFree(handle, [](UsbfsArea *) { return true; }, &doomed);
        error = detachLent(handle);
    }
    for (UsbfsArea *area : doomed)
        unmapArea(area);
    if (error != 0)
        Log_print(LOG_WARNING, "Error %d detaching usbfs memory still in use, %s", error, strerror(error));
}

int UsbfsHandle_unmapIdleAreas(UsbfsHandle *handle)
{
    std::vector<UsbfsArea *> doomed;
    int wait = -1;
    {
        std::lock_guard<std::mutex> lock(handle->areaLock);
        auto now = areaNow();
        forgetFree(handle, [now](UsbfsArea *area) { return area->freeSince + AREA_IDLE <= now; }, &doomed);
        handle->reaperWaitsForever = handle->areas.empty();
        if (!handle->areas.empty()) {
            // A lent area may come back on another thread (a request refused before its
            // transfer): it is looked at again once it could have been idle for long enough.
            auto due = now + AREA_IDLE;
            for (UsbfsArea *area : handle->areas)
                if (!area->lent)
                    due = std::min(due, area->freeSince + AREA_IDLE);
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now) + AREA_CLOCK_SLACK;
            wait = ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
        }
    }
    for (UsbfsArea *area : doomed)
        unmapArea(area);
    return wait;
}
