// Device nodes: the node directory, node creation, the parent hub's node; and the
// module's lists of created hub nodes and claimed hubs.
#include "usb/sysfs.h"

#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/startup_options.h"
#include "runtime/sync_list.h"
#include "runtime/util.h"
#include "usb/hub_ports.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Paths of the nodes this module made with mknod, each a heap string the list owns;
// Sysfs_destroyLists unlinks and frees them. Both lists stay null until Sysfs_createLists runs,
// and until then Uevent_hubNode records nothing.
SyncList *createdNodes = nullptr;
SyncList *claimedHubs = nullptr;

// Callers can return the copy without a null check, because a failed allocation ends the process
// instead of returning null.
char *dupOrAbort(const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        abort();
    return copy;
}

// Teardown action for createdNodes: it removes the file the server made and frees the path the
// list owned. A failed unlink is ignored.
void removeNodeCb(void *element, void *)
{
    char *path = static_cast<char *>(element);
    unlink(path);
    free(path);
}

// Parses base-10 text such as "189" from a MAJOR entry. *ok stays false for null, empty,
// digit-less or out-of-range text. Characters after the digits are accepted, so "12abc" gives 12.
unsigned decimalValue(const char *text, bool *ok)
{
    *ok = false;
    if (!text || !*text)
        return 0;
    char *end = nullptr;
    // Cleared so that an ERANGE from strtoul is not confused with a stale value.
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    // end == text catches text with no digits. The bound keeps the cast to unsigned from cutting
    // the value where long has 64 bits.
    if (errno != 0 || end == text || value > 0xffffffffUL)
        return 0;
    *ok = true;
    return static_cast<unsigned>(value);
}

}

void Sysfs_createLists(void)
{
    createdNodes = SyncList_create();
    claimedHubs = SyncList_create();
}

void Sysfs_destroyLists(void)
{
    // Each list is emptied through its callback, destroyed and set to null, so a second call does
    // nothing and later appends in Uevent_hubNode are skipped.
    if (claimedHubs) {
        SyncList_clear(claimedHubs, ClaimedHub_releaseCb, nullptr);
        SyncList_destroy(claimedHubs);
        claimedHubs = nullptr;
    }
    if (createdNodes) {
        SyncList_clear(createdNodes, removeNodeCb, nullptr);
        SyncList_destroy(createdNodes);
        createdNodes = nullptr;
    }
}

SyncList *Sysfs_createdNodes(void)
{
    return createdNodes;
}

SyncList *Sysfs_claimedHubs(void)
{
    return claimedHubs;
}

// Chooses where device nodes go: a non-empty nodeDir startup option, else the running executable's
// directory, else $HOME, else ".". The caller frees the returned string.
char *Sysfs_nodeDirectory(void)
{
    StartupOptions *options = Startup_options();
    if (options && options->nodeDir && *options->nodeDir)
        return dupOrAbort(options->nodeDir);
    char exe[1024] = {};
    // One byte is held back for the terminator. A length that fills all the space may be
    // truncated, so that case falls through to HOME.
    int length = Util_exePath(exe, sizeof exe - 1);
    if (length > 0 && length < static_cast<int>(sizeof exe - 1)) {
        exe[length] = 0;
        char *slash = strrchr(exe, '/');
        if (slash) {
            // For an executable at the root, such as "/server", cutting at the slash would leave
            // an empty string, so the slash is kept and gives "/". For "/opt/app/server" the
            // result is "/opt/app".
            if (slash == exe)
                slash[1] = 0;
            else
                *slash = 0;
            return dupOrAbort(exe);
        }
    }
    const char *home = getenv("HOME");
    return dupOrAbort(home ? home : ".");
}

// Takes ownership of nodePath and flattens it into one file name under the node directory:
// "/dev/bus/usb/001/004" becomes "_dev_bus_usb_001_004". Returns a heap copy of the full path.
// *created is true only when this call made the node, so an existing file is reused and never
// recorded for removal.
char *Sysfs_createDeviceNode(char *nodePath, unsigned major, unsigned minor, bool *created)
{
    *created = false;
    if (!nodePath)
        return nullptr;
    Util_replaceChar(nodePath, '/', '_');
    char *dir = Sysfs_nodeDirectory();
    char path[1024];
    int length = snprintf(path, sizeof path, "%s/%s", dir, nodePath);
    free(dir);
    // Freed before the length check, so the caller must not touch nodePath again, even when this
    // call fails.
    free(nodePath);
    // snprintf returns the untruncated length, so a result of 1024 or more means the path was cut,
    // and it is not used.
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        Log_print(3, "Error %d creating device node at %s, %s", ENAMETOOLONG, path, strerror(ENAMETOOLONG));
        return nullptr;
    }
    // Any existing file at that name is returned as it is, without checking its device number.
    if (Util_fileExists(path))
        return dupOrAbort(path);
    // Whoever can open a usbfs node drives the device behind it: only the server (root)
    // may. The mask can only take bits away from 0600.
    if (mknod(path, S_IFCHR | 0600, makedev(major, minor)) != 0) {
        // Saved across Log_print and restored, so that the caller can report the mknod error in
        // its own warning.
        int error = errno;
        Log_print(3, "Error %d creating device node at %s, %s", error, path, strerror(error));
        errno = error;
        return nullptr;
    }
    *created = true;
    return dupOrAbort(path);
}

