// A fake device manager for the sysfs loader tests: records what the loader hands over.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct UsbDevice;

struct PassedToKernel {
    uint32_t address;
    uint16_t vendorId;
    uint16_t productId;
    std::string devPath;
};

struct FakeDevices {
    std::mutex mutex;
    std::vector<UsbDevice *> added;
    std::vector<uint32_t> removed;
    std::vector<PassedToKernel> passed;
    // Devices whose TYPE begins with this are reported as ignored (besides hubs).
    std::string ignoredProduct;
};

FakeDevices &FakeDevices_get(void);
// Frees every recorded device (closing its descriptors) and clears the records.
void FakeDevices_reset(void);
