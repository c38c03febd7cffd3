// The device address rule, the device-name test, uevent lookups, attribute reads and the
// kernel's own form of a device's sysfs path.
#include "usb/sysfs.h"

#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A failed allocation ends the process, so callers never see null from here.
char *dupOrAbort(const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        abort();
    return copy;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}

// Builds the address from the digits of the last path component alone, skipping every other
// character: "1-1.2" gives 112 and "usb3" gives 3. Null gives 0.
uint32_t Sysfs_deviceAddress(const char *path)
{
    if (!path)
        return 0;
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    uint64_t value = 0;
    for (const char *p = name; *p; p++) {
        if (!isDigit(*p))
            continue;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Capping at every step keeps value * 10 far from overflowing 64 bits.
        if (value > 2147483647u)
            value = 2147483647u; // stays capped: further digits only make it larger
    }
    return static_cast<uint32_t>(value);
}

// Accepts root hubs ("usb1") and device names such as "1-1.2". It rejects interfaces such as
// "1-1.2:1.0" and entries starting with a dot. When the name contains a slash, only the part after
// the last slash is tested.
bool Sysfs_isUsbDeviceName(const char *name)
{
    if (!name || !*name || name[0] == '.')
        return false;
    if (strncmp(name, "usb", 3) == 0)
        return true;
    const char *slash = strrchr(name, '/');
    if (slash)
        return !strchr(slash, ':') && isDigit(slash[1]);
    return !strchr(name, ':') && isDigit(name[0]);
}

// Returns a zero-filled 128-byte heap copy of a KEY=value line's value, cut at the line end or at
// 127 characters. Returns null when the key is missing or too long for the 64-byte pattern.
// Matching "\nKEY=" keeps a search for TYPE from stopping at DEVTYPE.
char *Uevent_get(const char *text, const char *key)
{
    if (!text || !key)
        return nullptr;
    char needle[64];
    int length = snprintf(needle, sizeof needle, "\n%s=", key);
    if (length < 0 || static_cast<size_t>(length) >= sizeof needle)
        return nullptr;
    const char *value = nullptr;
    const char *found = strstr(text, needle);
    if (found) {
        value = found + length;
    } else {
        size_t keyLength = strlen(key);
        // The first line has no newline before it.
        if (strncmp(text, key, keyLength) == 0 && text[keyLength] == '=')
            value = text + keyLength + 1;
    }
    if (!value)
        return nullptr;
    char *result = static_cast<char *>(calloc(1, 128));
    if (!result)
        abort();
    size_t n = 0;
    while (n < 127 && value[n] && value[n] != '\n')
        n++;
    memcpy(result, value, n);
    return result;
}

char *Sysfs_readFile(const char *dir, const char *file, bool logErrors)
{
    if (!dir || !file)
        return nullptr;
    char path[256];
    int length = snprintf(path, sizeof path, strncmp(dir, "/sys", 4) == 0 ? "/%s/%s" : "/sys/%s/%s", dir, file);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        if (logErrors)
            Log_print(3, "Error %d opening device file '%s', %s", ENAMETOOLONG, dir, strerror(ENAMETOOLONG));
        return nullptr;
    }
    bool report = logErrors && Platform_info()->code != PLATFORM_QNAP;
    int fd = open(Platform_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (report)
            Log_print(3, "Error %d opening device file '%s', %s", error, path, strerror(error));
        return nullptr;
    }
    char *buffer = static_cast<char *>(calloc(1, 1024));
    if (!buffer)
        abort();
    ssize_t total = 0;
    // Cleared so that an empty file reports 0 instead of a stale error.
    errno = 0;
    // Sysfs may return the text in pieces. EINTR repeats the read, while end of file or another
    // error stops it with what was read so far.
    while (total < 1023) {
        ssize_t got = read(fd, buffer + total, static_cast<size_t>(1023 - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += got;
    }
    int error = errno;
    close(fd);
    if (total <= 0) {
        if (report)
            Log_print(3, "Error %d loading device file '%s', %s", error, path, strerror(error));
        free(buffer);
        return nullptr;
    }
    return buffer;
}

// Prefers DEVICE over DEVNAME. An absolute value is mapped through Platform_path. A relative one
// is used as it is if it exists, else it is tried under /proc/, then under /dev/. If none exists,
// the relative value comes back unchanged, and callers test it themselves.
char *Uevent_devicePath(const char *text)
{
    char *value = Uevent_get(text, "DEVICE");
    if (!value)
        value = Uevent_get(text, "DEVNAME");
    if (!value) {
        Log_print(4, "Finding device path, neither DEVICE nor DEVNAME are available");
        return nullptr;
    }
    if (value[0] == '/') {
        std::string resolved = Platform_path(value);
        free(value);
        return dupOrAbort(resolved.c_str());
    }
    if (Util_fileExists(value))
        return value;
    for (const char *base : {"/proc/", "/dev/"}) {
        std::string candidate = Platform_path((std::string(base) + value).c_str());
        if (Util_fileExists(candidate.c_str())) {
            free(value);
            return dupOrAbort(candidate.c_str());
        }
    }
    return value;
}

// Resolves links in a path under /sys/ and returns it relative to the resolved /sys, so it starts
// with "/devices/". Paths outside /sys, paths that cannot be resolved and targets leading out of
// /sys come back as an unchanged copy.
char *Sysfs_kernelPath(const char *sysfsPath)
{
    if (!sysfsPath)
        return nullptr;
    if (strncmp(sysfsPath, "/sys/", 5) != 0)
        return dupOrAbort(sysfsPath);
    // The entries of /sys/bus/usb/devices are links into /sys/devices; the kernel names a
    // device by where the link leads, and so must everything that matches on the path.
    char sys[PATH_MAX];
    char target[PATH_MAX];
    if (!realpath(Platform_path("/sys").c_str(), sys) || !realpath(Platform_path(sysfsPath).c_str(), target))
        return dupOrAbort(sysfsPath);
    size_t sysLength = strlen(sys);
    // The slash test keeps a sibling such as "/sysfoo" from passing as a path inside "/sys".
    if (strncmp(target, sys, sysLength) != 0 || target[sysLength] != '/')
        return dupOrAbort(sysfsPath);
    return dupOrAbort(target + sysLength);
}
