// Requests on the parent-hub port of a device, and the device manager's hub jobs.
#include "usb/usb_test_support.h"

#include "devices/device_manager.h"
#include "devices/device_ops.h"
#include "usb/usb_device.h"
#include "runtime/server_settings.h"
#include "usb/usbfs.h"
#include "runtime/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Port number handed to UsbDevice_new; every port request the tests expect on the hub carries it
// as wIndex 3.
const uint8_t PORT = 3;

// Each device this fixture adds gets its own fake kernel descriptor, and usually a second one
// standing for its parent hub's node.
struct HubTest : BackendTest {
    // A device on port 3 of a hub; hubFd -1 gives a device without a hub node. Returns the
    // hub's descriptor (or -1).
    int addHubbedDevice(uint32_t address, uint8_t speed, bool withHub = true)
    {
        // The block is shared by every call and only its first two bytes are set: 18 and 1 are the
        // length and type of a standard USB device descriptor.
        static uint8_t block[USB_DESCRIPTOR_BLOCK_SIZE];
        block[0] = 18;
        block[1] = 1;
        UsbDevice *device =
            UsbDevice_new(address, "/sys/bus/usb/devices/1-4.3", "Maker", "Gadget", speed, block, USB_DESCRIPTOR_BLOCK_SIZE, "", PORT);
        UsbfsAttachInfo info = {};
        // The device node and the hub node are separate fake descriptors, so the calls recorded on
        // each can be checked apart.
        info.fd = FakeKernel_createDevice();
        info.hubFd = withHub ? FakeKernel_createDevice() : -1;
        Usbfs_attach(device, &info);
        DeviceManager_addDevice(device);
        // Callers pass this to FakeKernel_calls or FakeKernel_setControlReply to see or shape what
        // reaches the hub.
        return info.hubFd;
    }
    // The fake records a control request as type and request, then value, index and length,
    // followed by the timeout. The type is written in hex ("a3") and the value in decimal (0x2900
    // appears as 10496).
    std::string request(const char *text) { return std::string("control ") + text + " timeout 2000"; }
};

// The fake replies with four bytes, 03 05 01 00. Only the first two are kept, read little-endian
// as 0x0503; the last two are dropped. The byte count 4 goes to result.
TEST_F(HubTest, PortStatusAsksThePortAndKeepsOnlyTheStatusWord)
{
    int hub = addHubbedDevice(143, 2);
    FakeKernel_setControlReply(hub, {0x03, 0x05, 0x01, 0x00});
    int result = 77;
    EXPECT_EQ(Usbfs_getPortStatus(143, &result), 0x0503);
    EXPECT_EQ(result, 4);
    EXPECT_EQ(FakeKernel_calls(hub), std::vector<std::string>{request("a3 0 0 3 4")});

    // After a failed control call, the status is 0 and result is -1, which sets a hub error apart
    // from an unknown device (result untouched).
    FakeKernel_failNext(hub, "control", EPIPE);
    EXPECT_EQ(Usbfs_getPortStatus(143, &result), 0);
    EXPECT_EQ(result, -1);
}

TEST_F(HubTest, PortStatusWithoutAHubNodeIsMadeUpFromTheSpeed)
{
    // The status expected for each speed value 0 to 3, indexed by speed; speeds 1 and 3 give the
    // same word.
    const uint16_t expected[] = {0x0303, 0x0103, 0x0503, 0x0103};
    for (uint8_t speed = 0; speed < 4; speed++) {
        addHubbedDevice(10 + speed, speed, false);
        int result = 77;
        EXPECT_EQ(Usbfs_getPortStatus(10 + speed, &result), expected[speed]) << (int)speed;
        // No request is sent, so result keeps its 77. Power and port requests still answer 0 as if
        // done.
        EXPECT_EQ(result, 77);
        EXPECT_EQ(Usbfs_setPortPower(10 + speed, true), 0);
        EXPECT_EQ(Usbfs_hubPortRequest(10 + speed, 0x23, 3, 4, 0, 0, nullptr, nullptr), 0);
    }
}

TEST_F(HubTest, UnknownAddressSendsNothing)
{
    int result = 77;
    // An unknown address returns status 0 and leaves result alone, while the two requests that
    // change something answer -19 (-ENODEV).
    EXPECT_EQ(Usbfs_getPortStatus(99, &result), 0);
    EXPECT_EQ(result, 77);
    EXPECT_EQ(Usbfs_setPortPower(99, false), -19);
    EXPECT_EQ(Usbfs_hubPortRequest(99, 0x23, 3, 4, 0, 0, nullptr, nullptr), -19);
}

