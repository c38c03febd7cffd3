// One operation at a time per device: a lock per device address, held through adding a
// device, unmanaging it, binding it and unbinding it, so that a removal arriving during a
// bind waits for it, and two removals or unbinds of one device run one after the other.
// The guard is the outermost lock: it is never taken with a list lock held, and never by
// a device's worker, reaper or completion threads (a bind waits for its worker's reset
// while holding it).
#pragma once

#include <cstdint>

struct DeviceGuard {
    explicit DeviceGuard(uint32_t address);
    ~DeviceGuard();
    DeviceGuard(const DeviceGuard &) = delete;
    DeviceGuard &operator=(const DeviceGuard &) = delete;

    uint32_t address;
};
