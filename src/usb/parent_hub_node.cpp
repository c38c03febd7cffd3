/*
 * Finds a USB device's parent hub by scanning /sys/bus/usb/devices for the entry that holds a
 * subdirectory named after the device's last path component, then reads the hub's node from that
 * entry's uevent. ParentHubNode_find puts /sys in front of a relative path, asks
 * ParentHubNode_parentDir for the directory, and requires the uevent's TYPE to begin with "9". It
 * then takes DEVICE, or else DEVNAME, and puts /dev/ in front of a relative name. Every file
 * access goes through Platform_path.
 */
#include "usb/parent_hub_node.h"

#include "runtime/platform.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

const char *const USB_DEVICES = "/sys/bus/usb/devices";

// Root hub entries ("usb1") and device entries ("1-1.2") pass. Interface entries ("1-1:1.0") and
// dot entries do not.
bool isDeviceEntry(const char *name)
{
    if (!name[0] || name[0] == '.')
        return false;
    if (strncmp(name, "usb", 3) == 0)
        return true;
    return !strchr(name, ':') && name[0] >= '0' && name[0] <= '9';
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(Platform_path(path.c_str()).c_str(), &st) == 0;
}

// The value of one KEY=value line of a uevent text; empty when missing.
std::string ueventValue(const std::string &text, const std::string &key)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // Matching on the key plus "=" keeps a longer key from matching: "TYPE" does not match a
        // "TYPES=..." line.
        if (text.compare(at, key.size() + 1, key + "=") == 0)
            return text.substr(at + key.size() + 1, end - at - key.size() - 1);
        at = end + 1;
    }
    return "";
}

bool copyOut(const std::string &value, char *out, size_t size)
{
    // An empty value, or one that does not fit with its terminator, leaves out untouched and gives
    // false.
    if (value.empty() || value.size() >= size)
        return false;
    memcpy(out, value.c_str(), value.size() + 1);
    return true;
}

}

bool ParentHubNode_parentDir(const char *sysfsPath, char *out, size_t size)
{
    const char *slash = strrchr(sysfsPath, '/');
    if (!slash || !slash[1])
        return false;
    // ownName keeps its slash, so candidate + ownName forms a path such as
    // /sys/bus/usb/devices/1-1/1-1.2.
    std::string ownName = slash;
    DIR *dir = opendir(Platform_path(USB_DEVICES).c_str());
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        if (!isDeviceEntry(entry->d_name))
            continue;
        std::string candidate = std::string(USB_DEVICES) + "/" + entry->d_name;
        if (exists(candidate + ownName)) {
            found = copyOut(candidate, out, size);
            break;
        }
    }
    closedir(dir);
    return found;
}

bool ParentHubNode_find(const char *sysfsPath, char *out, size_t size)
{
    std::string path = strncmp(sysfsPath, "/sys", 4) == 0 ? std::string(sysfsPath) : std::string("/sys/") + sysfsPath;
    char parent[512];
    if (!ParentHubNode_parentDir(path.c_str(), parent, sizeof parent))
        return false;
    std::ifstream in(Platform_path((std::string(parent) + "/uevent").c_str()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty() || ueventValue(text, "TYPE").compare(0, 1, "9") != 0)
        return false;
    std::string node = ueventValue(text, "DEVICE");
    if (node.empty())
        node = ueventValue(text, "DEVNAME");
    if (node.empty())
        return false;
    if (node[0] != '/')
        node = "/dev/" + node;
    return copyOut(node, out, size);
}
