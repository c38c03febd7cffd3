// OUT data received into mapped usbfs memory along the whole receive path: the real
// connection server and its receive thread, the protocol's handlers and the device manager,
// over the fake usbfs kernel. Whatever a connection sends, memory is mapped only for the
// transfers of devices it holds.
#include "client/test_client.h"
#include "client/test_config.h"
#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "protocol/protocol.h"
#include "protocol/transfers.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/startup_options.h"
#include "server/connection.h"
#include "server/message.h"
#include "server/tcp_server.h"
#include "usb/fake_usbfs_kernel.h"
#include "usb/out_endpoint_device.h"
#include "usb/usbfs.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using testclient::Client;
using testclient::Frame;

constexpr uint32_t kFirstDevice = 31;
constexpr int kDevices = 4;
constexpr uint32_t kLength = 256 * 1024;

class ReceivedAreaTest : public ::testing::Test {
protected:
    char dir[64] = "/tmp/twusbd-areas-XXXXXX";
    bool started = false;
    int fds[kDevices] = {};

    void SetUp() override
    {
        FakeKernel_reset();
        ASSERT_TRUE(mkdtemp(dir));
        Startup_options()->logFile = fopen((std::string(dir) + "/log.txt").c_str(), "a");
        ASSERT_TRUE(Startup_options()->logFile);
        Log_init();
        TestConfig_useTemporaryStore();
        // No pings: a slow machine must not put one between a request and its reply.
        Config_setString("PingInterval", "3600");
        Config_setString("PingTimeout", "3600");
        Platform_setRoot(dir);
        ASSERT_EQ(DeviceManager_start(), 1);
        started = true;
        Platform_setRoot(nullptr);
        ASSERT_EQ(TCPServer_init(), 1);
        Protocol_registerHandlers();
        Protocol_joinTransferReplies();
        Protocol_receiveOutDataInAreas();
        static const TCPServerProtocol protocol = {nullptr, nullptr, Protocol_dispatch};
        TCPServer_setProtocol(&protocol);
        for (int d = 0; d < kDevices; d++) {
            fds[d] = OutEndpointDevice_add(kFirstDevice + (uint32_t)d);
            FakeKernel_setMappable(fds[d], true);
            FakeKernel_setResponder(fds[d], FakeKernel_completeAll());
        }
    }

    void TearDown() override
    {
        while (uint16_t id = ConnectionTable_firstUnclaimed())
            TCPServer_removeConnection(id, "server shutdown");
        for (int i = 0; i < 500 && ConnectionTable_count() != 0; i++)
            usleep(10000);
        TCPServer_setProtocol(nullptr);
        TCPServer_setOutDataAreas(nullptr);
        TCPServer_cleanup();
        if (started)
            DeviceManager_stop();
        Log_closeFile();
        Log_shutdown();
        Startup_options()->logFile = nullptr;
        EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }

