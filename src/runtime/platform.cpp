/*
 * Works out which device or system the program runs on and answers per-platform defaults from one
 * table. Platform_detect reads the first line of /proc/version and the machine name from uname,
 * then probes for marker files and directories. The resulting code picks a row of kPlatforms for
 * the default server name, auto-attach value, display name and ignored devices. Every probed path
 * goes through Platform_path, so Platform_setRoot must run before Platform_detect for a root
 * prefix to apply.
 */
#include "runtime/platform.h"

#include "runtime/log.h"
#include "runtime/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

PlatformInfo platformInfo;
// Prefixed to every probed path; empty means the real root.
std::string platformRoot;

struct PlatformRow {
    int code;
    const char *name;
    const char *serverName;
    const char *autoAttach;
    const char *ignoredDevices;
};

// Looked up by code through rowOf, which falls back to the first row, Unknown, for a code with no
// row. The D-Link and MyCloud rows show the name Unknown but have their own server names.
const PlatformRow kPlatforms[] = {
    {PLATFORM_UNKNOWN, "Unknown", "USB Hub", "1", nullptr},
    {PLATFORM_LINUX_DESKTOP, "Linux Desktop", "Desktop Hub", "1", nullptr},
    {PLATFORM_BEAGLEBONE, "BeagleBone", "Beagle Hub", "0", nullptr},
    {PLATFORM_READYNAS, "ReadyNAS", "ReadyNAS Hub", "1", nullptr},
    {PLATFORM_SYNOLOGY, "Synology", "Synology Hub", "1", "f400/f400"},
    {PLATFORM_QNAP, "QNAP", "QNAP Hub", "1", "1005/b155"},
    {PLATFORM_LENOVO, "Lenovo", "Lenovo Hub", "1", nullptr},
    {PLATFORM_RASPBERRY_PI, "Raspberry Pi", "Raspberry Hub", "0", "424/ec00"},
    {PLATFORM_ASUSTOR, "ASUSTOR", "ASUSTOR Hub", "1", nullptr},
    {PLATFORM_OPENWRT, "OpenWRT", "OpenWRT Hub", "0", nullptr},
    {PLATFORM_DLINK, "Unknown", "D-Link Hub", "1", nullptr},
    {PLATFORM_MYCLOUD, "Unknown", "MyCloud Hub", "1", nullptr},
};

const PlatformRow &rowOf(int code)
{
    for (const PlatformRow &row : kPlatforms)
        if (row.code == code)
            return row;
    return kPlatforms[0];
}

bool fileExists(const char *path)
{
    return Util_fileExists(Platform_path(path).c_str());
}

bool dirExists(const char *path)
{
    return Util_dirExists(Platform_path(path).c_str());
}

// The first test that matches wins, so the order settles overlaps: a system with both /usr/syno
// and /sbin/log_tool counts as Synology. versionLine arrives uppercased by Platform_detect, hence
// the uppercase needles. The desktop test needs "86" in the machine name (x86_64, i686) and a DMI
// identifier file.
int detectCode(const char *versionLine, const char *machine)
{
    if (strstr(versionLine, "OPENWRT"))
        return PLATFORM_OPENWRT;
    if (dirExists("/usr/syno"))
        return PLATFORM_SYNOLOGY;
    if (fileExists("/sys/bus/i2c/devices/0-0050/eeprom"))
        return PLATFORM_BEAGLEBONE;
    if (fileExists("/usr/bin/rn_nml"))
        return PLATFORM_READYNAS;
    if (fileExists("/sbin/log_tool"))
        return PLATFORM_QNAP;
    if (strstr(versionLine, "ASUSTOR"))
        return PLATFORM_ASUSTOR;
    if (dirExists("/usr/local/AppCentral"))
        return PLATFORM_ASUSTOR;
    if (fileExists("/usr/bin/raspi-config"))
        return PLATFORM_RASPBERRY_PI;
    if (dirExists("/usr/local/cp-utils"))
        return PLATFORM_LENOVO;
    if (dirExists("/opt/wd"))
        return PLATFORM_MYCLOUD;
    if (dirExists("/mnt/HD/HD_a2/Nas_Prog"))
        return PLATFORM_DLINK;
    if (strstr(machine, "86") &&
        (fileExists("/sys/class/dmi/id/product_uuid") || fileExists("/sys/class/dmi/id/product_serial")))
        return PLATFORM_LINUX_DESKTOP;
    return PLATFORM_UNKNOWN;
}

} // namespace

std::string Platform_path(const char *path)
{
    // No separator is added: with root "/r" set from "/r/", "/proc/version" becomes
    // "/r/proc/version".
    return platformRoot + path;
}

void Platform_setRoot(const char *root)
{
    // A null root, or "/" once its slash is stripped, leaves the prefix empty.
    platformRoot = root ? root : "";
    while (!platformRoot.empty() && platformRoot.back() == '/')
        platformRoot.pop_back();
}

PlatformInfo *Platform_info(void)
{
    return &platformInfo;
}

void Platform_detect(void)
{
    // Reset first, so a failed read or uname below leaves the Unknown code.
    platformInfo = PlatformInfo{PLATFORM_UNKNOWN, true, nullptr, nullptr, false};
    std::string versionPath = Platform_path("/proc/version");
    FILE *file = fopen(versionPath.c_str(), "r");
    if (!file) {
        int err = errno;
        Log_print(4, "Warning, error %d (%s) opening /proc/version, using defaults", err, strerror(err));
    } else {
        char *line = nullptr;
        size_t capacity = 0;
        struct utsname names;
        if (getline(&line, &capacity, file) < 0) {
            int err = errno;
            Log_print(4, "Warning, error %d (%s) parsing /proc/version, using defaults", err, strerror(err));
        } else if (uname(&names) != 0) {
            int err = errno;
            Log_print(4, "Warning, error %d (%s) calling uname, using defaults", err, strerror(err));
        } else {
            Util_toUpper(line);
            platformInfo.code = detectCode(line, names.machine);
            if (platformInfo.code == PLATFORM_READYNAS)
                platformInfo.forceAvahiServiceFile = true;
        }
        free(line);
        fclose(file);
    }
    // Runs on every path, failures included, so the defaults always come from some row.
    const PlatformRow &row = rowOf(platformInfo.code);
    platformInfo.defaultServerName = row.serverName;
    platformInfo.defaultAutoAttachToKernel = row.autoAttach;
}

const char *Platform_name(void)
{
    return rowOf(platformInfo.code).name;
}

const char *Platform_defaultIgnoredDevices(void)
{
    return rowOf(platformInfo.code).ignoredDevices;
}

bool Platform_needsRoot(void)
{
    struct stat st;
    // The second stat runs only when the first fails, so st holds whichever node exists. Without
    // either node, root is assumed to be needed.
    if (stat(Platform_path("/dev/bus/usb/001/001").c_str(), &st) != 0 &&
        stat(Platform_path("/proc/bus/usb/001/001").c_str(), &st) != 0)
        return true;
    // Root is not needed only when others may both read and write the node.
    return !((st.st_mode & S_IROTH) && (st.st_mode & S_IWOTH));
}

void Platform_chdirToExe(char **argv)
{
    if (!argv || !argv[0])
        return;
    // dirname may change its argument, hence the copy; a bare name yields ".", leaving the
    // directory as it is.
    char *copy = strdup(argv[0]);
    if (!copy)
        return;
    if (chdir(dirname(copy)) != 0) {
        // A failing change of directory is ignored.
    }
    free(copy);
}
