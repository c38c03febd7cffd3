/*
 * Checks platform detection against fake filesystem trees. Each case builds a temporary directory
 * that holds a /proc/version text and some marker files or directories. It points Platform_setRoot
 * at that directory, runs Platform_detect, and reads the result through Platform_info,
 * Platform_name, Platform_defaultIgnoredDevices and Platform_needsRoot. Every test sets the root
 * before detecting and resets it to nullptr at its end, so later tests see the real filesystem
 * again.
 */
#include "runtime/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <vector>

namespace {

// A temporary directory whose paths are given relative to it, as if it were the filesystem root.
// It is removed with rm -rf when the object goes out of scope, and a failed removal is reported as
// a test failure without stopping the test.
struct Tree {
    // mkdtemp overwrites the trailing XXXXXX in place, so the buffer must stay writable and must
    // start out holding this template.
    char dir[64] = "/tmp/twusbd-platform-XXXXXX";
    Tree() { mkdtemp(dir); }
    ~Tree()
    {
        std::string cmd = std::string("rm -rf ") + dir;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // Any missing parent directories are created first; a failing ASSERT here only returns from
    // this helper, so the test carries on.
    void file(const std::string &path, const std::string &text = "", mode_t mode = 0644)
    {
        std::string full = dir + path;
        std::string parent = full.substr(0, full.rfind('/'));
        std::string cmd = "mkdir -p " + parent;
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ofstream(full) << text;
        // chmod runs after the file is written, so the requested mode is exact and is not reduced
        // by the process umask.
        chmod(full.c_str(), mode);
    }
    void directory(const std::string &path)
    {
        std::string cmd = std::string("mkdir -p ") + dir + path;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

// True for machine names containing 86, such as x86_64, i686 or i386.
bool isX86()
{
    struct utsname names;
    uname(&names);
    return std::string(names.machine).find("86") != std::string::npos;
}

// One detection case: the kernel version text, the marker files and directories to create, and
// every value expected back.
struct DetectCase {
    const char *name;
    const char *version;
    std::vector<const char *> files;
    std::vector<const char *> dirs;
    int code;
    const char *serverName;
    const char *autoAttach;
    bool forceAvahi;
    const char *platformName;
};

TEST(PlatformTest, DetectionTable)
{
    // This version text names no platform, so most cases rest on their markers alone.
    const char *plain = "Linux version 6.1.0 (debian-kernel@lists.debian.org)\n";
    // Order matters here. The OpenWrt version text wins over the Synology directory, and a marker
    // path that exists as a file instead of a directory is ignored. The MyCloud and D-Link cases
    // get their own codes while Platform_name still reports Unknown for both.
    std::vector<DetectCase> cases = {
        {"openwrt beats syno", "Linux version 5.4 (builder@OpenWrt)\n", {}, {"/usr/syno"}, 10, "OpenWRT Hub", "0", false,
         "OpenWRT"},
        {"synology", plain, {}, {"/usr/syno"}, 4, "Synology Hub", "1", false, "Synology"},
        {"beaglebone", plain, {"/sys/bus/i2c/devices/0-0050/eeprom"}, {}, 2, "Beagle Hub", "0", false, "BeagleBone"},
        {"readynas", plain, {"/usr/bin/rn_nml"}, {}, 3, "ReadyNAS Hub", "1", true, "ReadyNAS"},
        {"qnap", plain, {"/sbin/log_tool"}, {}, 5, "QNAP Hub", "1", false, "QNAP"},
        {"asustor by version, any case", "Linux version 4.4 asustor build\n", {}, {}, 8, "ASUSTOR Hub", "1", false,
         "ASUSTOR"},
        {"asustor by dir", plain, {}, {"/usr/local/AppCentral"}, 8, "ASUSTOR Hub", "1", false, "ASUSTOR"},
        {"raspberry", plain, {"/usr/bin/raspi-config"}, {}, 7, "Raspberry Hub", "0", false, "Raspberry Pi"},
        {"lenovo", plain, {}, {"/usr/local/cp-utils"}, 6, "Lenovo Hub", "1", false, "Lenovo"},
        {"mycloud", plain, {}, {"/opt/wd"}, 19, "MyCloud Hub", "1", false, "Unknown"},
        {"dlink", plain, {}, {"/mnt/HD/HD_a2/Nas_Prog"}, 11, "D-Link Hub", "1", false, "Unknown"},
        {"syno marker as a file is not a dir", plain, {"/usr/syno"}, {}, 0, "USB Hub", "1", false, "Unknown"},
        {"nothing", plain, {}, {}, 0, "USB Hub", "1", false, "Unknown"},
    };
    // The desktop cases are added only on x86 machines, where either DMI product file marks a
    // desktop.
    if (isX86()) {
        cases.push_back({"desktop uuid", plain, {"/sys/class/dmi/id/product_uuid"}, {}, 1, "Desktop Hub", "1", false,
                         "Linux Desktop"});
        cases.push_back({"desktop serial", plain, {"/sys/class/dmi/id/product_serial"}, {}, 1, "Desktop Hub", "1",
                         false, "Linux Desktop"});
    }
    // A fresh tree per case keeps the markers of earlier cases out of the next detection.
    for (const DetectCase &c : cases) {
        Tree tree;
        tree.file("/proc/version", c.version);
        for (const char *f : c.files)
            tree.file(f);
        for (const char *d : c.dirs)
            tree.directory(d);
        Platform_setRoot(tree.dir);
        Platform_detect();
        PlatformInfo *info = Platform_info();
        EXPECT_EQ(info->code, c.code) << c.name;
        EXPECT_STREQ(info->defaultServerName, c.serverName) << c.name;
        EXPECT_STREQ(info->defaultAutoAttachToKernel, c.autoAttach) << c.name;
        EXPECT_EQ(info->forceAvahiServiceFile, c.forceAvahi) << c.name;
        // Every case in the table expects autoprobe to be managed, whatever the platform.
        EXPECT_TRUE(info->managesAutoprobe) << c.name;
        EXPECT_STREQ(Platform_name(), c.platformName) << c.name;
    }
    Platform_setRoot(nullptr);
}

// The /usr/syno directory alone is not enough: with no /proc/version under the root, detection
// falls back to unknown, the default server name and no ignored devices.
TEST(PlatformTest, MissingVersionFileGivesDefaultsAndIgnoresMarkers)
{
    Tree tree;
    tree.directory("/usr/syno");
    Platform_setRoot(tree.dir);
    Platform_detect();
    EXPECT_EQ(Platform_info()->code, PLATFORM_UNKNOWN);
    EXPECT_STREQ(Platform_info()->defaultServerName, "USB Hub");
    EXPECT_EQ(Platform_defaultIgnoredDevices(), nullptr);
    Platform_setRoot(nullptr);
}

// Raspberry Pi, QNAP and Synology each expect exactly their own default ignored-device text.
TEST(PlatformTest, IgnoredDeviceDefaults)
{
    struct {
        const char *file;
        const char *dir;
        const char *ignored;
    } cases[] = {{"/usr/bin/raspi-config", nullptr, "424/ec00"},
                 {"/sbin/log_tool", nullptr, "1005/b155"},
                 {nullptr, "/usr/syno", "f400/f400"}};
    for (auto &c : cases) {
        Tree tree;
        tree.file("/proc/version", "Linux version 6.1\n");
        if (c.file)
            tree.file(c.file);
        if (c.dir)
            tree.directory(c.dir);
        Platform_setRoot(tree.dir);
        Platform_detect();
        EXPECT_STREQ(Platform_defaultIgnoredDevices(), c.ignored);
    }
    Platform_setRoot(nullptr);
}

// A node needs both the read and write bits for others to spare root. 0664 lacks write for others
// and 0662 lacks read for others, so both need root, as does a tree with no node at all. A node
// under /proc/bus/usb counts like one under /dev/bus/usb.
TEST(PlatformTest, NeedsRootUnlessNodeIsOpenToOthers)
{
    struct {
        const char *node;
        mode_t mode;
        bool needsRoot;
    } cases[] = {{"/dev/bus/usb/001/001", 0666, false},
                 {"/dev/bus/usb/001/001", 0664, true},
                 {"/dev/bus/usb/001/001", 0662, true},
                 {"/proc/bus/usb/001/001", 0666, false},
                 {nullptr, 0, true}};
    for (auto &c : cases) {
        Tree tree;
        if (c.node)
            tree.file(c.node, "", c.mode);
        Platform_setRoot(tree.dir);
        EXPECT_EQ(Platform_needsRoot(), c.needsRoot) << (c.node ? c.node : "none") << " " << std::oct << c.mode;
    }
    Platform_setRoot(nullptr);
}

} // namespace
