// A mount namespace of the test process's own, where /run, /sys/bus and the Avahi service
// folder are empty tmpfs mounts: the daemons a test starts (its children) switch a driver
// autoprobe attribute of the test's and keep their record and service file where the test
// sees them, and the machine's own stay untouched.
#pragma once

#include "system/daemon_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

inline constexpr char kAutoprobeAttribute[] = "/sys/bus/usb/drivers_autoprobe";
inline constexpr char kAutoprobeRecord[] = "/run/twusbd-autoprobe";
inline constexpr char kServiceFile[] = "/etc/avahi/services/twusbd.service";

struct PrivateRunTree : ::testing::Test {
    static inline bool entered = false;
    static constexpr const char *kMounts[] = {"/run", "/sys/bus", "/etc/avahi/services"};

    static void SetUpTestSuite()
    {
        ASSERT_EQ(geteuid(), 0u) << "mounts need root";
        if (!entered) {
            ASSERT_EQ(unshare(CLONE_NEWNS), 0);
            // Nothing mounted here reaches the machine's namespace.
            ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            entered = true;
        }
    }

    void SetUp() override
    {
        for (const char *target : kMounts) {
            ASSERT_EQ(mkdir(target, 0755) == 0 || errno == EEXIST, true) << target;
            ASSERT_EQ(mount("tmpfs", target, "tmpfs", 0, "mode=0755"), 0) << target;
        }
        ASSERT_EQ(mkdir("/sys/bus/usb", 0755), 0);
        std::ofstream(kAutoprobeAttribute) << "1\n";
    }

    void TearDown() override
    {
        for (const char *target : kMounts)
            umount2(target, MNT_DETACH);
    }

    static bool exists(const char *path)
    {
        struct stat st;
        return stat(path, &st) == 0;
    }
    // The attribute's first byte, as the kernel's reads.
    static char autoprobe()
    {
        std::string text = DaemonProcess_readFile(kAutoprobeAttribute);
        return text.empty() ? '\0' : text[0];
    }
};
