// The bind/unbind processing thread: one result per bind, a connection's queue limit, turns
// between connections, and what a connection's removal or close does to its queued requests.
#include "device_manager_fixture.h"
#include "server/thread_start_fake.h"

#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "devices/device_ops.h"
#include "protocol/client_warnings.h"
#include "protocol/protocol.h"
#include "runtime/config.h"
#include "server/message.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// The bind/unbind processing thread with the connection side of the races.
struct BindQueueTest : DeviceManagerTest {
    void SetUp() override
    {
        DeviceManagerTest::SetUp();
        ASSERT_TRUE(BindRequests_start());
    }
    void TearDown() override
    {
        BindRequests_stop();
        DeviceManagerTest::TearDown();
    }
    // Holds the processing thread inside the next reset of the device behind fd, so that
    // requests queue up behind it; the reset goes on once release() is called.
    struct HeldReset {
        std::promise<void> reached;
        std::promise<void> go;
        std::shared_future<void> gone = go.get_future().share();
        explicit HeldReset(int fd)
        {
            FakeKernel_beforeNext(fd, "reset", [this] {
                reached.set_value();
                gone.wait();
            });
        }
        void waitUntilReached() { reached.get_future().wait(); }
        void release() { go.set_value(); }
    };
    static void queue(uint16_t connId, uint32_t address, bool bind)
    {
        Message *request = Message_alloc(bind ? MSG_BIND_DEVICE : MSG_UNBIND_DEVICE, 0);
        Message_putU32(Message_bytes(request), MESSAGE_ADDRESS_OFFSET, address);
        (bind ? Protocol_onBindDevice : Protocol_onUnbindDevice)(connId, request, Message_type(request));
        Message_free(request);
    }
    static void waitForMessages(size_t count)
    {
        for (int i = 0; i < 500 && FakeTcpServer_records().size() < count; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

TEST_F(BindQueueTest, TwoBindsOfOneDeviceGiveOneBindResult)
{
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    FakeTcpServer_clear();
    queue(7, 112, true);
    queue(8, 112, true);
    queue(7, 112, true);
    queue(9, 113, true);
    waitForMessages(4);
    Protocol_dropBindRequests();
    EXPECT_EQ(story(), (Story{"bind 7 1", "info* 112 3", "bind 9 1", "info* 113 3"}));
}

// The bind results handed to connections, kept small: the flood below causes many of them.
struct BindAnswer {
    uint16_t connId;
    uint32_t address;
    int32_t code;
};
std::mutex answersLock;
std::condition_variable answered;
std::vector<BindAnswer> answers;

void keepBindAnswers(uint16_t connId, Message *message)
{
    if (Message_type(message) == MSG_BIND_RESULT) {
        std::lock_guard<std::mutex> lock(answersLock);
        answers.push_back({connId, Message_address(message),
                           static_cast<int32_t>(Message_getU32(Message_bytes(message), 33))});
        answered.notify_all();
    }
    Message_free(message);
}

// The flood's binds carried out while the well-behaved client's bind waits: each flooder
// has at most 8 requests queued ahead of it and the connections take turns, so at most
// about a hundred requests go first. A queue served in arrival order puts the thousands
// the flooders queued first ahead of it. The wait is judged by this count, not by time:
// the machine may be loaded.
constexpr size_t kFloodBindsAheadOfAFairBind = 200;

// Eight connections send binds and unbinds of one device as fast as they can. Another
// client's bind of another device is carried out after few of theirs all the same: the
// flood's requests beyond a few per connection are refused at once instead of queued, and
// the connections take turns.
TEST_F(BindQueueTest, AFloodOfBindsFromEightConnectionsHoldsUpNoOtherClientsBind)
{
    addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    FakeTcpServer_setSink(keepBindAnswers);
    answers.clear();
    std::atomic<bool> stop{false};
    std::atomic<int> underWay{0};
    std::vector<std::thread> flooders;
    for (uint16_t connId = 1; connId <= 8; connId++)
        flooders.emplace_back([&stop, &underWay, connId] {
            for (int i = 0; i < 200000 && !stop; i++) {
                queue(connId, 112, i % 2 == 0);
                if (i == 1000)
                    underWay++;
            }
        });
    for (int i = 0; i < 3000 && underWay < 8; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue(20, 113, true);
    // Counted from here on: what was carried out between the queueing and this look would
    // make the count larger for reasons of the machine's load only.
    size_t queued;
    bool bound;
    {
        std::unique_lock<std::mutex> lock(answersLock);
        queued = answers.size();
        bound = answered.wait_for(lock, std::chrono::seconds(60), [] {
            return std::any_of(answers.begin(), answers.end(), [](const BindAnswer &a) { return a.connId == 20; });
        });
    }
    stop = true;
    for (auto &flooder : flooders)
        flooder.join();
    Protocol_dropBindRequests();
    FakeTcpServer_setSink(nullptr);

    ASSERT_TRUE(bound) << "no answer to the bind";
    EXPECT_TRUE(DeviceManager_isBound(113));
    std::lock_guard<std::mutex> lock(answersLock);
    auto itsAnswer = std::find_if(answers.begin(), answers.end(), [](const BindAnswer &a) { return a.connId == 20; });
    size_t floodBindsAhead = 0;
    for (size_t i = queued; i < static_cast<size_t>(itsAnswer - answers.begin()); i++)
        floodBindsAhead += answers[i].address == 112 && answers[i].code == BIND_OK;
    EXPECT_LE(floodBindsAhead, kFloodBindsAheadOfAFairBind);
    size_t refused = 0;
    for (const BindAnswer &a : answers) {
        if (a.connId == 20)
            EXPECT_EQ(a.code, BIND_OK);
        else
            refused += a.code == BIND_ERROR && a.address == 112;
    }
    EXPECT_GT(refused, 0u) << "requests beyond the connection's share are answered with a bind error";
}

// While the thread performs another connection's bind, a connection queues eight binds
// and unbinds: all eight are carried out in order later; a ninth is answered at once with
// a bind error and never carried out.
TEST_F(BindQueueTest, AConnectionsRequestsBeyondEightQueuedAreRefusedAtOnce)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    addKeyboard(114, "/sys/bus/usb/devices/1-1.4");
    FakeTcpServer_clear();
    HeldReset held(fd);
    queue(7, 112, true);
    held.waitUntilReached();
    for (int i = 0; i < 8; i++)
        queue(9, 113, i % 2 == 0);
    queue(9, 114, true);
    EXPECT_EQ(story(), (Story{"bind 9 -1"}));
    held.release();
    waitForMessages(19);
    Protocol_dropBindRequests();
    Story expected = {"bind 9 -1", "bind 7 1", "info* 112 3"};
    for (int i = 0; i < 4; i++)
        expected.insert(expected.end(), {"bind 9 1", "info* 113 3", "unbound 9 1", "info* 113 1"});
    EXPECT_EQ(story(), expected);
    EXPECT_FALSE(DeviceManager_isBound(114));
    EXPECT_EQ(logCount("Warning, connection 9 has 8 bind and unbind requests queued, its request for device 114 is "
                       "refused"),
              1);
}

// Connections take turns: 8's bind of 115 goes before 7's later requests. The requests
// of one device keep their order: 7 asked for 113 first, so 7 gets it, although 8's turn
// came first.
TEST_F(BindQueueTest, ConnectionsTakeTurnsAndEachDevicesRequestsKeepTheirOrder)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    for (uint32_t address : {113u, 114u, 115u})
        addKeyboard(address, ("/sys/bus/usb/devices/1-1." + std::to_string(address - 110)).c_str());
    FakeTcpServer_clear();
    HeldReset held(fd);
    queue(6, 112, true);
    held.waitUntilReached();
    queue(7, 114, true);
    queue(7, 114, false);
    queue(7, 113, true);
    queue(8, 115, true);
    queue(8, 113, true);
    held.release();
    waitForMessages(10);
    Protocol_dropBindRequests();
    EXPECT_EQ(story(), (Story{"bind 6 1", "info* 112 3", "bind 7 1", "info* 114 3", "bind 8 1", "info* 115 3",
                              "unbound 7 1", "info* 114 1", "bind 7 1", "info* 113 3"}));
}

// The connection leaves while its bind waits for the device's reset, with another of its
// requests queued: the removal waits for the bind, drops the queued request and releases
// the fresh binding.
TEST_F(BindQueueTest, AConnectionsRemovalWaitsForItsBindAndDropsItsQueuedRequests)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    FakeTcpServer_clear();
    std::promise<void> resetReached;
    std::promise<void> removalDone;
    std::shared_future<void> removalFinished = removalDone.get_future().share();
    std::atomic<bool> removalReturnedEarly{false};
    FakeKernel_beforeNext(fd, "reset", [&] {
        resetReached.set_value();
        // The removal must not finish while the bind is under way.
        if (removalFinished.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready)
            removalReturnedEarly = true;
    });
    queue(7, 112, true);
    queue(7, 113, true);
    resetReached.get_future().wait();
    FakeTcpServer_setOpen(7, false);
    DeviceManager_unbindConnection(7);
    removalDone.set_value();
    EXPECT_FALSE(removalReturnedEarly);
    Protocol_dropBindRequests();
    EXPECT_FALSE(DeviceManager_isBound(112));
    EXPECT_FALSE(DeviceManager_isBound(113)) << "the queued bind was dropped";
    for (const auto &line : story())
        EXPECT_NE(line.rfind("bind", 0), 0u) << line;
}

// The peer closes the connection with an unbind and a bind queued behind another client's
// bind: the unbind is carried out all the same (the device does not stay with a connection
// nobody uses until its removal), the bind is not (nothing reaches the device). Connection
// 8's later bind of the same device shows that 7's was decided before it.
TEST_F(BindQueueTest, AClosedConnectionsQueuedUnbindsAreCarriedOutAndItsBindsAreNot)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    int untouched = addKeyboard(114, "/sys/bus/usb/devices/1-1.4");
    FakeTcpServer_clear();
    queue(7, 113, true);
    waitForMessages(2);
    ASSERT_TRUE(DeviceManager_isBound(113));
    FakeTcpServer_clear();
    HeldReset held(fd);
    queue(6, 112, true);
    held.waitUntilReached();
    std::vector<std::string> callsBefore = FakeKernel_calls(untouched);
    queue(7, 113, false);
    queue(7, 114, true);
    queue(8, 114, true);
    FakeTcpServer_setOpen(7, false);
    held.release();
    waitForMessages(6);
    Protocol_dropBindRequests();
    EXPECT_EQ(story(), (Story{"bind 6 1", "info* 112 3", "unbound 7 1", "info* 113 1", "bind 8 1", "info* 114 3"}));
    EXPECT_FALSE(DeviceManager_isBound(113)) << "the unbind was carried out";
    // Only connection 8's bind reached the device.
    FakeTcpServer_clear();
    queue(8, 114, false);
    waitForMessages(2);
    Protocol_dropBindRequests();
    std::vector<std::string> calls = FakeKernel_calls(untouched);
    ASSERT_GE(calls.size(), callsBefore.size());
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore.size()));
    std::vector<std::string> byEight = calls;
    // What one bind and unbind of a fresh connection do to the device, for comparison.
    int other = addKeyboard(115, "/sys/bus/usb/devices/1-1.5");
    std::vector<std::string> otherBefore = FakeKernel_calls(other);
    FakeTcpServer_clear();
    queue(9, 115, true);
    queue(9, 115, false);
    waitForMessages(4);
    Protocol_dropBindRequests();
    std::vector<std::string> once = FakeKernel_calls(other);
    once.erase(once.begin(), once.begin() + static_cast<std::ptrdiff_t>(otherBefore.size()));
    EXPECT_EQ(byEight, once) << "the device saw one bind and one unbind";
}

