#include "client/log_capture.h"
#include "client/test_client.h"
#include "server/message.h"
#include "server/server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using testclient::Client;
using testclient::Frame;
using testclient::RecvResult;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class LivenessTest : public ServerTableTest {
protected:
    void SetUp() override
    {
        ServerTableTest::SetUp();
        restartWith("1", "2");
    }
    // The timeout is read when the server initialises, the interval when threads start.
    void restartWith(const char *interval, const char *timeout)
    {
        TCPServer_cleanup();
        Config_setString("PingInterval", interval);
        Config_setString("PingTimeout", timeout);
        ASSERT_EQ(TCPServer_init(), 1);
    }
    static bool present(uint16_t id) { return Connection_getSocket(id) >= 0; }
};

TEST_F(LivenessTest, SilentClientIsRemovedAfterTheTimeoutAndDevicesGoFirst)
{
    LogCapture log;
    Client client;
    auto started = Clock::now();
    uint16_t id = start(client);
    std::string line = "Connection " + std::to_string(id) + " successfully removed (reason:timeout)";
    // How soon after the timeout the monitor removes it is the decision's (Liveness_removes,
    // below); the wait only guards against a removal that never comes.
    ASSERT_TRUE(log.waitFor(line, 60000));
    // Idle time is a difference of whole seconds: it exceeds 2 after more than 2 s.
    EXPECT_GE(secondsSince(started), 2.0);
    EXPECT_FALSE(present(id));
    EXPECT_EQ(log.count("successfully removed"), 1u);
    EXPECT_EQ(FakeDeviceManager_unbound(), std::vector<uint16_t>{id});
    EXPECT_EQ(FakeDeviceManager_unboundWhileOpen(), 1);
    EXPECT_TRUE(client.waitClosed(2000));
}

// Answers every ping (a bare 37-byte MSG_PING) for this many seconds; counts them.
void answerPings(Client &client, int seconds, int *pings)
{
    auto started = Clock::now();
    while (secondsSince(started) < seconds) {
        Frame frame;
        RecvResult result = client.recvFrame(frame, 500);
        if (result == RecvResult::Timeout)
            continue;
        ASSERT_EQ(result, RecvResult::Ok);
        ASSERT_EQ(frame.message.type(), MSG_PING);
        EXPECT_EQ(frame.message.bytes.size(), 37u);
        (*pings)++;
        ASSERT_TRUE(client.send(testclient::makeMessage(MSG_PONG)));
    }
}

TEST_F(LivenessTest, ClientAnsweringPingsStays)
{
    LogCapture log;
    Client client;
    uint16_t id = start(client);
    int pings = 0;
    answerPings(client, 10, &pings);
    EXPECT_TRUE(present(id));
    // One ping a second, give or take the time to queue and a loaded machine.
    EXPECT_GE(pings, 7);
    EXPECT_LE(pings, 11);
    EXPECT_FALSE(log.contains("reason:timeout"));
    EXPECT_TRUE(FakeDeviceManager_unbound().empty());
}

// Zero or negative liveness settings would drop every client at the monitor's first look:
// they are clamped, with a warning, as ControlTimeout is.
TEST_F(LivenessTest, NonPositivePingSettingsAreClampedWithAWarning)
{
    LogCapture log;
    restartWith("-3", "0");
    EXPECT_EQ(log.count("LOG_WARNING Warning, PingTimeout 0 is outside 2 to 86400 seconds, using 2\n"), 1u);
    EXPECT_EQ(log.count("LOG_WARNING Warning, PingInterval -3 is outside 1 to 3600 seconds, using 1\n"), 1u);
    Client client;
    uint16_t id = start(client);
    int pings = 0;
    answerPings(client, 4, &pings);
    EXPECT_TRUE(present(id));
    EXPECT_GE(pings, 2);
    EXPECT_FALSE(log.contains("reason:timeout"));
}

