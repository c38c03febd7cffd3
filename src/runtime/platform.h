// Platform detection and the per-platform defaults, and the one place where the
// paths of the platform (/proc, /sys, /dev, marker files) are resolved.
#pragma once

#include <string>

enum PlatformCode {
    PLATFORM_UNKNOWN = 0,
    PLATFORM_LINUX_DESKTOP = 1,
    PLATFORM_BEAGLEBONE = 2,
    PLATFORM_READYNAS = 3,
    PLATFORM_SYNOLOGY = 4,
    PLATFORM_QNAP = 5,
    PLATFORM_LENOVO = 6,
    PLATFORM_RASPBERRY_PI = 7,
    PLATFORM_ASUSTOR = 8,
    PLATFORM_OPENWRT = 10,
    PLATFORM_DLINK = 11,
    PLATFORM_MYCLOUD = 19,
};

struct PlatformInfo {
    int code;
    bool managesAutoprobe;
    const char *defaultServerName;
    const char *defaultAutoAttachToKernel;
    bool forceAvahiServiceFile;
};

void Platform_detect(void);
const char *Platform_name(void);
bool Platform_needsRoot(void);
void Platform_chdirToExe(char **argv);
PlatformInfo *Platform_info(void);
// The default of IgnoredDevices for the detected platform, or NULL when it has none.
const char *Platform_defaultIgnoredDevices(void);

// Resolves an absolute platform path ("/proc/version") against the platform root.
// The root is "/" in the daemon; only tests move it, to a temporary tree.
std::string Platform_path(const char *path);
void Platform_setRoot(const char *root);