// Given a hub's uevent text, returns the path of its usbfs node. That is the DEVICE or DEVNAME
// path when the file exists, else a node made from MAJOR and MINOR. A node made here goes into
// createdNodes so that teardown removes it.
char *Uevent_hubNode(const char *text)
{
    char *path = Uevent_devicePath(text);
    if (!path) {
        Log_print(3, "Error, parent hub does not contain a uevent DEVICE or DEVPATH entry");
        return nullptr;
    }
    if (Util_fileExists(path))
        return path;
    char *majorText = Uevent_get(text, "MAJOR");
    char *minorText = Uevent_get(text, "MINOR");
    bool majorOk = false;
    bool minorOk = false;
    unsigned major = decimalValue(majorText, &majorOk);
    unsigned minor = decimalValue(minorText, &minorOk);
    free(majorText);
    free(minorText);
    if (!majorOk || !minorOk) {
        // Without a device number no node can be made.
        Log_print(4, "Warning, some features may not be available, error %d making parent hub node at %s, %s", EINVAL,
                  path, strerror(EINVAL));
        free(path);
        return nullptr;
    }
    // Kept because Sysfs_createDeviceNode frees path, yet the warning below still has to name it.
    std::string tried = path;
    bool created = false;
    char *node = Sysfs_createDeviceNode(path, major, minor, &created);
    if (!node) {
        int error = errno;
        Log_print(4, "Warning, some features may not be available, error %d making parent hub node at %s, %s", error,
                  tried.c_str(), strerror(error));
        return nullptr;
    }
    // Only a newly made node is recorded. The list gets its own copy, because the caller owns
    // node.
    if (created && createdNodes)
        SyncList_append(createdNodes, dupOrAbort(node));
    return node;
}

// Returns the first directory under /sys/bus/usb/devices, in readdir order, that holds an entry
// named like the last component of sysfsPath. For ".../1-1.2" it tests
// "/sys/bus/usb/devices/<entry>/1-1.2". The returned path is not passed through Platform_path.
char *Sysfs_findParentDir(const char *sysfsPath)
{
    const char *own = sysfsPath ? strrchr(sysfsPath, '/') : nullptr;
    // A path with no slash has no last component to search for.
    if (!own)
        return nullptr;
    DIR *dir = opendir(Platform_path("/sys/bus/usb/devices").c_str());
    if (!dir) {
        int error = errno;
        Log_print(3, "Failed to open /sys/bus/usb/devices, %d (%s)", error, strerror(error));
        return nullptr;
    }
    char *result = nullptr;
    while (struct dirent *entry = readdir(dir)) {
        // Skips ".", ".." and interface entries (names with a colon), which never hold child
        // devices.
        if (!Sysfs_isUsbDeviceName(entry->d_name))
            continue;
        std::string candidate = std::string("/sys/bus/usb/devices/") + entry->d_name + own;
        if (Util_fileExists(Platform_path(candidate.c_str()).c_str())) {
            result = dupOrAbort((std::string("/sys/bus/usb/devices/") + entry->d_name).c_str());
            break;
        }
    }
    closedir(dir);
    return result;
}

char *Sysfs_parentHubNode(const char *sysfsPath)
{
    if (!sysfsPath)
        return nullptr;
    char path[256];
    // A path not starting with "/sys" is taken as relative to it: "bus/usb/devices/1-1" becomes
    // "/sys/bus/usb/devices/1-1".
    int length = snprintf(path, sizeof path, strncmp(sysfsPath, "/sys", 4) == 0 ? "%s" : "/sys/%s", sysfsPath);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        Log_print(3, "Failed to determine path to parent hub for device %s", sysfsPath);
        return nullptr;
    }
    char *parent = Sysfs_findParentDir(path);
    if (!parent) {
        Log_print(3, "Failed to determine path to parent hub for device %s", path);
        return nullptr;
    }
    char *text = Sysfs_readFile(parent, "uevent", false);
    if (!text) {
        Log_print(3, "Error loading uevent from parent hub calculated to be at %s from device path %s", parent, path);
        free(parent);
        return nullptr;
    }
    free(parent);
    char *type = Uevent_get(text, "TYPE");
    char *node = nullptr;
    // Only the first character of TYPE is compared with '9', the hub class that leads the entry.
    if (!type || type[0] != '9')
        Log_print(3, "Error, parent of %s is not a hub", path);
    else
        node = Uevent_hubNode(text);
    free(type);
    free(text);
    return node;
}
