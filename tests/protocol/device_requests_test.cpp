// Device, endpoint and hub requests through the dispatcher, performed on a fake kernel
// device by the device manager.
#include "devices/device_test_fixture.h"

#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "protocol/device_requests.h"
#include "protocol/protocol.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"
#include "server/message.h"
#include "fakes/fake_tcp_server.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct DeviceRequestTest : DeviceHookTest {
    int fd = -1;
    int hubFd = -1;

    void SetUp() override
    {
        DeviceHookTest::SetUp();
        Protocol_registerHandlers();
        // Device 11 on port 3 of a hub, bound to connection 7.
        fd = FakeKernel_createDevice();
        hubFd = FakeKernel_createDevice();
        static uint8_t block[USB_DESCRIPTOR_BLOCK_SIZE];
        block[0] = 18;
        block[1] = 1;
        UsbDevice *device = UsbDevice_new(11, "/sys/bus/usb/devices/1-3", "Maker", "Gadget", 2, block, USB_DESCRIPTOR_BLOCK_SIZE, "SN", 3);
        UsbfsAttachInfo info = {};
        info.fd = fd;
        info.hubFd = hubFd;
        Usbfs_attach(device, &info);
        DeviceManager_addDevice(device);
        auto *binding = static_cast<Binding *>(calloc(1, sizeof(Binding)));
        binding->id = 1;
        binding->connId = 7;
        binding->address = 11;
        SyncList_append(DeviceManager_bindingList(), binding);
        FakeTcpServer_clear();
    }

    void TearDown() override
    {
        // The hub jobs' threads end after their completions sent the replies.
        EXPECT_TRUE(Server_waitDetachedThreads(10000));
        DeviceHookTest::TearDown();
    }

    static Bytes request(uint8_t type, const Bytes &payload, uint32_t address = 11)
    {
        Bytes bytes(MESSAGE_HEADER_SIZE + payload.size(), 0);
        bytes[0] = type;
        for (size_t i = 5; i < 25; i++)
            bytes[i] = static_cast<uint8_t>(i);
        Message_putU32(bytes.data(), MESSAGE_ADDRESS_OFFSET, address);
        Message_putU32(bytes.data(), MESSAGE_LENGTH_OFFSET, static_cast<uint32_t>(payload.size()));
        std::copy(payload.begin(), payload.end(), bytes.begin() + MESSAGE_HEADER_SIZE);
        return bytes;
    }

    // Dispatches the request from connId and waits for its one reply.
    Bytes exchange(const Bytes &bytes, uint16_t connId = 7)
    {
        size_t before = FakeTcpServer_messages().size();
        Protocol_dispatch(connId, reinterpret_cast<const Message *>(bytes.data()));
        for (int waited = 0; waited < 10000; waited += 5) {
            auto all = FakeTcpServer_messages();
            if (all.size() > before) {
                EXPECT_EQ(all.size(), before + 1);
                EXPECT_EQ(all.back().first, connId);
                return all.back().second;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no reply to type " << int(bytes[0]);
        return {};
    }

    static int32_t result(const Bytes &reply) { return static_cast<int32_t>(Message_getU32(reply.data(), 33)); }
};

Bytes u32(uint32_t value)
{
    Bytes b(4);
    Message_putU32(b.data(), 0, value);
    return b;
}

Bytes setup(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength)
{
    Bytes b(8);
    b[0] = bmRequestType;
    b[1] = bRequest;
    Message_putU16(b.data(), 2, wValue);
    Message_putU16(b.data(), 4, wIndex);
    Message_putU16(b.data(), 6, wLength);
    return b;
}

// A client that holds nothing gets -ENODEV before its sizes are looked at, and costs no
// log line for them; the holder's inconsistent requests are logged once per kind, then one
// line says further ones are not.
TEST_F(DeviceRequestTest, SizeChecksComeAfterTheHolderGateAndAreLoggedOncePerConnection)
{
    Bytes hub = setup(0x23, 3, 4, 3, 2);
    hub.push_back(0xaa);
    const struct {
        uint8_t type;
        Bytes payload;
        const char *warning;
        const char *further;
    } cases[] = {
        {MSG_SET_CONFIGURATION, Bytes{1, 3, 0}, "Warning, set configuration for device 11 from connection",
         "Warning, further set configuration requests whose sizes disagree from connection 7 are not logged"},
        {MSG_HUB_REQUEST, hub, "Warning, hub request for device 11 from connection",
         "Warning, further hub requests that carry less data than they announce from connection 7 are not logged"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.warning);
        LogCapture log;
        EXPECT_EQ(result(exchange(request(c.type, c.payload), 9)), -ENODEV);
        EXPECT_EQ(log.count(c.warning), 0u);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(result(exchange(request(c.type, c.payload))), -EINVAL);
        EXPECT_EQ(log.count(c.warning), 1u);
        EXPECT_EQ(log.count(c.further), 1u);
    }
    EXPECT_TRUE(FakeKernel_calls(hubFd).empty());
}

// The parent hub carries other devices: its holder's requests that act on the whole hub
// (deconfigure or readdress it, set its depth, reset or stop its translator) or on another
// device are answered -EPERM and reach nothing; the first is logged, the second says
// further ones are not, and later ones cost no line.
TEST_F(DeviceRequestTest, HubRequestsOutsideTheAllowListAreRefusedAndLoggedOncePerConnection)
{
    const char *warning = "Warning, connection 7 is refused a hub request";
    const char *further = "Warning, further hub requests that act on the whole hub or on other devices from "
                          "connection 7 are not logged";
    // The device's USB address is 5.
    std::string sysfs = std::string(dir) + "/sys/bus/usb/devices/1-3";
    ASSERT_EQ(system(("mkdir -p " + sysfs + " && echo 5 > " + sysfs + "/devnum").c_str()), 0);
    Platform_setRoot(dir);
    const struct {
        Bytes setup;
        size_t replySize;
    } cases[] = {
        {setup(0x00, 9, 0, 0, 0), 37},       // SET_CONFIGURATION(0)
        {setup(0x00, 5, 42, 0, 0), 37},      // SET_ADDRESS
        {setup(0x80, 6, 0x0100, 0, 18), 55}, // GET_DESCRIPTOR: an IN reply of its size
        {setup(0x43, 1, 1, 4, 0), 37},       // vendor, naming port 4
        {setup(0x20, 12, 1, 0, 0), 37},      // SET_HUB_DEPTH
        {setup(0x23, 9, 0, 3, 0), 37},       // RESET_TT
        {setup(0x23, 11, 0, 3, 0), 37},      // STOP_TT
        {setup(0x23, 8, 6 << 4, 3, 0), 37},  // CLEAR_TT_BUFFER for address 6
        {setup(0x24, 1, 1, 2, 0), 37},       // a reserved recipient
    };
    LogCapture log;
    for (const auto &c : cases) {
        Bytes reply = exchange(request(MSG_HUB_REQUEST, c.setup));
        ASSERT_EQ(reply.size(), c.replySize) << int(c.setup[0]) << " " << int(c.setup[1]);
        EXPECT_EQ(reply[0], MSG_HUB_REQUEST_REPLY);
        EXPECT_EQ(result(reply), -1) << int(c.setup[0]) << " " << int(c.setup[1]);
    }
    EXPECT_EQ(log.count(warning), 1u) << log.text();
    EXPECT_EQ(log.count(further), 1u) << log.text();
    EXPECT_TRUE(FakeKernel_calls(hubFd).empty());
    // The holder's own port and address still reach the hub.
    EXPECT_EQ(result(exchange(request(MSG_HUB_REQUEST, setup(0x23, 3, 4, 0, 0)))), 0);
    EXPECT_EQ(result(exchange(request(MSG_HUB_REQUEST, setup(0x23, 8, 5 << 4, 1, 0)))), 0);
    EXPECT_EQ(FakeKernel_calls(hubFd).size(), 2u);
    Platform_setRoot(nullptr);
}

TEST_F(DeviceRequestTest, RequestsFromAConnectionThatDoesNotHoldTheDeviceReachNothing)
{
    struct {
        uint8_t type;
        Bytes payload;
        uint8_t replyType;
        size_t replySize;
    } cases[] = {
        {MSG_GET_PORT_STATUS, {}, MSG_GET_PORT_STATUS_REPLY, 39},
        {MSG_RESET_DEVICE, {}, MSG_RESET_DEVICE_REPLY, 37},
        {MSG_CLEAR_HALT, u32(0x81), MSG_CLEAR_HALT_REPLY, 37},
        {MSG_RESET_ENDPOINT, u32(0x81), MSG_RESET_ENDPOINT_REPLY, 37},
        {MSG_ABORT_ENDPOINT, u32(0x81), MSG_ABORT_ENDPOINT_REPLY, 37},
        {MSG_SET_PORT_POWER, {0}, MSG_SET_PORT_POWER_REPLY, 37},
        {MSG_ABORT_CLEAR_RESET, u32(0x81), MSG_ABORT_CLEAR_RESET_REPLY, 37},
        {MSG_SET_CONFIGURATION, {1, 1, 0}, MSG_RESET_DEVICE_REPLY, 37},
        {MSG_HUB_REQUEST, setup(0xa3, 0, 0, 3, 4), MSG_HUB_REQUEST_REPLY, 41},
    };
    size_t deviceCalls = FakeKernel_calls(fd).size(), hubCalls = FakeKernel_calls(hubFd).size();
    for (auto &c : cases) {
        for (uint16_t connId : {uint16_t{8}, uint16_t{0}}) {
            Bytes sent = request(c.type, c.payload);
            Bytes reply = exchange(sent, connId);
            ASSERT_EQ(reply.size(), c.replySize) << int(c.type);
            EXPECT_EQ(reply[0], c.replyType) << int(c.type);
            EXPECT_TRUE(std::equal(reply.begin() + 5, reply.begin() + 29, sent.begin() + 5)) << int(c.type);
            EXPECT_EQ(result(reply), -19) << int(c.type);
        }
    }
    EXPECT_EQ(FakeKernel_calls(fd).size(), deviceCalls);
    EXPECT_EQ(FakeKernel_calls(hubFd).size(), hubCalls);
}

TEST_F(DeviceRequestTest, EndpointAndDeviceRequestsReachTheDevice)
{
    struct {
        uint8_t type;
        Bytes payload;
        uint8_t replyType;
        const char *call;
    } cases[] = {
        {MSG_CLEAR_HALT, u32(0x81), MSG_CLEAR_HALT_REPLY, "clearhalt 129"},
        {MSG_RESET_ENDPOINT, u32(0x02), MSG_RESET_ENDPOINT_REPLY, "resetep 2"},
        {MSG_RESET_DEVICE, {}, MSG_RESET_DEVICE_REPLY, "reset"},
        {MSG_ABORT_ENDPOINT, u32(0x81), MSG_ABORT_ENDPOINT_REPLY, nullptr},
    };
    for (auto &c : cases) {
        size_t before = FakeKernel_calls(fd).size();
        Bytes reply = exchange(request(c.type, c.payload));
        ASSERT_EQ(reply.size(), 37u) << int(c.type);
        EXPECT_EQ(reply[0], c.replyType);
        EXPECT_EQ(result(reply), 0) << int(c.type);
        if (!c.call)
            continue;
        auto calls = FakeKernel_calls(fd);
        EXPECT_NE(std::find(calls.begin() + static_cast<long>(before), calls.end(), c.call), calls.end())
            << c.call;
    }
    // A failed halt clearing is passed on; the whole chain of type 50 always answers 0.
    FakeKernel_failNext(fd, "clearhalt", EPIPE);
    EXPECT_EQ(result(exchange(request(MSG_CLEAR_HALT, u32(0x81)))), -1);
    FakeKernel_failNext(fd, "clearhalt", EPIPE);
    FakeKernel_failNext(fd, "resetep", EPIPE);
    size_t before = FakeKernel_calls(fd).size();
    Bytes chain = exchange(request(MSG_ABORT_CLEAR_RESET, u32(0x81)));
    EXPECT_EQ(chain[0], MSG_ABORT_CLEAR_RESET_REPLY);
    EXPECT_EQ(result(chain), 0);
    auto calls = FakeKernel_calls(fd);
    std::vector<std::string> tail(calls.begin() + static_cast<long>(before), calls.end());
    EXPECT_NE(std::find(tail.begin(), tail.end(), "clearhalt 129"), tail.end());
    EXPECT_NE(std::find(tail.begin(), tail.end(), "resetep 129"), tail.end());
}

TEST_F(DeviceRequestTest, SetConfigurationSetsAtMostSixteenAlternateSettings)
{
    // Three interfaces: configuration 2, alternate settings 0, 1, 0.
    Bytes reply = exchange(request(MSG_SET_CONFIGURATION, {2, 3, 0, 1, 0}));
    EXPECT_EQ(reply[0], MSG_RESET_DEVICE_REPLY);
    EXPECT_EQ(result(reply), 0);
    auto setconfig = FakeKernel_callsStartingWith(fd, "setconfig");
    ASSERT_FALSE(setconfig.empty());
    EXPECT_EQ(setconfig.back(), "setconfig 2");

    // 20 interfaces named, 16 settings carried: clamped, with a warning.
    LogCapture log;
    Bytes payload = {1, 20};
    for (int i = 0; i < 16; i++)
        payload.push_back(static_cast<uint8_t>(i % 2));
    reply = exchange(request(MSG_SET_CONFIGURATION, payload));
    EXPECT_EQ(reply[0], MSG_RESET_DEVICE_REPLY);
    EXPECT_TRUE(log.contains("LOG_WARNING Warning, set configuration for device 11 names 20 interfaces, only the "
                             "first 16 are set"))
        << log.text();

    // Fewer settings than interfaces: refused, nothing set.
    size_t before = FakeKernel_callsStartingWith(fd, "setconfig").size();
    reply = exchange(request(MSG_SET_CONFIGURATION, {1, 3, 0}));
    EXPECT_EQ(reply[0], MSG_RESET_DEVICE_REPLY);
    EXPECT_EQ(result(reply), -EINVAL);
    EXPECT_EQ(FakeKernel_callsStartingWith(fd, "setconfig").size(), before);
}

TEST_F(DeviceRequestTest, PortStatusAndHubRequestsGoToTheParentHub)
{
    FakeKernel_setControlReply(hubFd, {0x03, 0x01, 0x00, 0x00});
    Bytes status = exchange(request(MSG_GET_PORT_STATUS, {}));
    ASSERT_EQ(status.size(), 39u);
    EXPECT_EQ(status[0], MSG_GET_PORT_STATUS_REPLY);
    EXPECT_EQ(result(status), 4);
    EXPECT_EQ(Message_getU16(status.data(), 37), 0x0103);

    // Class IN request with wLength 4: the data comes back at 37.
    FakeKernel_setControlReply(hubFd, {1, 2, 3, 4});
    Bytes in = exchange(request(MSG_HUB_REQUEST, setup(0xa3, 0, 0, 3, 4)));
    ASSERT_EQ(in.size(), 41u);
    EXPECT_EQ(in[0], MSG_HUB_REQUEST_REPLY);
    EXPECT_EQ(result(in), 4);
    EXPECT_EQ(Bytes(in.begin() + 37, in.end()), (Bytes{1, 2, 3, 4}));

    // OUT data goes to the hub; a request carrying less than it announces is refused.
    Bytes out = setup(0x23, 3, 4, 3, 2);
    out.push_back(0xaa);
    out.push_back(0xbb);
    Bytes reply = exchange(request(MSG_HUB_REQUEST, out));
    ASSERT_EQ(reply.size(), 37u);
    EXPECT_EQ(result(reply), 2);
    EXPECT_EQ(FakeKernel_controlOut(hubFd), (Bytes{0xaa, 0xbb}));
    out.pop_back();
    size_t before = FakeKernel_calls(hubFd).size();
    reply = exchange(request(MSG_HUB_REQUEST, out));
    EXPECT_EQ(result(reply), -EINVAL);
    EXPECT_EQ(FakeKernel_calls(hubFd).size(), before);

    // A port request naming another port reaches the device's own port 3; the high byte
    // of wIndex is kept.
    for (uint16_t wIndex : {uint16_t{4}, uint16_t{0x0207}, uint16_t{0xff}}) {
        reply = exchange(request(MSG_HUB_REQUEST, setup(0x23, 3, 4, wIndex, 0)));
        EXPECT_EQ(reply[0], MSG_HUB_REQUEST_REPLY);
        auto hubCalls = FakeKernel_calls(hubFd);
        ASSERT_FALSE(hubCalls.empty());
        std::string expected = "control 23 3 4 " + std::to_string((wIndex & 0xff00) | 3) + " 0";
        EXPECT_EQ(hubCalls.back().rfind(expected, 0), 0u) << hubCalls.back() << " for wIndex " << wIndex;
    }

    // Port power, any nonzero byte meaning on.
    before = FakeKernel_calls(hubFd).size();
    reply = exchange(request(MSG_SET_PORT_POWER, {0x40}));
    EXPECT_EQ(reply[0], MSG_SET_PORT_POWER_REPLY);
    auto calls = FakeKernel_calls(hubFd);
    ASSERT_GT(calls.size(), before);
    EXPECT_EQ(calls.back().rfind("control 23 3 8 3 0", 0), 0u) << calls.back();
}

} // namespace
