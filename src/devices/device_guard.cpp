// The per-address device guard: one mutex per address in use, made when the first
// holder comes and dropped when the last one leaves.
#include "devices/device_guard.h"

#include <map>
#include <mutex>

namespace {

struct GuardEntry {
    std::mutex mutex;
    // Threads holding or waiting for this address's mutex; guarded by registryLock.
    int users = 0;
};

std::mutex registryLock;
// Entries stay at one place in a map while they exist, so a waiter's pointer is stable.
std::map<uint32_t, GuardEntry> &registry()
{
    static std::map<uint32_t, GuardEntry> entries;
    return entries;
}

} // namespace

DeviceGuard::DeviceGuard(uint32_t guarded) : address(guarded)
{
    GuardEntry *entry;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        entry = &registry()[address];
        entry->users++;
    }
    entry->mutex.lock();
}

DeviceGuard::~DeviceGuard()
{
    std::lock_guard<std::mutex> lock(registryLock);
    auto found = registry().find(address);
    found->second.mutex.unlock();
    if (--found->second.users == 0)
        registry().erase(found);
}