TEST_F(HubTest, PortPowerSetsOrClearsThePowerFeatureOfThePort)
{
    int hub = addHubbedDevice(143, 2);
    // false sends CLEAR_FEATURE (request 1) and true sends SET_FEATURE (request 3), both for
    // feature 8 on port 3 with no data.
    EXPECT_EQ(Usbfs_setPortPower(143, false), 0);
    EXPECT_EQ(Usbfs_setPortPower(143, true), 0);
    FakeKernel_failNext(hub, "control", ETIMEDOUT);
    // The failed call is still recorded on the hub, and the result is -1 rather than the errno.
    EXPECT_EQ(Usbfs_setPortPower(143, true), -1);
    EXPECT_EQ(FakeKernel_calls(hub),
              (std::vector<std::string>{request("23 1 8 3 0"), request("23 3 8 3 0"), request("23 3 8 3 0")}));
}

// The hub serves every device behind it: of what a device's user sends it, only what
// concerns the device alone is sent, port requests to the device's own port.
TEST(HubAllowList, OnlyRequestsForTheDevicesOwnPortAddressOrTheHubsReadsPass)
{
    // busAddress is the device's address on the bus, which CLEAR_TT_BUFFER's wValue must name.
    const uint8_t port = 3, busAddress = 9;
    // The address is packed from bit 4 upward, with the same other bits in both values. With
    // busAddress 9, ownTt is 144 + 4096 + 1 = 4241 (0x1091), and otherTt differs only in naming
    // address 10.
    const uint16_t ownTt = (busAddress << 4) | (2 << 11) | 1, otherTt = (10 << 4) | (2 << 11) | 1;
    struct Case {
        const char *what;
        uint8_t type, request;
        uint16_t value, index;
        // The wIndex expected after Usbfs_allowHubRequest rewrites it, for example 0x0204 →
        // 0x0203. The low byte becomes the device's port and, for PORT_INDICATOR, the selector in
        // the high byte stays.
        int sentIndex; // -1: refused
    } cases[] = {
        {"hub GET_STATUS, as sent", 0xA0, 0, 0, 0x0005, 0x0005},
        {"hub GET_DESCRIPTOR", 0xA0, 6, 0x2900, 0, 0},
        {"port GET_STATUS naming another port", 0xA3, 0, 0, 0x0005, 3},
        {"CLEAR_FEATURE(C_PORT_ENABLE) of another port", 0x23, 1, 17, 0x0004, 3},
        {"SET_FEATURE(PORT_RESET) with the port left 0", 0x23, 3, 4, 0x0000, 3},
        {"SET_FEATURE(PORT_INDICATOR): the selector byte is kept", 0x23, 3, 22, 0x0204, 0x0203},
        {"GET_PORT_ERR_COUNT of another port", 0xA3, 13, 0, 0x0007, 3},
        {"CLEAR_TT_BUFFER for the own address, the port's TT", 0x23, 8, ownTt, 3, 3},
        {"CLEAR_TT_BUFFER for the own address, the single TT", 0x23, 8, ownTt, 1, 1},
        {"CLEAR_TT_BUFFER for the own address naming another TT", 0x23, 8, ownTt, 5, 3},
        {"CLEAR_TT_BUFFER for another device's address", 0x23, 8, otherTt, 3, -1},
        {"CLEAR_TT_BUFFER for address 0", 0x23, 8, 0x0001, 1, -1},
        {"SET_FEATURE(PORT_TEST): only a hub reset ends it", 0x23, 3, 21, 0x0103, -1},
        {"RESET_TT", 0x23, 9, 0, 3, -1},
        {"GET_TT_STATE", 0xA3, 10, 0, 3, -1},
        {"STOP_TT", 0x23, 11, 0, 3, -1},
        {"SET_HUB_DEPTH", 0x20, 12, 1, 0, -1},
        {"SET_HUB_DESCRIPTOR", 0x20, 7, 0x2900, 0, -1},
        {"hub CLEAR_FEATURE(C_HUB_LOCAL_POWER)", 0x20, 1, 0, 0, -1},
        {"hub SET_FEATURE", 0x20, 3, 1, 0, -1},
        {"a reserved recipient", 0x24, 1, 1, 2, -1},
        {"the highest reserved recipient", 0x3f, 1, 1, 2, -1},
        {"a class request to an interface", 0x21, 1, 0, 0, -1},
        {"a class request to an endpoint", 0x22, 1, 0, 0, -1},
        {"SET_FEATURE in the IN direction", 0xA3, 3, 4, 3, -1},
        {"GET_STATUS in the OUT direction", 0x23, 0, 0, 3, -1},
        {"hub GET_DESCRIPTOR in the OUT direction", 0x20, 6, 0x2900, 0, -1},
        {"SET_CONFIGURATION(0)", 0x00, 9, 0, 0, -1},
        {"SET_ADDRESS", 0x00, 5, 42, 0, -1},
        {"standard GET_DESCRIPTOR", 0x80, 6, 0x0100, 0, -1},
        {"CLEAR_FEATURE of a port as a standard request", 0x03, 1, 1, 0x0004, -1},
        {"CLEAR_FEATURE of a port as a vendor request", 0x43, 1, 1, 0x0004, -1},
        {"vendor IN to the hub", 0xC0, 0x51, 0, 0, -1},
        {"the reserved type", 0x63, 1, 1, 0x0004, -1},
    };
    // SCOPED_TRACE tags any failure with the case's description.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Field order is bmRequestType, bRequest, wValue, wIndex. The setup is passed by pointer
        // because an allowed request may have its wIndex rewritten in place.
        HubRequestSetup setup = {c.type, c.request, c.value, c.index};
        bool allowed = Usbfs_allowHubRequest(&setup, port, busAddress);
        EXPECT_EQ(allowed, c.sentIndex >= 0);
        // wIndex is compared only for requests that were allowed; a refused one's setup is not
        // checked.
        if (allowed && c.sentIndex >= 0) {
            EXPECT_EQ(setup.wIndex, c.sentIndex);
        }
    }
    // With bus address 0 (not known), CLEAR_TT_BUFFER is refused even though wValue names address
    // 0, so an unknown address never matches.
    HubRequestSetup unknownAddress = {0x23, 8, 0x0001, 1};
    EXPECT_FALSE(Usbfs_allowHubRequest(&unknownAddress, port, 0)) << "a device whose address is unknown";
}