    // A connection on a socket pair with its threads running; the test is the client.
    static uint16_t connect(Client &client)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return 0;
        struct sockaddr_storage address = {};
        address.ss_family = AF_INET;
        Connection *record = Connection_create(nullptr, fds[0], &address);
        if (!record)
            return 0;
        uint16_t id = record->id;
        ConnectionTable_append(record);
        client.adopt(fds[1]);
        return Connection_startThreads(id) == 1 ? id : 0;
    }

    static void bind(uint16_t connId, uint32_t address)
    {
        Binding *binding = static_cast<Binding *>(calloc(1, sizeof(Binding)));
        binding->id = connId;
        binding->connId = connId;
        binding->address = address;
        SyncList_append(DeviceManager_bindingList(), binding);
    }

    // Bulk OUT requests of kLength bytes to endpoint 0x02 of the device, numbered from
    // first; all written before the first reply is read when together is set, else one
    // after the other's reply. The replies' statuses, in order.
    static std::vector<int32_t> stream(Client &client, uint32_t address, uint32_t first, int count, bool together)
    {
        std::vector<uint8_t> payload(13 + kLength, 0x3c);
        payload[0] = 0x02;
        payload[5] = USBDEVFS_URB_TYPE_BULK;
        testclient::putU32(payload.data() + 9, kLength);
        std::vector<int32_t> statuses;
        auto receive = [&](uint32_t number) {
            uint32_t echo[5] = {number, 0, 0, 0, address};
            Frame reply;
            statuses.push_back(client.waitReply(echo, reply, 20000)
                                   ? (int32_t)testclient::getU32(reply.message.bytes.data() + 33)
                                   : 1);
        };
        for (int i = 0; i < count; i++) {
            uint32_t echo[5] = {first + (uint32_t)i, 0, 0, 0, address};
            if (!client.send(testclient::makeMessage(MSG_BULK_TRANSFER, echo, address, payload), false))
                return {};
            if (!together)
                receive(first + (uint32_t)i);
        }
        for (int i = 0; together && i < count; i++)
            receive(first + (uint32_t)i);
        return statuses;
    }

    // A bulk OUT request of kLength bytes to endpoint 0x02 of the device, as a frame.
    static std::vector<uint8_t> outFrame(uint32_t address, uint32_t number)
    {
        std::vector<uint8_t> payload(13 + kLength, 0x3c);
        payload[0] = 0x02;
        payload[5] = USBDEVFS_URB_TYPE_BULK;
        testclient::putU32(payload.data() + 9, kLength);
        uint32_t echo[5] = {number, 0, 0, 0, address};
        return testclient::encodeFrame(testclient::makeMessage(MSG_BULK_TRANSFER, echo, address, payload), false);
    }

    // Waits until the daemon has read every byte the client wrote.
    static bool allRead(const Client &client)
    {
        for (int i = 0; i < 1000; i++) {
            int unread = -1;
            if (ioctl(client.fd(), SIOCOUTQ, &unread) == 0 && unread == 0)
                return true;
            usleep(10000);
        }
        return false;
    }

    int mapCalls(int d) const
    {
        return (int)FakeKernel_callsStartingWith(fds[d], "map").size();
    }
};

// A connection that holds nothing streams OUT requests, one at a time and several in
// flight, to four devices: each is refused, and none of it maps memory of any device,
// which the kernel would count against the limit that every usbfs user on the machine
// shares. The holder of one of them, sending the same, has its data mapped.
TEST_F(ReceivedAreaTest, AConnectionHoldingNothingMakesNoMappingOnAnyDevice)
{
    Client stranger;
    ASSERT_NE(connect(stranger), 0);
    const std::vector<int32_t> refused(3, -19);
    for (int d = 0; d < kDevices; d++) {
        uint32_t address = kFirstDevice + (uint32_t)d;
        EXPECT_EQ(stream(stranger, address, 0, 3, false), refused) << address;
        EXPECT_EQ(stream(stranger, address, 3, 3, true), refused) << address;
    }
    for (int d = 0; d < kDevices; d++)
        EXPECT_EQ(mapCalls(d), 0) << kFirstDevice + d;
    EXPECT_EQ(FakeKernel_allLiveMappings(), 0);

    Client holder;
    uint16_t holderId = connect(holder);
    ASSERT_NE(holderId, 0);
    bind(holderId, kFirstDevice);
    const std::vector<int32_t> done(3, (int32_t)kLength);
    EXPECT_EQ(stream(holder, kFirstDevice, 0, 3, false), done);
    EXPECT_GE(mapCalls(0), 1);
    for (int d = 1; d < kDevices; d++)
        EXPECT_EQ(mapCalls(d), 0) << kFirstDevice + d;
}

