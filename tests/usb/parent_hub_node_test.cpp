// The parent hub's device node, found in a temporary sysfs tree.
#include "runtime/platform.h"
#include "usb/parent_hub_node.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct ParentHubNodeTest : ::testing::Test {
    // mkdtemp rewrites the trailing XXXXXX of this buffer in place, so it has to be a writable
    // array rather than a pointer to a literal.
    char dir[64] = "/tmp/twusbd-hubnode-XXXXXX";
    std::string devices;

    void SetUp() override
    {
        ASSERT_TRUE(mkdtemp(dir));
        devices = std::string(dir) + "/sys/bus/usb/devices";
        // The entries exist only under dir, so the /sys paths in the cases reach them through the
        // root set here. Nodes still come back as /dev or /proc paths without the root in front.
        Platform_setRoot(dir);
        // Entries appear in directory order; each child also lives inside its parent.
        entry("usb1", "DEVTYPE=usb_device\nDEVNAME=bus/usb/001/001\nTYPE=9/0/3\n");
        entry("usb1/1-1", "");
        entry("1-1", "DEVNAME=bus/usb/001/002\nTYPE=0/0/0\n");
        entry("usb1/1-4", "");
        entry("1-4", "DEVTYPE=usb_device\nDEVNAME=bus/usb/001/003\nTYPE=9/0/1\nDEVICE=/proc/bus/usb/001/003\n");
        entry("1-4/1-4.1", "");
        entry("1-4.1", "TYPE=0/0/0\n");
        entry("1-1:1.0", "");
        entry("1-1:1.0/1-1.7", "");
        entry("1-1/1-1.7", "");
        entry("1-1.7", "TYPE=0/0/0\n");
        entry("usb2", "TYPE=9/0/3\n");
        entry("usb2/2-1", "");
        entry("2-1", "TYPE=0/0/0\n");
    }
    // The root is cleared before the tree is removed.
    void TearDown() override
    {
        Platform_setRoot(nullptr);
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // mkdir -p makes any missing parents. A uevent file is written only for non-empty text, so
    // entries such as usb1/1-1 are bare directories.
    void entry(const std::string &name, const std::string &uevent)
    {
        std::string cmd = "mkdir -p " + devices + "/" + name;
        ASSERT_EQ(system(cmd.c_str()), 0);
        if (!uevent.empty())
            std::ofstream(devices + "/" + name + "/uevent") << uevent;
    }
};

TEST_F(ParentHubNodeTest, NodeOfTheHubThatHoldsTheDevice)
{
    struct Case {
        const char *path;
        const char *node;
    } cases[] = {
        {"/sys/bus/usb/devices/1-1", "/dev/bus/usb/001/001"},
        {"bus/usb/devices/1-4.1", "/proc/bus/usb/001/003"}, // relative to /sys; DEVICE before DEVNAME
        {"/sys/bus/usb/devices/1-1.7", nullptr},           // parent 1-1 is no hub (the interface entry is skipped)
        {"/sys/bus/usb/devices/2-1", nullptr},             // hub without a node name
        {"/sys/bus/usb/devices/3-1", nullptr},             // no parent
    };
    for (const Case &c : cases) {
        // The buffer starts with text of its own, so a found node is seen to have been written
        // over it.
        char node[255] = "untouched";
        bool found = ParentHubNode_find(c.path, node, sizeof node);
        EXPECT_EQ(found, c.node != nullptr) << c.path;
        if (c.node) {
            EXPECT_STREQ(node, c.node) << c.path;
        }
    }
    char parent[255];
    ASSERT_TRUE(ParentHubNode_parentDir("/sys/bus/usb/devices/1-4.1", parent, sizeof parent));
    EXPECT_STREQ(parent, "/sys/bus/usb/devices/1-4");
    char tiny[8];
    // The node /dev/bus/usb/001/001 needs 21 bytes with its NUL, more than the 8 given, so the
    // lookup reports failure.
    EXPECT_FALSE(ParentHubNode_find("/sys/bus/usb/devices/1-1", tiny, sizeof tiny));
}

}
