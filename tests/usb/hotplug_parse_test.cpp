// The hotplug parser: kernel and udev messages, and which senders are heard.
#include "usb/hotplug.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>

// A literal with its embedded NULs, without its terminating one.
template <size_t N> std::string raw(const char (&text)[N])
{
    // N counts the literal's own terminating NUL, so raw("a\0b") gives the three bytes a, NUL, b;
    // building the string from the pointer alone would stop at the first embedded NUL.
    return std::string(text, N - 1);
}

// With the final argument false the message is read in the kernel's "action@path" form. In these
// cases only add and remove of a device name give an event. An interface (1-1:1.0), a root hub
// (usb1), any other action and a message in the udev form give none, and the path ends at a
// newline as well as at a NUL.
TEST(HotplugParse, KernelMessages)
{
    // event says whether a HotplugEvent is expected at all; isAdd and devPath are checked only
    // when one is.
    struct Case {
        std::string message;
        bool event;
        bool isAdd;
        const char *devPath;
    } cases[] = {
        {raw("add@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0ACTION=add\0"), true, true,
         "/devices/pci0000:00/0000:00:14.0/usb1/1-1"},
        {raw("remove@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0ACTION=remove"), true, false,
         "/devices/pci0000:00/0000:00:14.0/usb1/1-1"},
        {raw("add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0\0"), false, false, nullptr},
        {raw("add@/devices/pci0000:00/0000:00:14.0/usb1\0"), false, false, nullptr},
        {raw("change@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0"), false, false, nullptr},
        {raw("bind@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0"), false, false, nullptr},
        {raw("unbind@/devices/pci0000:00/0000:00:14.0/usb1/1-1\0"), false, false, nullptr},
        {raw("add@/devices/pci0/usb1/1-2\nrest\0"), true, true, "/devices/pci0/usb1/1-2"},
        {raw("libudev\0"), false, false, nullptr},
    };
    for (const Case &c : cases) {
        HotplugEvent *event =
            Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(c.message.data()), c.message.size(), false);
        // ASSERT ends the test at the first case whose outcome differs, so a missing event is
        // never dereferenced below.
        ASSERT_EQ(event != nullptr, c.event) << c.message;
        if (event) {
            EXPECT_EQ(event->isAdd, c.isAdd ? 1 : 0);
            EXPECT_STREQ(event->devPath, c.devPath);
            // Every event returned is given back through HotplugEvent_free.
            HotplugEvent_free(event);
        }
    }
    // A path whose NUL is not within the received bytes is refused.
    std::string unterminated = "add@/devices/pci0/usb1/" + std::string(600, '1');
    // The size passed excludes the terminator that std::string keeps after its data, so no NUL
    // lies within the counted bytes and the path has no end inside them.
    EXPECT_EQ(Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(unterminated.data()), unterminated.size(), false),
              nullptr);
}

namespace {

// Builds a message in the udev form. A zero-filled header of offset bytes holds "libudev" with its
// NUL, the magic in network byte order at bytes 8 to 11 and the offset itself at 16 to 19. After
// it come the two given properties and SUBSYSTEM=usb, each ending in a NUL.
std::string udevMessage(const std::string &first, const std::string &second, uint32_t offset = 40,
                        uint32_t magic = 0xfeedcafe)
{
    // The header's length equals the offset, so with the default 40 the first property starts at
    // byte 40, where the offset field points.
    std::string message(offset, '\0');
    memcpy(&message[0], "libudev", 8);
    uint32_t bigMagic = htonl(magic);
    memcpy(&message[8], &bigMagic, 4);
    // The offset is copied in host byte order, unlike the magic, and only when the header reaches
    // byte 20; a shorter header has no room for it.
    if (message.size() >= 20)
        memcpy(&message[16], &offset, 4);
    message += first;
    message.push_back('\0');
    message += second;
    message.push_back('\0');
    message += "SUBSYSTEM=usb";
    message.push_back('\0');
    return message;
}

}

// With the final argument true only udev messages are heard: ACTION must be the first property and
// the second is read as the path. Swapped properties, a different magic, an offset of 484, a
// second property shorter than "DEVPATH=" and a kernel-form message are all refused.
TEST(HotplugParse, UdevMessages)
{
    struct Case {
        std::string message;
        bool event;
        bool isAdd;
        const char *devPath;
    } cases[] = {
        {udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1"), true, true, "/devices/pci0/usb1/1-1"},
        {udevMessage("ACTION=remove", "DEVPATH=/devices/pci0/usb1/1-1"), true, false, "/devices/pci0/usb1/1-1"},
        {udevMessage("ACTION=change", "DEVPATH=/devices/pci0/usb1/1-1"), false, false, nullptr},
        {udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1/1-1:1.0"), false, false, nullptr},
        // The second property is read as a path from its ninth character whatever its key.
        {udevMessage("ACTION=add", "SEQNUM=1/devices/pci0/usb1/1-4"), true, true, "/devices/pci0/usb1/1-4"},
        {udevMessage("DEVPATH=/devices/pci0/usb1/1-1", "ACTION=add"), false, false, nullptr},
        {udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1", 40, 0xcafefeed), false, false, nullptr},
        {udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1", 484), false, false, nullptr},
        {udevMessage("ACTION=add", "SHORT"), false, false, nullptr},
        {raw("add@/devices/pci0/usb1/1-1\0"), false, false, nullptr},
    };
    for (const Case &c : cases) {
        HotplugEvent *event =
            Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(c.message.data()), c.message.size(), true);
        ASSERT_EQ(event != nullptr, c.event) << c.message.substr(40);
        if (event) {
            EXPECT_EQ(event->isAdd, c.isAdd ? 1 : 0);
            EXPECT_STREQ(event->devPath, c.devPath);
            HotplugEvent_free(event);
        }
    }
    // An offset pointing at an empty first property, and properties cut off by the end of
    // the received bytes, are refused.
    std::string empty = udevMessage("", "DEVPATH=/devices/pci0/usb1/1-1");
    // The first property here is empty, so the byte at the offset is already its terminating NUL.
    EXPECT_EQ(Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(empty.data()), empty.size(), true), nullptr);
    std::string cut = udevMessage("ACTION=add", "DEVPATH=/devices/pci0/usb1/1-1");
    // Sixty bytes hold the 40-byte header, "ACTION=add" with its NUL (up to 51) and only
    // "DEVPATH=/" (up to 60); the rest of the path and its NUL lie past the count.
    EXPECT_EQ(Hotplug_parseMessage(reinterpret_cast<const uint8_t *>(cut.data()), 60, true), nullptr);
}

// Of these calls, a first argument of 0 is accepted whatever the second is. With 1234 the sender
// is accepted only when the second and fourth arguments are true and the third is 0.
TEST(HotplugParse, SendersOtherThanTheKernelOrRootAreRefused)
{
    EXPECT_TRUE(Hotplug_senderAccepted(0, false, 0, false));
    EXPECT_TRUE(Hotplug_senderAccepted(0, true, 0, false));
    EXPECT_FALSE(Hotplug_senderAccepted(1234, true, 0, false));
    EXPECT_FALSE(Hotplug_senderAccepted(1234, true, 1000, false));
    EXPECT_TRUE(Hotplug_senderAccepted(1234, true, 0, true));
    EXPECT_FALSE(Hotplug_senderAccepted(1234, true, 1000, true));
    EXPECT_FALSE(Hotplug_senderAccepted(1234, false, 0, true));
}
