// Device filters: which devices found on the machine are shared (hubs never, then
// IgnoredBuses, IgnoredDevices and AllowedDevices), and clients' requests to stop sharing a
// device model.
#include "devices/filters.h"

#include "devices/device_manager.h"
#include "devices/hooks.h"
#include "usb/usb_device.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

constexpr long kHubClass = 9;

// Ignore requests read, extend and write IgnoredDevices: one at a time, so that two
// requests arriving together both keep their model.
std::mutex ignoreLock;

struct ModelPair {
    uint32_t vendorId;
    uint32_t productId;
};

// vendor "/" product, both read as hex (leading blanks skipped, stopping at the first
// character that is not a hex digit). Without a "/" there is no product: not a pair.
bool parsePair(const char *text, ModelPair *pair)
{
    const char *slash = text ? strchr(text, '/') : nullptr;
    if (!slash)
        return false;
    pair->vendorId = static_cast<uint32_t>(strtoul(text, nullptr, 16));
    pair->productId = static_cast<uint32_t>(strtoul(slash + 1, nullptr, 16));
    return true;
}

// A device's pair from its PRODUCT uevent value (vendor/product/release); false when it
// has none that could name a model.
bool devicePair(const char *product, ModelPair *pair)
{
    if (!product)
        return false;
    const char *slash = strchr(product, '/');
    if (!slash || !isxdigit(static_cast<unsigned char>(*(product + strspn(product, " \t")))) ||
        !isxdigit(static_cast<unsigned char>(slash[1])))
        return false;
    return parsePair(product, pair);
}

// Whether some item of the list names the model; items without "/" are skipped with a line.
bool listNames(const char *key, const char *value, const ModelPair &device)
{
    bool found = false;
    for (const std::string &item : Util_listItems(value)) {
        ModelPair pair;
        if (!parsePair(item.c_str(), &pair)) {
            Log_print(LOG_WARNING, "Skipping \"%s\" in %s: a device is written vendor/product",
                      Log_escape(item).c_str(), key);
            continue;
        }
        if (pair.vendorId == device.vendorId && pair.productId == device.productId)
            found = true;
    }
    return found;
}

bool onIgnoredBus(const char *devPath)
{
    char *value = Config_getString("IgnoredBuses", nullptr, true);
    if (!value)
        return false;
    std::string path = devPath ? devPath : "";
    for (char &c : path)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    bool ignored = false;
    for (std::string bus : Util_listItems(value)) {
        for (char &c : bus)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        std::string inner = "/" + bus + "/", last = "/" + bus;
        if (path.find(inner) != std::string::npos ||
            (path.size() >= last.size() && path.compare(path.size() - last.size(), last.size(), last) == 0))
            ignored = true;
    }
    free(value);
    return ignored;
}

} // namespace

const char *DeviceManager_defaultIgnoredDevices(void)
{
    switch (Platform_info()->code) {
    case PLATFORM_RASPBERRY_PI:
        return "424/ec00";
    case PLATFORM_QNAP:
        return "1005/b155";
    case PLATFORM_SYNOLOGY:
        return "f400/f400";
    default:
        return nullptr;
    }
}

int DeviceManager_isIgnored(const char *type, const char *product, const char *devPath)
{
    if (!type || !*type)
        return 0;
    if (strtol(type, nullptr, 10) == kHubClass)
        return 1;
    if (onIgnoredBus(devPath))
        return 1;

    ModelPair device {};
    bool hasPair = devicePair(product, &device);
    char *ignored = Config_getString("IgnoredDevices", DeviceManager_defaultIgnoredDevices(), true);
    bool listed = hasPair && ignored && *ignored && listNames("IgnoredDevices", ignored, device);
    free(ignored);
    if (listed)
        return 1;

    char *allowed = Config_getString("AllowedDevices", nullptr, true);
    int result = 0;
    if (allowed && *allowed)
        result = hasPair && listNames("AllowedDevices", allowed, device) ? 0 : 1;
    free(allowed);
    return result;
}

bool DeviceManager_requestIgnore(uint16_t connId, uint16_t vendorId, uint16_t productId)
{
    char *command = Config_getString("OnDeviceIgnore", nullptr, true);
    bool allowed = !command || Hook_runOnDeviceIgnore(command, connId, vendorId, productId) == 1;
    free(command);
    if (allowed)
        DeviceManager_ignoreDevice(vendorId, productId);
    return allowed;
}

void DeviceManager_ignoreDevice(uint16_t vendorId, uint16_t productId)
{
    {
        std::lock_guard<std::mutex> hold(ignoreLock);
        char *value = Config_getString("IgnoredDevices", DeviceManager_defaultIgnoredDevices(), true);
        ModelPair model = {vendorId, productId};
        if (value && listNames("IgnoredDevices", value, model)) {
            free(value);
            return;
        }
        char pair[16];
        snprintf(pair, sizeof pair, "%x/%x", vendorId, productId);
        std::string updated = value ? std::string(value) + "," + pair : std::string(pair);
        free(value);
        Config_setString("IgnoredDevices", updated.c_str());
    }
    SyncList *table = DeviceManager_deviceTable();
    if (!table)
        return;
    uint32_t ids = (static_cast<uint32_t>(vendorId) << 16) | productId;
    uint32_t address = 0;
    bool found = false;
    struct Hit {
        uint32_t *address;
        bool *found;
    } hit = {&address, &found};
    SyncList_forEach(
        table, UsbDevice_idsMatchCb,
        [](void *element, void *arg) {
            Hit *h = static_cast<Hit *>(arg);
            UsbDevice_getAddressCb(element, h->address);
            *h->found = true;
        },
        &ids, &hit, 1);
    if (found)
        DeviceManager_unmanageDevice(address);
}