// A holder that falls silent after a stream of OUT requests, each of which predicts the
// next, keeps no area of its device: the wait for its next request holds none, so the
// areas are unmapped once idle, and then the device's reaper sleeps without a deadline and
// is not woken while the holder stays silent.
TEST_F(ReceivedAreaTest, AHolderSilentAfterAStreamKeepsNoAreaAndLeavesTheReaperAsleep)
{
    Client holder;
    uint16_t holderId = connect(holder);
    ASSERT_NE(holderId, 0);
    bind(holderId, kFirstDevice);
    const std::vector<int32_t> done(3, (int32_t)kLength);
    ASSERT_EQ(stream(holder, kFirstDevice, 0, 3, false), done);
    EXPECT_GE(mapCalls(0), 1);
    // A free area goes after two seconds; the bound is a hang guard.
    for (int i = 0; i < 1000 && FakeKernel_liveMappings(fds[0]) != 0; i++)
        usleep(10000);
    ASSERT_EQ(FakeKernel_liveMappings(fds[0]), 0) << "an area stays mapped while its holder is silent";
    auto lastLimit = [this] {
        std::vector<int> limits = FakeKernel_pollLimits(fds[0]);
        return limits.empty() ? 0 : limits.back();
    };
    for (int i = 0; i < 500 && lastLimit() != -1; i++)
        usleep(10000);
    ASSERT_EQ(lastLimit(), -1);
    size_t polls = FakeKernel_pollLimits(fds[0]).size();
    // Longer than an area's idle time: nothing of the device is to happen meanwhile.
    sleep(3);
    EXPECT_EQ(FakeKernel_pollLimits(fds[0]).size(), polls);
    EXPECT_EQ(FakeKernel_liveMappings(fds[0]), 0);
    EXPECT_EQ(stream(holder, kFirstDevice, 3, 2, false), std::vector<int32_t>(2, (int32_t)kLength));
}

// A request whose data is still on its way when its device goes (unbound, passed to another
// client, removed) has its area taken: the area is not the device's memory from that moment,
// not when the rest of the data comes, which may be never. The late data is received all
// the same, and the request answered -19.
TEST_F(ReceivedAreaTest, AnAreaStillFillingGoesAtOnceWhenItsDeviceIsUnboundPassedOnOrRemoved)
{
    enum Ending { UNBOUND, KICKED, REMOVED };
    struct {
        const char *name;
        Ending ending;
    } cases[] = {{"unbound", UNBOUND}, {"passed to another client", KICKED}, {"removed", REMOVED}};
    Client other;
    uint16_t otherId = connect(other);
    ASSERT_NE(otherId, 0);
    for (int d = 0; d < (int)std::size(cases); d++) {
        SCOPED_TRACE(cases[d].name);
        uint32_t address = kFirstDevice + (uint32_t)d;
        Client holder;
        uint16_t holderId = connect(holder);
        ASSERT_NE(holderId, 0);
        bind(holderId, address);
        ASSERT_EQ(stream(holder, address, 0, 2, false), std::vector<int32_t>(2, (int32_t)kLength));
        // The next one predicted: its header, fixed part and half its data, then nothing.
        std::vector<uint8_t> frame = outFrame(address, 2);
        size_t half = 8 + 46 + kLength / 2;
        ASSERT_TRUE(holder.sendRaw(frame.data(), half));
        ASSERT_TRUE(allRead(holder));
        ASSERT_GE(FakeKernel_liveMappings(fds[d]), 1);
        switch (cases[d].ending) {
        case UNBOUND:
            DeviceManager_requestUnbind(holderId, address);
            break;
        case KICKED:
            DeviceManager_requestUnbind(otherId, address);
            break;
        case REMOVED:
            DeviceManager_removeDevice(address);
            break;
        }
        EXPECT_EQ(FakeKernel_liveMappings(fds[d]), 0);
        ASSERT_TRUE(holder.sendRaw(frame.data() + half, frame.size() - half));
        uint32_t echo[5] = {2, 0, 0, 0, address};
        Frame reply;
        ASSERT_TRUE(holder.waitReply(echo, reply, 20000));
        EXPECT_EQ((int32_t)testclient::getU32(reply.message.bytes.data() + 33), -19);
        for (int i = 0; i < 500 && FakeKernel_detachedMappings() != 0; i++)
            usleep(10000);
        EXPECT_EQ(FakeKernel_detachedMappings(), 0);
        EXPECT_EQ(FakeKernel_allLiveMappings(), 0);
        EXPECT_EQ(FakeKernel_unmapsInUse(), 0);
    }
}

} // namespace