// The same list on the way to a hub: a refused request is answered -EPERM (-1) and sends
// nothing; CLEAR_TT_BUFFER is judged by the device's address in sysfs.
TEST_F(HubTest, RefusedHubRequestsSendNothingAndAllowedOnesReachTheOwnPort)
{
    int hub = addHubbedDevice(143, 2);
    // The device was created with this sysfs path. Writing devnum 9 under the test directory and
    // pointing Platform_setRoot there makes the lookup read bus address 9, not the manager's
    // address 143.
    std::string sysfs = std::string(dir) + "/sys/bus/usb/devices/1-4.3";
    ASSERT_EQ(system(("mkdir -p " + sysfs + " && echo 9 > " + sysfs + "/devnum").c_str()), 0);
    Platform_setRoot(dir);
    struct Case {
        uint8_t type, request;
        uint16_t value, index;
        const char *sent; // nullptr: refused with -EPERM, nothing sent
    } cases[] = {
        {0x23, 3, 4, 0x0004, "23 3 4 3 0"},        // SET_FEATURE(PORT_RESET) of another port
        {0xA0, 0, 0, 0x0000, "a0 0 0 0 0"},        // hub GET_STATUS
        {0x23, 8, 0x1091, 0x0002, "23 8 4241 3 0"}, // CLEAR_TT_BUFFER for address 9
        {0x23, 8, 0x10a1, 0x0002, nullptr},        // CLEAR_TT_BUFFER for address 10
        {0x23, 9, 0, 0x0003, nullptr},             // RESET_TT
        {0x23, 11, 0, 0x0003, nullptr},            // STOP_TT
        {0x20, 12, 1, 0x0000, nullptr},            // SET_HUB_DEPTH
        {0x24, 1, 1, 0x0002, nullptr},             // a reserved recipient
        {0x00, 9, 0, 0x0000, nullptr},             // SET_CONFIGURATION(0)
    };
    std::vector<std::string> want;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.type) << " " << int(c.request));
        // An allowed request with no data answers 0 (the byte count), and a refused one answers
        // -EPERM.
        EXPECT_EQ(Usbfs_hubPortRequest(143, c.type, c.request, c.value, c.index, 0, nullptr, nullptr),
                  c.sent ? 0 : -EPERM);
        // Usbfs_refusesHubRequest takes no wIndex yet agrees with the full request on every case
        // here.
        EXPECT_EQ(Usbfs_refusesHubRequest(143, c.type, c.request, c.value), c.sent == nullptr);
        if (c.sent)
            want.push_back(request(c.sent));
    }
    // Only the allowed requests reach the hub, in the order they were made.
    EXPECT_EQ(FakeKernel_calls(hub), want);
    // For an unknown device there is nothing to refuse: Usbfs_hubPortRequest itself answers -19.
    EXPECT_FALSE(Usbfs_refusesHubRequest(99, 0x20, 12, 1)) << "no device: the request itself answers -19";
    // The root is reset so later tests read the real paths again.
    Platform_setRoot(nullptr);
}

