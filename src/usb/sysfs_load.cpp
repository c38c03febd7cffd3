// The start-up enumeration, the handling of one device uevent and the loading of a
// device to share into the device manager.
#include "usb/sysfs.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/util.h"
#include "usb/hub_ports.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"
#include "usb/usbfs_kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Owns a heap text from the sysfs helpers and frees it when the scope ends. Setting text to null
// gives up ownership.
struct Text {
    char *text = nullptr;
    explicit Text(char *t) : text(t) {}
    ~Text() { free(text); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
};

// A descriptor closed when the guard goes: an attribute file (closed with close), or a
// usbfs node opened through the kernel layer (closed through it).
struct Fd {
    int fd = -1;
    bool usbfsNode = false;
    // usbfsNode picks the close path: through UsbfsKernel_close for a usbfs node, plain close
    // otherwise.
    explicit Fd(int f, bool node = false) : fd(f), usbfsNode(node) {}
    ~Fd()
    {
        if (fd >= 0 && usbfsNode)
            UsbfsKernel_close(fd);
        else if (fd >= 0)
            close(fd);
    }
    // Hands the descriptor over, so the destructor no longer closes it.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Retries the open while it is interrupted by a signal (EINTR). O_CLOEXEC keeps the descriptor out
// of child processes.
int openPlatform(const char *path, int flags)
{
    int fd;
    do {
        fd = open(Platform_path(path).c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads at most max bytes; the count read, or -1 with errno set.
ssize_t readUpTo(int fd, char *buffer, size_t max)
{
    // Loops because one read may return fewer bytes than asked. It stops at end of file or when
    // max is reached, and retries on EINTR.
    size_t total = 0;
    while (total < max) {
        ssize_t got = read(fd, buffer + total, max - total);
        if (got < 0 && errno == EINTR)
            continue;
        // An error after some bytes were read still returns those bytes, and the error is dropped.
        if (got < 0)
            return total > 0 ? static_cast<ssize_t>(total) : -1;
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(total);
}

// PRODUCT is hex fields split by "/": "46d/c52b/1201" gives vendor 0x046d and product 0xc52b.
// Without a slash only the vendor is set; a null product gives 0 and 0.
void parseIds(const char *product, uint16_t *vendorId, uint16_t *productId)
{
    *vendorId = 0;
    *productId = 0;
    if (!product)
        return;
    *vendorId = static_cast<uint16_t>(strtoul(product, nullptr, 16));
    const char *slash = strchr(product, '/');
    if (slash)
        *productId = static_cast<uint16_t>(strtoul(slash + 1, nullptr, 16));
}

bool decimalValue(const char *text, unsigned *value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // Rejects empty text, text with no leading digits, strtoul overflow and values above 32 bits.
    // Trailing characters after the digits are accepted.
    if (errno != 0 || end == text || v > 0xffffffffUL)
        return false;
    *value = static_cast<unsigned>(v);
    return true;
}

// False when the joined path would be cut short by the 256-byte buffer.
bool attributePath(char (&out)[256], const char *prefix, const char *sysfsPath, const char *name)
{
    int length = snprintf(out, sizeof out, "%s%s/%s", prefix, sysfsPath, name);
    return length >= 0 && static_cast<size_t>(length) < sizeof out;
}

}

// "/sys/bus/usb/devices/1-1.4" has a dot in its last component, giving 4. "1-2" has none, so the
// number after the last "-" gives 2. "usb1" in a path without any "-" gives 0. A port of 300
// becomes 44 after the mask.
uint8_t Sysfs_hubPort(const char *sysfsPath)
{
    if (!sysfsPath)
        return 0;
    const char *last = strrchr(sysfsPath, '/');
    if (!last)
        last = sysfsPath;
    const char *dot = strrchr(last, '.');
    const char *number = nullptr;
    if (dot) {
        number = dot + 1;
    } else {
        const char *dash = strrchr(sysfsPath, '-');
        if (!dash)
            return 0;
        number = dash + 1;
    }
    return static_cast<uint8_t>(strtoul(number, nullptr, 10) & 0xff);
}

// Every text other than the three listed, such as "5000" or "10000", maps to 3.
uint8_t Sysfs_speedCode(const char *text)
{
    if (strcmp(text, "1.5") == 0)
        return 0;
    if (strcmp(text, "12") == 0)
        return 1;
    if (strcmp(text, "480") == 0)
        return 2;
    return 3;
}

namespace {

// Until a device manager registers, every device is left to the kernel.
int ignoreEvery(const char *, const char *, const char *)
{
    return 1;
}

void keepWithKernel(uint32_t, uint16_t, uint16_t, const char *)
{
}

void refuseFound(UsbDevice *device)
{
    Log_print(LOG_ERR, "Error, no device manager to take the device at %s", device->devPath);
}

void forgetRemoved(uint32_t)
{
}

// With these handlers Sysfs_processUevent stops at isIgnored for every device and passes none to
// the kernel. refuseFound is reached only through a direct Sysfs_addDevice call.
const SysfsDeviceHandlers shareNothing = {ignoreEvery, keepWithKernel, refuseFound, forgetRemoved};
// Set before the hotplug side starts, read by its threads.
std::atomic<const SysfsDeviceHandlers *> deviceHandlers{&shareNothing};

} // namespace

void Sysfs_setDeviceHandlers(const SysfsDeviceHandlers *handlers)
{
    // A null pointer puts shareNothing back, so Sysfs_deviceHandlers never returns null.
    deviceHandlers = handlers ? handlers : &shareNothing;
}

const SysfsDeviceHandlers *Sysfs_deviceHandlers(void)
{
    return deviceHandlers.load();
}

// The two descriptors go into the attach info and are not closed here. A null nodePath is stored
// as an empty text. The finished record goes to the registered found handler.
void Sysfs_addDevice(uint32_t address, const char *devPath, const char *manufacturer, const char *product,
                     uint8_t speed, const uint8_t *descriptors, uint64_t descriptorLength, const char *serial,
                     uint8_t hubPort, int fd, int hubFd, bool nodeCreated, const char *nodePath)
{
    UsbDevice *device = UsbDevice_new(address, devPath, manufacturer, product, speed, descriptors, descriptorLength,
                                      serial, hubPort);
    UsbfsAttachInfo info = {};
    info.fd = fd;
    info.hubFd = hubFd;
    info.nodeCreated = nodeCreated ? 1 : 0;
    Util_copyText(info.nodePath, sizeof info.nodePath, nodePath ? nodePath : "");
    Usbfs_attach(device, &info);
    Sysfs_deviceHandlers()->found(device);
}

namespace {

// Where a device's attribute files are: sysfsPath itself when it names /sys, else below it.
struct DeviceFiles {
    // prefix is "" for a path that already starts with /sys and "/sys/" otherwise.
    const char *prefix;
    const char *sysfsPath;
};

// A device's descriptors as sysfs gives them: a whole block, of which length bytes were read.
struct DescriptorBlock {
    uint8_t *bytes = nullptr;
    uint64_t length = 0;
    DescriptorBlock() = default;
    ~DescriptorBlock() { free(bytes); }
    DescriptorBlock(const DescriptorBlock &) = delete;
    DescriptorBlock &operator=(const DescriptorBlock &) = delete;
};

// A node or descriptors file that cannot be opened is a warning on QNAP, an error elsewhere.
int openFailureLevel(void)
{
    return Platform_info()->code == PLATFORM_QNAP ? LOG_WARNING : LOG_ERR;
}

bool readDescriptors(const DeviceFiles &files, DescriptorBlock *block)
{
    char path[256];
    if (!attributePath(path, files.prefix, files.sysfsPath, "descriptors")) {
        Log_print(openFailureLevel(), "Error %d opening device descriptors (%s), %s", ENAMETOOLONG, files.sysfsPath,
                  strerror(ENAMETOOLONG));
        return false;
    }
    Fd descriptorFile(openPlatform(path, O_RDONLY));
    if (descriptorFile.fd < 0) {
        int error = errno;
        Log_print(openFailureLevel(), "Error %d opening device descriptors (%s), %s", error, path, strerror(error));
        return false;
    }
    // The block is always USB_DESCRIPTOR_BLOCK_SIZE bytes and zeroed, so bytes past what was read
    // are zero. On a false return the DescriptorBlock destructor frees it.
    block->bytes = static_cast<uint8_t *>(calloc(1, USB_DESCRIPTOR_BLOCK_SIZE));
    if (!block->bytes)
        abort();
    ssize_t got = readUpTo(descriptorFile.fd, reinterpret_cast<char *>(block->bytes), USB_DESCRIPTOR_BLOCK_SIZE);
    if (got <= 0) {
        // An empty descriptors file reads 0 bytes and is logged with error 0.
        int error = got < 0 ? errno : 0;
        Log_print(LOG_ERR, "Error %d reading device descriptors (%s), %s", error, path, strerror(error));
        return false;
    }
    block->length = uint64_t(got);
    return true;
}

// The serial number is optional: serial stays empty without one.
void readSerial(const DeviceFiles &files, char (&serial)[128])
{
    char path[256];
    if (!attributePath(path, files.prefix, files.sysfsPath, "serial"))
        return;
    Fd serialFile(openPlatform(path, O_RDONLY));
    if (serialFile.fd < 0)
        return;
    // At most 127 bytes go into the zeroed array, so serial stays terminated. After a failed read
    // it is an empty text.
    if (readUpTo(serialFile.fd, serial, sizeof serial - 1) <= 0)
        Log_print(LOG_DEBUG, "Warning, Could not read device serial number %s", path);
    Util_stripNewline(serial);
}

bool readSpeed(const DeviceFiles &files, uint8_t *speed)
{
    char path[256];
    if (!attributePath(path, files.prefix, files.sysfsPath, "speed")) {
        Log_print(LOG_ERR, "Error %d opening device speed %s, %s", ENAMETOOLONG, files.sysfsPath,
                  strerror(ENAMETOOLONG));
        return false;
    }
    Fd speedFile(openPlatform(path, O_RDONLY));
    if (speedFile.fd < 0) {
        int error = errno;
        Log_print(LOG_ERR, "Error %d opening device speed %s, %s", error, path, strerror(error));
        return false;
    }
    char text[8] = {};
    // text is zeroed and reads at most 7 bytes, so it stays terminated before the speed code is
    // taken.
    if (readUpTo(speedFile.fd, text, sizeof text - 1) <= 0) {
        Log_print(LOG_ERR, "Error %d reading device speed at %s", errno, path);
        return false;
    }
    Util_stripNewline(text);
    *speed = Sysfs_speedCode(text);
    return true;
}

// The device node, and its parent hub's node where there is one (without it some hub
// requests are unavailable, and the device is shared all the same).
bool openNodes(const char *nodePath, const char *hubNode, Fd *node, Fd *hub)
{
    // For reading too where allowed, since the kernel maps usbfs memory (transfer buffers
    // it does not copy) only through a descriptor that can read.
    node->fd = UsbfsKernel_open(nodePath, O_RDWR);
    // Only a permission refusal falls back to write-only. Any other error fails at once.
    if (node->fd < 0 && errno == EACCES)
        node->fd = UsbfsKernel_open(nodePath, O_WRONLY);
    if (node->fd < 0) {
        int error = errno;
        Log_print(openFailureLevel(), "Error %d opening device (%s) file descriptor, %s", error, nodePath,
                  strerror(error));
        return false;
    }
    // A missing or unopenable hub node only logs a warning; the function still returns true with
    // hub->fd negative.
    hub->fd = hubNode ? UsbfsKernel_open(hubNode, O_WRONLY) : -1;
    if (hub->fd < 0) {
        int error = hubNode ? errno : ENOENT;
        Log_print(LOG_WARNING,
                  "Warning, error %d opening the hub (%s) file descriptor some functionality may not be available, %s",
                  error, hubNode ? hubNode : "none", strerror(error));
    }
    return true;
}

// The product text, or the product id in hex when the device has none.
void readProductName(const DeviceFiles &files, uint16_t productId, char (&productName)[64])
{
    char productText[129] = {};
    char path[256];
    if (attributePath(path, files.prefix, files.sysfsPath, "product")) {
        Fd productFile(openPlatform(path, O_RDONLY));
        if (productFile.fd >= 0) {
            if (readUpTo(productFile.fd, productText, 128) <= 0) {
                int error = errno;
                Log_print(LOG_DEBUG, "Warning, could not read read device product file %s, error %d (%s)", path,
                          error, strerror(error));
            }
            Util_stripNewline(productText);
        } else {
            int error = errno;
            Log_print(LOG_DEBUG, "Warning, could not open device product file %s, error %d (%s)", path, error,
                      strerror(error));
        }
    }
    // With no product text, productId 0xc52b gives "0xc52b".
    if (productText[0])
        Util_copyText(productName, sizeof productName, productText);
    else
        snprintf(productName, sizeof productName, "0x%04x", productId);
}

// The manufacturer text with underscores as spaces, or the vendor id in hex without one.
void readManufacturer(const char *sysfsPath, uint16_t vendorId, char (&manufacturer)[64])
{
    Text text(Sysfs_readFile(sysfsPath, "manufacturer", false));
    if (!text.text) {
        snprintf(manufacturer, sizeof manufacturer, "0x%04x", vendorId);
        return;
    }
    Util_stripNewline(text.text);
    Util_copyText(manufacturer, sizeof manufacturer, text.text);
    // The underscores of the copied text become spaces, so "Acme_Corp" reads "Acme Corp".
    Util_replaceChar(manufacturer, '_', ' ');
}

} // namespace

bool Sysfs_loadDevice(uint32_t address, const char *sysfsPath, const char *product, const char *nodePath,
                      const char *hubNode, bool nodeCreated)
{
    // The attribute files are read in a fixed order: descriptors, serial, speed, then the nodes. A
    // failure at any step returns false, and the guards close or free whatever was already opened
    // or read.
    const DeviceFiles files = {strncmp(sysfsPath, "/sys", 4) == 0 ? "" : "/sys/", sysfsPath};
    DescriptorBlock descriptors;
    if (!readDescriptors(files, &descriptors))
        return false;
    char serial[128] = {};
    readSerial(files, serial);
    uint8_t speed = 0;
    if (!readSpeed(files, &speed))
        return false;
    // Both guards close through the kernel layer, because openNodes fills them with usbfs
    // descriptors.
    Fd nodeFd(-1, true);
    Fd hubFd(-1, true);
    if (!openNodes(nodePath, hubNode, &nodeFd, &hubFd))
        return false;

    uint16_t vendorId = 0;
    uint16_t productId = 0;
    parseIds(product, &vendorId, &productId);
    char productName[64];
    readProductName(files, productId, productName);
    char manufacturer[64];
    readManufacturer(sysfsPath, vendorId, manufacturer);

    // Port 0 means no number could be parsed from the path, for example a root hub named "usbN".
    uint8_t hubPort = Sysfs_hubPort(sysfsPath);
    if (hubPort == 0) {
        Log_print(LOG_ERR, "Error parsing device port from %s", sysfsPath);
        return false;
    }
    char devPath[255];
    int length = snprintf(devPath, sizeof devPath, "%s%s", files.prefix, sysfsPath);
    // nodePath must also be shorter than 255 characters before the device is handed on.
    if (length < 0 || static_cast<size_t>(length) >= sizeof devPath || strlen(nodePath) >= 255) {
        Log_print(LOG_ERR, "Error, device path of %s is too long", sysfsPath);
        return false;
    }

    // release() hands both descriptors to the device record, so the guards no longer close them
    // once this call is made.
    Sysfs_addDevice(address, devPath, manufacturer, productName, speed, descriptors.bytes, descriptors.length, serial,
                    hubPort, nodeFd.release(), hubFd.release(), nodeCreated, nodePath);
    return true;
}

void Sysfs_processUevent(const char *text, const char *sysfsPath, bool hotplug)
{
    {
        Text devType(Uevent_get(text, "DEVTYPE"));
        // Only the device itself goes on; interfaces and other DEVTYPEs end here. The prefix
        // compare also accepts any DEVTYPE that begins with "usb_device".
        if (!devType.text || strncmp(devType.text, "usb_device", 10) != 0)
            return;
    }
    Text nodePath(Uevent_devicePath(text));
    if (!nodePath.text) {
        Log_print(LOG_ERR, "Error determining the device path for %s. This device will be unavailable for sharing",
                  sysfsPath);
        return;
    }
    Text product(Uevent_get(text, "PRODUCT"));
    Text type(Uevent_get(text, "TYPE"));

    // A TYPE starting with "9" marks a hub. With ClaimPorts set, a hub found at start gets all its
    // ports claimed, while a hotplugged one is only reported; either way it is not shared.
    // Otherwise a hub named in ClaimPort gets just those ports claimed. An unlisted hub falls
    // through and is handled like any other device.
    if (type.text && type.text[0] == '9') {
        if (ConfigKey_getBool(&CONFIG_CLAIM_PORTS)) {
            if (hotplug)
                HubPorts_reportPluggedHub(sysfsPath);
            else
                HubPorts_claimHubAll(text, sysfsPath, nodePath.text);
            return;
        }
        if (HubPorts_isListed(sysfsPath)) {
            HubPorts_claimHubListed(text, sysfsPath, nodePath.text);
            return;
        }
    }

    uint32_t address = Sysfs_deviceAddress(sysfsPath);
    // The enumeration names a device by its /sys/bus/usb/devices link, hotplug by the
    // kernel's path: the filters see the kernel's path from both, so that a bus withheld at
    // start is withheld when a device on it is plugged in, and the other way round.
    Text kernelPath(Sysfs_kernelPath(sysfsPath));
    if (Sysfs_deviceHandlers()->isIgnored(type.text, product.text, kernelPath.text)) {
        // An ignored device found at start is left alone. Only a hotplugged one is passed to the
        // kernel, and only when automatic attaching to the kernel is turned off.
        if (hotplug && !ConfigKey_getBool(&CONFIG_AUTO_ATTACH_TO_KERNEL)) {
            uint16_t vendorId = 0;
            uint16_t productId = 0;
            parseIds(product.text, &vendorId, &productId);
            Sysfs_deviceHandlers()->passToKernel(address, vendorId, productId, sysfsPath);
        }
        return;
    }

    Text hubNode(Sysfs_parentHubNode(sysfsPath));
    // An existing node is used as it is, with nodeCreated false so it is not treated as made here.
    if (Util_fileExists(nodePath.text)) {
        Sysfs_loadDevice(address, sysfsPath, product.text, nodePath.text, hubNode.text, false);
        return;
    }
    // The path is copied because Sysfs_createDeviceNode takes over nodePath.text, and the error
    // messages still need it.
    std::string tried = nodePath.text;
    Text majorText(Uevent_get(text, "MAJOR"));
    Text minorText(Uevent_get(text, "MINOR"));
    unsigned major = 0;
    unsigned minor = 0;
    // A node can only be made from decimal MAJOR and MINOR values. When either is missing or
    // malformed, the device is skipped.
    if (!decimalValue(majorText.text, &major) || !decimalValue(minorText.text, &minor)) {
        Log_print(LOG_ERR, "Error making device node at %s", tried.c_str());
        return;
    }
    bool created = false;
    char *node = Sysfs_createDeviceNode(nodePath.text, major, minor, &created);
    // Clearing the pointer keeps the Text guard from freeing memory that Sysfs_createDeviceNode
    // now owns.
    nodePath.text = nullptr; // taken over
    if (!node) {
        Log_print(LOG_ERR, "Error making device node at %s", tried.c_str());
        return;
    }
    // A node made for a device that then fails to load would be left behind unrecorded.
    if (!Sysfs_loadDevice(address, sysfsPath, product.text, node, hubNode.text, created) && created)
        unlink(node);
    free(node);
}

void Sysfs_enumerate(void)
{
    // Each entry that names a USB device has its uevent read and handled as a non-hotplug event. A
    // failed read is logged, and the scan moves on to the next entry.
    DIR *dir = opendir(Platform_path("/sys/bus/usb/devices").c_str());
    if (!dir) {
        int error = errno;
        Log_print(LOG_ERR, "Failed to open /sys/bus/usb/devices, %d (%s)", error, strerror(error));
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (!Sysfs_isUsbDeviceName(entry->d_name))
            continue;
        std::string path = std::string("/sys/bus/usb/devices/") + entry->d_name;
        char *text = Sysfs_readFile(path.c_str(), "uevent", true);
        if (!text) {
            Log_print(LOG_ERR, "Error loading uevent for enumeration");
            continue;
        }
        Sysfs_processUevent(text, path.c_str(), false);
        free(text);
    }
    closedir(dir);
}
