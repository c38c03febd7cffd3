// Netlink uevent messages as the monitor receives them, in the kernel's form and in udev's
// monitor form, and the uevent text lookups the loader makes on a device's uevent file.
#include "fuzz/fuzz_support.h"
#include "runtime/platform.h"
#include "usb/hotplug.h"
#include "usb/sysfs.h"

#include <cstring>
#include <string>

namespace {

const char *const kKeys[] = {"DEVTYPE", "DEVICE", "DEVNAME", "PRODUCT", "TYPE", "MAJOR", "MINOR", "BUSNUM", "DEVNUM"};

void checkText(char *value)
{
    if (value)
        FUZZ_CHECK(strlen(value) <= 127 && !strchr(value, '\n'));
    free(value);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport_quietLog();
    // Node lookups resolve against an empty tree.
    static std::string root = FuzzSupport_scratchDirectory();
    Platform_setRoot(root.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The monitor hands over at most its 512-byte receive buffer; longer inputs test that
    // the parser holds to the length it is given.
    for (bool udev : {false, true}) {
        HotplugEvent *event = Hotplug_parseMessage(data, size, udev);
        if (event) {
            FUZZ_CHECK(event->devPath && Sysfs_isUsbDeviceName(event->devPath) && strlen(event->devPath) < 512);
            Sysfs_deviceAddress(event->devPath);
            Sysfs_hubPort(event->devPath);
            HotplugEvent_free(event);
        }
    }
    // The same bytes as the text of a device's uevent file.
    std::string text(reinterpret_cast<const char *>(data), size);
    for (const char *key : kKeys)
        checkText(Uevent_get(text.c_str(), key));
    free(Uevent_devicePath(text.c_str()));
    Sysfs_isUsbDeviceName(text.c_str());
    Sysfs_deviceAddress(text.c_str());
    Sysfs_hubPort(text.c_str());
    Sysfs_speedCode(text.c_str());
    return 0;
}