// The refusal does not depend on the hub node: without one a standard request is still not
// answered as if it had been done.
TEST_F(HubTest, AStandardRequestIsRefusedAlsoWithoutAHubNode)
{
    addHubbedDevice(12, 1, false);
    // Without a hub node, the allow list still runs first. SET_CONFIGURATION gets -EPERM, while an
    // allowed port request is answered 0 as if done.
    EXPECT_EQ(Usbfs_hubPortRequest(12, 0x00, 9, 0, 0, 0, nullptr, nullptr), -EPERM);
    EXPECT_EQ(Usbfs_hubPortRequest(12, 0x23, 3, 4, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Usbfs_hubPortRequest(99, 0x00, 9, 0, 0, 0, nullptr, nullptr), -19);
}

TEST_F(HubTest, InRequestsReadIntoTheBufferAndOutRequestsSendTheData)
{
    int hub = addHubbedDevice(143, 2);
    // The reply has nine bytes, more than any read asks for. Each read copies only its own length
    // and returns that count.
    FakeKernel_setControlReply(hub, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    uint8_t in[8] = {};
    // Hub-level GET_STATUS keeps wIndex 0; port GET_STATUS gets the port.
    EXPECT_EQ(Usbfs_hubPortRequest(143, 0xA0, 0, 0, 0, 4, nullptr, in), 4);
    EXPECT_EQ(Usbfs_hubPortRequest(143, 0xA3, 0, 0, 0, 4, nullptr, in), 4);
    EXPECT_EQ(Usbfs_hubPortRequest(143, 0xA0, 6, 0x2900, 0, 8, nullptr, in), 8);
    // After the 8-byte GET_DESCRIPTOR, the buffer holds the first eight reply bytes; the ninth was
    // not copied.
    EXPECT_EQ(std::vector<uint8_t>(in, in + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    const uint8_t out[3] = {0xaa, 0xbb, 0xcc};
    // For an OUT request the `in` buffer is ignored. The three data bytes are what the fake saw
    // sent, and the count 3 is returned.
    EXPECT_EQ(Usbfs_hubPortRequest(143, 0x23, 3, 4, 0, 3, out, in), 3);
    EXPECT_EQ(FakeKernel_controlOut(hub), (std::vector<uint8_t>{0xaa, 0xbb, 0xcc}));
    EXPECT_EQ(FakeKernel_calls(hub), (std::vector<std::string>{request("a0 0 0 0 4"), request("a3 0 0 3 4"),
                                                               request("a0 6 10496 0 8"), request("23 3 4 3 3")}));
}

TEST_F(HubTest, PowerCycleSwitchesOffWaitsAndSwitchesOnEvenWhenRefused)
{
    int hub = addHubbedDevice(143, 2);
    // Both the power-off and power-on requests are failed.
    FakeKernel_failNext(hub, "control", EPIPE);
    FakeKernel_failNext(hub, "control", EPIPE);
    auto start = std::chrono::steady_clock::now();
    // The power cycle answers 1 whether the hub refuses or the address is unknown. Its result does
    // not report the hub's errors.
    EXPECT_EQ(Usbfs_powerCyclePort(143), 1);
    // Off and on are separated by a pause of at least 450 ms, measured on the steady clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(FakeKernel_calls(hub), (std::vector<std::string>{request("23 1 8 3 0"), request("23 3 8 3 0")}));
    EXPECT_EQ(Usbfs_powerCyclePort(99), 1);
}

TEST_F(HubTest, RemovedDeviceNoLongerReachesItsHub)
{
    addHubbedDevice(143, 2);
    // After the device is unmanaged, its hub is unreachable (-19). The fake reports no call on a
    // descriptor after it was closed.
    DeviceManager_unmanageDevice(143);
    EXPECT_EQ(Usbfs_setPortPower(143, true), -19);
    EXPECT_EQ(FakeKernel_useAfterClose(), 0);
}

// A connection that lost the device reaches neither its port nor its hub: a kicked client
// must not switch off the port of a device that somebody else holds now.
TEST_F(HubTest, OnlyTheConnectionTheDeviceIsLentToReachesItsHub)
{
    int hub = addHubbedDevice(143, 2);
    FakeKernel_setControlReply(hub, {0x03, 0x05, 0x01, 0x00});
    // Connection 5 now holds the device.
    Usbfs_setHolder(143, 5);
    int result = 77;
    EXPECT_EQ(Usbfs_setPortPower(143, false, 6), -19);
    EXPECT_EQ(Usbfs_hubPortRequest(143, 0x23, 3, 4, 0, 0, nullptr, nullptr, 6), -19);
    // For another connection, port status gives 0 with result -19, the same as an unknown device.
    // None of the three requests reaches the hub.
    EXPECT_EQ(Usbfs_getPortStatus(143, &result, 6), 0);
    EXPECT_EQ(result, -19);
    EXPECT_TRUE(FakeKernel_calls(hub).empty());

    EXPECT_EQ(Usbfs_setPortPower(143, true, 5), 0);
    // A call without a connection argument is the server's own and passes whoever holds the
    // device.
    EXPECT_EQ(Usbfs_setPortPower(143, true), 0) << "the server's own request";
    Usbfs_setHolder(143, 0);
    // After the holder is cleared (0), connection 5 is turned away too. Only the two allowed calls
    // were recorded.
    EXPECT_EQ(Usbfs_setPortPower(143, true, 5), -19);
    EXPECT_EQ(FakeKernel_calls(hub).size(), 2u);
}

TEST_F(HubTest, HubJobsCompleteOnThreadsOfTheirOwn)
{
    int hub = addHubbedDevice(143, 2);
    addHubbedDevice(12, 0, false);
    // The reply's first two bytes give status 0x0103; the same reply also serves the later 4-byte
    // hub read.
    FakeKernel_setControlReply(hub, {0x03, 0x01, 0x00, 0x00});
    uint16_t status143 = 0, status12 = 0, status99 = 0x1234;
    uint8_t in[4] = {};
    // Each job reports through Completions::opCb with its own ctx number, 1 to 8, so its result
    // and thread can be looked up.
    DeviceManager_getPortStatus(143, &status143, Completions::opCb, ctx(1));
    DeviceManager_getPortStatus(12, &status12, Completions::opCb, ctx(2));
    DeviceManager_getPortStatus(99, &status99, Completions::opCb, ctx(3));
    DeviceManager_setPortPower(143, 1, Completions::opCb, ctx(4));
    DeviceManager_setPortPower(99, 0, Completions::opCb, ctx(5));
    DeviceManager_setPortPower(12, 0, Completions::opCb, ctx(6));
    DeviceManager_hubRequest(143, 0xA3, 0, 0, 0, 4, nullptr, in, Completions::opCb, ctx(7));
    DeviceManager_hubRequest(99, 0xA3, 0, 0, 0, 4, nullptr, in, Completions::opCb, ctx(8));
    ASSERT_TRUE(completions.waitFor(8));
    // All detached job threads must have ended before the shared variables below are read.
    ASSERT_TRUE(Server_waitDetachedThreads(10000));
    // Results by ctx number. Port status on 143 gives 4 bytes. On 12 (no hub node) it gives -19
    // but still fills the status made up from speed 0. Address 99 gives -19, power on 143 and 12
    // gives 0, and the 143 hub read gives 4.
    const int results[] = {4, -19, -19, 0, -19, 0, 4, -19};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(completions.countOf(i + 1), 1u) << i + 1;
        EXPECT_EQ(completions.of(i + 1).status, results[i]) << i + 1;
        // Every completion ran exactly once, and none on the test's own thread.
        EXPECT_NE(completions.of(i + 1).thread, std::this_thread::get_id()) << i + 1;
    }
    EXPECT_EQ(status143, 0x0103);
    EXPECT_EQ(status12, 0x0303);
    // For an unknown address the status is overwritten with 0, not left at 0x1234.
    EXPECT_EQ(status99, 0);
    EXPECT_EQ(in[0], 0x03);
}

}