TEST_F(LivenessTest, ClientSendingRequestsWithoutPauseButNoPongsStays)
{
    // Each time the monitor marks the connection idle, the next request refreshes it.
    LogCapture log;
    Client client;
    uint16_t id = start(client);
    auto started = Clock::now();
    int answered = 0;
    for (uint32_t i = 0; secondsSince(started) < 8; i++) {
        uint32_t words[5] = {i, i, i, i, i};
        ASSERT_TRUE(client.send(testclient::makeMessage(MSG_ECHO, words)));
        Frame reply; // pings on the way are read and left unanswered
        if (client.waitReply(words, reply, 5000))
            answered++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(present(id));
    EXPECT_GT(answered, 20);
    EXPECT_FALSE(log.contains("reason:timeout"));
}

// OUT data received straight into an area: a request of 1 MiB after one like it (as a
// stream of writes sends them) has its data read into an area, and is answered as an echo.
struct EchoAreas {
    std::atomic<int> answeredFromArea{0};
    static uint32_t locate(const uint8_t *message, uint32_t available, OutDataPlace *place)
    {
        if (available < MESSAGE_HEADER_SIZE || message[0] != MSG_ECHO)
            return 0;
        place->address = Message_getU32(message, MESSAGE_ADDRESS_OFFSET);
        place->endpoint = 0x02;
        place->length = Message_getU32(message, MESSAGE_LENGTH_OFFSET);
        return MESSAGE_HEADER_SIZE;
    }
    static void *take(uint16_t, const OutDataPlace *place, uint8_t **data)
    {
        auto *area = new std::vector<uint8_t>(place->length);
        *data = area->data();
        return area;
    }
    static void giveBack(void *area) { delete static_cast<std::vector<uint8_t> *>(area); }
    static void dispatch(uint16_t connId, OutDataInArea *request);
};
EchoAreas echoAreas;

void EchoAreas::dispatch(uint16_t connId, OutDataInArea *request)
{
    uint8_t *data = nullptr;
    giveBack(OutDataInArea_take(request, &data));
    echoAreas.answeredFromArea++;
    TCPServer_send(connId, Message_newReply(request->message, MSG_ECHO_REPLY, 0));
}

// A client cannot answer a ping in the middle of a frame: a large frame on a slow link,
// written in slices none of which is more than a quarter of a second after the one before,
// takes twice the timeout. Its bytes coming in show that the client is there, whether the
// frame is taken apart the usual way or its data goes straight into an area; a client that
// falls silent in the middle of one is removed as any other.
TEST_F(LivenessTest, AClientDeliveringALargeFrameSlowlyStaysAndOneSilentInTheMiddleOfItIsRemoved)
{
    constexpr uint32_t kPayload = 1u << 20;
    constexpr size_t kSlices = 16;
    const auto kGap = std::chrono::milliseconds(250);
    static const OutDataAreas areas = {EchoAreas::locate, EchoAreas::take, EchoAreas::giveBack, EchoAreas::dispatch};
    struct Case {
        const char *name;
        bool intoArea;
        size_t slicesSent; // of kSlices, then silence
    } cases[] = {
        {"the usual way", false, kSlices},
        {"into an area", true, kSlices},
        {"silent after half of it", false, kSlices / 2},
        {"silent after half of it, into an area", true, kSlices / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TCPServer_setOutDataAreas(c.intoArea ? &areas : nullptr);
        echoAreas.answeredFromArea = 0;
        Client client;
        uint16_t id = start(client, true);
        uint32_t echo[5] = {1, 2, 3, 4, 5};
        auto message = testclient::makeMessage(MSG_ECHO, echo, 7, std::vector<uint8_t>(kPayload, 0x5a));
        if (c.intoArea) {
            // The request before it predicts it.
            Frame reply;
            ASSERT_TRUE(client.send(message));
            ASSERT_TRUE(client.waitReply(echo, reply, 20000));
        }
        echo[0] = 2;
        message = testclient::makeMessage(MSG_ECHO, echo, 7, std::vector<uint8_t>(kPayload, 0x5a));
        auto frame = testclient::encodeFrame(message, false);
        size_t slice = (frame.size() + kSlices - 1) / kSlices;
        bool sent = true;
        for (size_t i = 0; i < c.slicesSent && sent; i++) {
            std::this_thread::sleep_for(kGap);
            size_t at = i * slice;
            sent = client.sendRaw(frame.data() + at, std::min(slice, frame.size() - at));
            EXPECT_TRUE(sent) << "the connection went at slice " << i;
        }
        std::string removed = "Connection " + std::to_string(id) + " successfully removed (reason:timeout)";
        if (c.slicesSent == kSlices) {
            Frame reply; // pings on the way are read and left unanswered
            EXPECT_TRUE(client.waitReply(echo, reply, 20000));
            EXPECT_TRUE(present(id));
            EXPECT_FALSE(log.contains("reason:timeout"));
            EXPECT_EQ(echoAreas.answeredFromArea, c.intoArea ? 1 : 0);
            TCPServer_removeConnection(id, "server shutdown");
        } else {
            EXPECT_TRUE(log.waitFor(removed, 20000));
            EXPECT_FALSE(present(id));
            EXPECT_TRUE(client.waitClosed(5000));
        }
        TCPServer_setOutDataAreas(nullptr);
    }
}

// Whole-second idle times step by one or two between looks a second apart: a look can
// find a connection past the timeout that no earlier look had marked, one whose client
// never had the chance to refresh it.
TEST(LivenessRuleTest, PastTheTimeoutOnlyAConnectionMarkedAtAnEarlierLookIsRemoved)
{
    struct Case {
        bool markedBefore;
        double idle;
        int interval, timeout;
        bool removed;
    } cases[] = {
        {false, 3, 1, 2, false}, // the first look jumped past both
        {true, 3, 1, 2, true},
        {true, 2, 1, 2, false},   // marked, not yet past the timeout
        {false, 10, 4, 9, false}, // the defaults
        {true, 10, 4, 9, true},
        {false, 5, 9, 4, true}, // a timeout not above the interval: the mark never comes first
        {false, 5, 4, 4, true},
        {false, 4, 9, 4, false},
        {true, 2147483647.0, 4, 9, true}, // a record already gone
    };
    for (const Case &c : cases)
        EXPECT_EQ(Liveness_removes(c.markedBefore, c.idle, c.interval, c.timeout), c.removed)
            << c.markedBefore << " " << c.idle << " " << c.interval << " " << c.timeout;
}

TEST_F(LivenessTest, TimeoutAndStopTogetherRemoveOnce)
{
    LogCapture log;
    Client clients[4];
    uint16_t ids[4];
    for (int i = 0; i < 4; i++)
        ids[i] = start(clients[i]);
    // Race a stop-style removal against the monitors' timeouts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2950));
    std::vector<std::thread> stoppers;
    for (uint16_t id : ids)
        stoppers.emplace_back([id] { TCPServer_removeConnection(id, "server shutdown"); });
    for (auto &t : stoppers)
        t.join();
    for (int i = 0; i < 200 && ConnectionTable_count() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (uint16_t id : ids)
        EXPECT_EQ(log.count("Connection " + std::to_string(id) + " successfully removed"), 1u) << id;
    EXPECT_EQ(FakeDeviceManager_unbound().size(), 4u);
}

} // namespace
