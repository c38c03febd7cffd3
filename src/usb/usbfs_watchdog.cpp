// Control watchdogs: every control chunk in flight has a deadline, and one thread
// discards the URBs whose deadline passed. Arming and disarming are a lock and a tree
// insertion, so a control round trip starts no thread.
//
// The thread never sleeps past the earliest deadline it knows of, and never longer than
// one control timeout from when it went to sleep. A new deadline is now plus that timeout,
// so it lies after the thread's wake-up unless the timeout was shortened since: only then
// is the thread woken. Arming a watchdog thus wakes nobody on the round trip's path.
#include "runtime/thread.h"
#include "usb/usbfs_internal.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;
using Deadlines = std::multimap<Clock::time_point, ControlWatchdog *>;

struct WatchdogService {
    std::mutex mutex;
    std::condition_variable wake;     // the thread: an earlier deadline, or shutdown
    std::condition_variable fired;    // Watchdog_stop: the expiring watchdog's discard returned
    Deadlines deadlines;              // armed watchdogs, earliest first
    ControlWatchdog *expiring = nullptr; // whose URB is being discarded, outside the mutex
    Clock::time_point plannedWake;    // when the sleeping thread looks again
    bool running = false;
    uint64_t generation = 0;          // a thread runs while this is the value it started with
    Thread thread;
};

// Never destroyed: a process that ends without Watchdog_shutdown leaves the thread asleep.
WatchdogService &service()
{
    static WatchdogService *shared = new WatchdogService();
    return *shared;
}

Deadlines::iterator find(Deadlines &deadlines, ControlWatchdog *watchdog)
{
    auto [first, last] = deadlines.equal_range(watchdog->deadline);
    for (auto it = first; it != last; ++it)
        if (it->second == watchdog)
            return it;
    return deadlines.end();
}

void watchdogThread(uint64_t generation)
{
    WatchdogService &s = service();
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.generation == generation) {
        Clock::time_point now = Clock::now();
        if (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
            ControlWatchdog *watchdog = s.deadlines.begin()->second;
            s.deadlines.erase(s.deadlines.begin());
            watchdog->armed = false;
            s.expiring = watchdog;
            lock.unlock();
            Usbfs_discardUrb(watchdog->address, watchdog->urb, "control timeout");
            lock.lock();
            s.expiring = nullptr;
            s.fired.notify_all();
            continue;
        }
        s.plannedWake = now + std::chrono::seconds(Usbfs_controlTimeout());
        if (!s.deadlines.empty() && s.deadlines.begin()->first < s.plannedWake)
            s.plannedWake = s.deadlines.begin()->first;
        s.wake.wait_until(lock, s.plannedWake);
    }
}

} // namespace

void Watchdog_start(struct usbdevfs_urb *urb, uint32_t address, ControlWatchdog *watchdog)
{
    WatchdogService &s = service();
    watchdog->urb = urb;
    watchdog->address = address;
    watchdog->deadline = Clock::now() + std::chrono::seconds(Usbfs_controlTimeout());
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deadlines.emplace(watchdog->deadline, watchdog);
    watchdog->armed = true;
    if (!s.running) {
        s.plannedWake = watchdog->deadline;
        s.thread = Thread(watchdogThread, s.generation);
        s.running = true;
    } else if (watchdog->deadline < s.plannedWake) {
        s.wake.notify_one();
    }
}

void Watchdog_stop(ControlWatchdog *watchdog)
{
    WatchdogService &s = service();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (watchdog->armed) {
        auto it = find(s.deadlines, watchdog);
        if (it != s.deadlines.end())
            s.deadlines.erase(it);
        watchdog->armed = false;
        return;
    }
    s.fired.wait(lock, [&s, watchdog] { return s.expiring != watchdog; });
}

void Watchdog_shutdown(void)
{
    WatchdogService &s = service();
    Thread thread;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.running)
            return;
        s.generation++;
        s.running = false;
        thread = std::move(s.thread);
    }
    s.wake.notify_one();
    thread.join();
}
