// Hub port claiming: ClaimPorts claims every port of every hub found at start, ClaimPort
// names single ports ("<hub address><port digit>", comma-separated). A claim lasts while
// the hub's descriptor stays open, until the module stops.
#include "usb/hub_ports.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/sync_list.h"
#include "runtime/util.h"
#include "usb/sysfs.h"
#include "usb/usbfs_kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <string>

namespace {

// The sysfs name of a path: its last component (1-1 of /sys/bus/usb/devices/1-1 and of
// /devices/pci0000:00/0000:00:14.0/usb1/1-1 alike).
const char *sysfsName(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Entries are keyed by the hub's sysfs name: the enumeration names a hub under
// /sys/bus/usb/devices, a hotplug event under /devices, and both are the same hub.
int ClaimedHub_nameMatchesCb(const void *element, const void *key)
{
    return strcmp(sysfsName(static_cast<const ClaimedHub *>(element)->hubPath),
                  sysfsName(static_cast<const char *>(key))) == 0;
}

// An entry whose hub still answers: it is claimed already.
int ClaimedHub_liveMatchesCb(const void *element, const void *key)
{
    const ClaimedHub *hub = static_cast<const ClaimedHub *>(element);
    if (!ClaimedHub_nameMatchesCb(element, key))
        return 0;
    struct usbdevfs_connectinfo info = {};
    return UsbfsKernel_connectInfo(hub->fd, &info) == 0 || errno != ENODEV;
}

// Calls found(port) for each ClaimPort entry naming a port of the hub; stops when it
// returns false. False when ClaimPort is absent.
template <class Found> bool forEachListedPort(const char *hubPath, Found found)
{
    char *value = ConfigKey_getString(&CONFIG_CLAIM_PORT);
    if (!value)
        return false;
    char address[16];
    snprintf(address, sizeof address, "%u", Sysfs_deviceAddress(hubPath));
    size_t addressLength = strlen(address);
    char *save = nullptr;
    for (char *entry = strtok_r(value, ",", &save); entry; entry = strtok_r(nullptr, ",", &save)) {
        if (strlen(entry) != addressLength + 1 || strncmp(entry, address, addressLength) != 0)
            continue;
        char digit = entry[addressLength];
        unsigned port = digit >= '0' && digit <= '9' ? static_cast<unsigned>(digit - '0') : 0;
        if (!found(port))
            break;
    }
    free(value);
    return true;
}

void claimHub(const char *text, const char *hubPath, const char *nodePath, bool all)
{
    SyncList *hubs = Sysfs_claimedHubs();
    // A hub handled again (its add arriving after the enumeration claimed it) keeps its
    // claims; one that was unplugged and plugged in again gets a fresh descriptor.
    if (hubs && SyncList_any(hubs, ClaimedHub_liveMatchesCb, hubPath))
        return;
    char *node = Uevent_hubNode(text);
    if (!node)
        return;
    int fd = UsbfsKernel_open(node, O_WRONLY);
    if (fd < 0) {
        int error = errno;
        Log_print(3, "Error %d opening hub %s, %s", error, node, strerror(error));
        free(node);
        return;
    }
    free(node);
    if (hubs)
        SyncList_removeIf(hubs, ClaimedHub_nameMatchesCb, ClaimedHub_releaseCb, hubPath, nullptr);
    if (all)
        HubPorts_claimAll(hubPath, fd, nodePath);
    else
        HubPorts_claimListed(hubPath, fd);
    ClaimedHub *hub = static_cast<ClaimedHub *>(calloc(1, sizeof(ClaimedHub)));
    if (!hub)
        abort();
    hub->fd = fd;
    Util_copyText(hub->hubPath, sizeof hub->hubPath, hubPath);
    if (hubs)
        SyncList_append(hubs, hub);
    else
        ClaimedHub_releaseCb(hub, nullptr);
}

}

void HubPorts_claimHubAll(const char *text, const char *hubPath, const char *nodePath)
{
    claimHub(text, hubPath, nodePath, true);
}

void HubPorts_claimHubListed(const char *text, const char *hubPath, const char *nodePath)
{
    claimHub(text, hubPath, nodePath, false);
}

bool HubPorts_isListed(const char *hubPath)
{
    bool listed = false;
    forEachListedPort(hubPath, [&listed](unsigned) {
        listed = true;
        return false;
    });
    return listed;
}

void HubPorts_reportPluggedHub(const char *hubPath)
{
    char *parent = Sysfs_parentHubNode(hubPath);
    Log_print(7, "Hub %s just plugged into claimed port for %s, this is not supported!", hubPath,
              parent ? parent : "an unknown hub");
    free(parent);
}

void HubPorts_claimAll(const char *hubPath, int fd, const char *nodePath)
{
    // Hubs found at start are named under /sys; a hotplug path is not.
    std::string path = std::string(strncmp(hubPath, "/sys", 4) == 0 ? "" : "/sys") + hubPath + "/maxchild";
    FILE *file = fopen(Platform_path(path.c_str()).c_str(), "re");
    if (!file) {
        int error = errno;
        Log_print(3, "Error %d determining ports for hub %s, %s", error, hubPath, strerror(error));
        return;
    }
    char line[16] = {};
    if (!fgets(line, sizeof line, file)) {
        int error = ferror(file) ? errno : EIO;
        Log_print(3, "Error %d reading num ports for hub %s, %s", error, hubPath, strerror(error));
        fclose(file);
        return;
    }
    fclose(file);
    char *end = nullptr;
    errno = 0;
    long count = strtol(line, &end, 10);
    int error = errno;
    if (end == line)
        error = EINVAL;
    if (error == 0 && (count > 0xffff || count < -0xffff))
        error = ERANGE;
    if (error != 0) {
        Log_print(3, "Error %d parsing num ports for hub %s, %s", error, hubPath, strerror(error));
        return;
    }
    Log_print(6, "Claiming %u ports on hub %s", static_cast<unsigned>(count < 0 ? 0 : count), nodePath);
    for (long port = 1; port <= count; port++)
        HubPorts_claimPort(fd, static_cast<unsigned>(port));
}

void HubPorts_claimListed(const char *hubPath, int fd)
{
    forEachListedPort(hubPath, [hubPath, fd](unsigned port) {
        Log_print(6, "Claiming port %u on hub %s", port, hubPath);
        HubPorts_claimPort(fd, port);
        return true;
    });
}

void HubPorts_claimPort(int fd, unsigned port)
{
    if (UsbfsKernel_claimPort(fd, port) != 0) {
        int error = errno;
        Log_print(4, "Warning, error %d claiming port %d, %s", error, static_cast<int>(port), strerror(error));
    }
}

void ClaimedHub_releaseCb(void *element, void *)
{
    ClaimedHub *hub = static_cast<ClaimedHub *>(element);
    if (hub->fd >= 0)
        UsbfsKernel_close(hub->fd);
    Log_print(6, "Releasing all claimed ports on hub %s", hub->hubPath);
    free(hub);
}
