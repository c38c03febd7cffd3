// Back-end set-up: URB sizes from the kernel release, the control timeout and the
// orphan-completion thread that completes requests of devices that have gone.
#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/sync_list.h"
#include "runtime/thread.h"
#include "usb/usbfs_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Release 3.2 and earlier get the small sizes; any later release gets LARGE_URB for both bulk and
// isochronous URBs.
enum : int32_t { SMALL_BULK = 16 * 1024, SMALL_ISO = 192 * 1024, LARGE_URB = 9 * 1024 * 1024 };
// Seconds a control chunk may take. A watchdog starts before its URB is submitted, so a
// timeout of 0 would discard the URB before the kernel has it and leave it without any
// timeout; an hour is more than any control request needs.
enum : int32_t { CONTROL_TIMEOUT_MIN = 1, CONTROL_TIMEOUT_MAX = 3600 };

// Atomic because other threads read these through the getters below. They hold the small sizes and
// 3 seconds until Usbfs_init runs.
std::atomic<int32_t> maxBulkUrbBytes{SMALL_BULK};
std::atomic<int32_t> maxIsoUrbBytes{SMALL_ISO};
std::atomic<int32_t> controlTimeout{3};

// orphanLock guards the four fields below it.
std::mutex orphanLock;
SyncList *orphanQueue = nullptr;
bool orphanAccepting = false;
Thread orphanThread;
bool initialised = false;

// Drains the queue in order. A null element is the stop signal that Usbfs_shutdown appends, so the
// loop ends only after every request queued before it has been completed.
void orphanCompletionThread(SyncList *queue)
{
    for (;;) {
        UsbRequest *request = static_cast<UsbRequest *>(SyncList_popFront(queue));
        if (!request)
            return;
        UsbRequest_complete(request);
    }
}

}

int32_t Usbfs_maxBulkUrbBytes(void)
{
    return maxBulkUrbBytes.load();
}

int32_t Usbfs_maxIsoUrbBytes(void)
{
    return maxIsoUrbBytes.load();
}

int32_t Usbfs_controlTimeout(void)
{
    return controlTimeout.load();
}

// strtok_r writes into release, so the whole string is copied first for the log lines. Examples:
// "5.15.0" gives major 5 and large URBs; "3.2.0" gives small ones; "3.10.1" has minor 10 > 2 and
// gets large ones. When a part is missing, the sizes set earlier stay.
void Usbfs_chooseUrbSizes(char *release)
{
    std::string whole = release ? release : "";
    char *save = nullptr;
    char *major = release ? strtok_r(release, ".", &save) : nullptr;
    if (!major) {
        Log_print(4, "Warning, failed quering major linux version '%s', defaulting to small URB sizes", whole.c_str());
        return;
    }
    char *minor = strtok_r(nullptr, ".", &save);
    if (!minor) {
        Log_print(4, "Warning, failed quering minor linux version '%s', defaulting to small URB sizes", whole.c_str());
        return;
    }
    long majorNumber = strtol(major, nullptr, 10);
    long minorNumber = strtol(minor, nullptr, 10);
    if (majorNumber > 3 || (majorNumber == 3 && minorNumber > 2)) {
        maxBulkUrbBytes = LARGE_URB;
        maxIsoUrbBytes = LARGE_URB;
        Log_print(6, "Using large URB's");
    } else {
        maxBulkUrbBytes = SMALL_BULK;
        maxIsoUrbBytes = SMALL_ISO;
        Log_print(6, "Using small URB's");
    }
}

void Usbfs_detectUrbSizes(void)
{
    // Small sizes are set first, so every failure below leaves them in place.
    maxBulkUrbBytes = SMALL_BULK;
    maxIsoUrbBytes = SMALL_ISO;
    FILE *file = fopen(Platform_path("/proc/sys/kernel/osrelease").c_str(), "r");
    if (!file) {
        int error = errno;
        Log_print(4, "Warning, failed quering oslrease for the linux version, defaulting to small URB sizes, %d (%s)",
                  error, strerror(error));
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    if (getline(&line, &size, file) < 0) {
        int error = errno;
        Log_print(4, "Warning, failed quering linux version (1), defaulting to small URB sizes, %d (%s)", error,
                  strerror(error));
    } else {
        Usbfs_chooseUrbSizes(line);
    }
    free(line);
    fclose(file);
}

void Usbfs_readControlTimeout(void)
{
    // The setting is clamped, not refused. For example, 0 becomes CONTROL_TIMEOUT_MIN (1) and logs
    // a warning.
    int32_t seconds = ConfigKey_getInt(&CONFIG_CONTROL_TIMEOUT);
    int32_t used = seconds < CONTROL_TIMEOUT_MIN   ? CONTROL_TIMEOUT_MIN
                   : seconds > CONTROL_TIMEOUT_MAX ? CONTROL_TIMEOUT_MAX
                                                   : seconds;
    if (used != seconds)
        Log_print(4, "Warning, ControlTimeout %d is outside %d to %d seconds, using %d", seconds, CONTROL_TIMEOUT_MIN,
                  CONTROL_TIMEOUT_MAX, used);
    controlTimeout = used;
}

int Usbfs_init(void)
{
    // The sizes and timeout are read before the orphan thread starts. Usbfs_init returns 1 in
    // every case.
    Usbfs_detectUrbSizes();
    Usbfs_readControlTimeout();
    Usbfs_readMemoryLimit();
    std::lock_guard<std::mutex> lock(orphanLock);
    orphanQueue = SyncList_create();
    orphanAccepting = true;
    orphanThread = Thread(orphanCompletionThread, orphanQueue);
    initialised = true;
    return 1;
}

void Usbfs_shutdown(void)
{
    SyncList *queue = nullptr;
    {
        std::lock_guard<std::mutex> lock(orphanLock);
        // A second shutdown, or one with no init before it, does nothing.
        if (!initialised)
            return;
        initialised = false;
        // From here on orphans are completed at once by whoever sends them, so nothing
        // lands behind the stop element.
        orphanAccepting = false;
        queue = orphanQueue;
        // The stop element is appended under the lock, after orphanAccepting is cleared, so it is
        // the queue's last element.
        SyncList_append(queue, nullptr);
    }
    // The join runs without orphanLock, so callers of Usbfs_orphan are not held up while the
    // thread drains the queue.
    if (orphanThread.joinable())
        orphanThread.join();
    Watchdog_shutdown();
    std::lock_guard<std::mutex> lock(orphanLock);
    // The queue is destroyed only after the thread has ended, because the thread still pops from
    // it until then.
    SyncList_destroy(queue);
    orphanQueue = nullptr;
}

void Usbfs_orphan(UsbRequest *request)
{
    // The status and length are set before queueing, so the request completes as a vanished device
    // whichever path completes it.
    request->transfer.status = -19;
    request->transfer.actualLength = 0;
    {
        std::lock_guard<std::mutex> lock(orphanLock);
        if (orphanAccepting) {
            SyncList_append(orphanQueue, request);
            return;
        }
    }
    // Once shutdown has begun, the request is completed on the caller's own thread.
    UsbRequest_complete(request);
}