// A client may ask for addresses no device has as often as it likes: each bind is
// answered, the first is logged, and the count comes when the connection ends.
TEST_F(BindQueueTest, BindsOfAnAddressNoDeviceHasAreAnsweredEachAndLoggedOncePerConnection)
{
    ClientWarnings_connectionEnded(7);
    FakeTcpServer_clear();
    constexpr int kBinds = 50;
    for (int i = 0; i < kBinds; i++) {
        queue(7, 99, true);
        waitForMessages(2 * static_cast<size_t>(i + 1));
    }
    Protocol_dropBindRequests();
    Story expected;
    for (int i = 0; i < kBinds; i++)
        expected.insert(expected.end(), {"text 7", "bind 7 -1"});
    EXPECT_EQ(story(), expected);
    EXPECT_EQ(logCount("Error binding device 99 "), 1);
    EXPECT_EQ(logCount("Warning, further binds of devices that do not exist from connection 7 are not logged"), 1);
    ClientWarnings_connectionEnded(7);
    EXPECT_EQ(logCount("Warning, connection 7 sent 50 binds of devices that do not exist in all, 49 of them not "
                       "logged"),
              1);
}

TEST_F(BindQueueTest, StopDropsQueuedRequestsAndWaitsForTheOneInProgress)
{
    int fd = addKeyboard(112, "/sys/bus/usb/devices/1-1.2");
    addKeyboard(113, "/sys/bus/usb/devices/1-1.3");
    FakeTcpServer_clear();
    std::promise<void> resetReached;
    FakeKernel_beforeNext(fd, "reset", [&] {
        resetReached.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    queue(7, 112, true);
    queue(8, 113, true);
    resetReached.get_future().wait();
    DeviceManager_stop();
    started = false;
    // The bind in progress ended before the devices went; the queued one never ran.
    EXPECT_EQ(story(), (Story{"bind 7 1", "info* 112 3", "unbound 7 1", "info* 112 0", "info* 113 0"}));
}

} // namespace
