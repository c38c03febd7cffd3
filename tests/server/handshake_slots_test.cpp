// The limits on unfinished TLS handshakes: which one is dropped for a new client, how many
// run at once for one address, and that the table never grows past its slots.
#include "server/handshake_slots.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct sockaddr_storage addressOf(const std::string &text)
{
    struct sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&peer);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&peer);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    return peer;
}

std::string distinctAddress(int i)
{
    return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

Clock::time_point farAhead(void)
{
    return Clock::now() + std::chrono::seconds(60);
}

// One admitted client: the listener's end of a socket pair in the table, the client's end
// here to see whether the listener shut its side down.
struct Admitted {
    int slot = -1;
    int server = -1;
    int client = -1;
};

class HandshakeSlotsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (Admitted &a : admitted) {
            if (a.slot >= 0)
                HandshakeSlots_release(a.slot);
            close(a.server);
            close(a.client);
        }
        EXPECT_EQ(HandshakeSlots_inUse(), 0);
    }
    // Admits a client from address; the index into admitted, or -1 when refused.
    int admit(const std::string &address)
    {
        Admitted a;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return -1;
        a.server = pair[0];
        a.client = pair[1];
        struct sockaddr_storage peer = addressOf(address);
        a.slot = HandshakeSlots_admit(a.server, &peer);
        admitted.push_back(a);
        return a.slot < 0 ? -1 : static_cast<int>(admitted.size()) - 1;
    }
    bool startRunning(int i) { return HandshakeSlots_startRunning(admitted[i].slot, farAhead()); }
    HandshakeDrop reason(int i) { return HandshakeSlots_dropReason(admitted[i].slot); }
    // The client's end reads the end of the stream once the listener shut its side down.
    bool toldToGo(int i)
    {
        char byte;
        return recv(admitted[i].client, &byte, 1, MSG_DONTWAIT) == 0;
    }
    bool untouched(int i)
    {
        char byte;
        return reason(i) == HANDSHAKE_KEPT && recv(admitted[i].client, &byte, 1, MSG_DONTWAIT) < 0 &&
               errno == EAGAIN;
    }
    // Indices of the admitted clients that were dropped.
    std::vector<int> dropped()
    {
        std::vector<int> out;
        for (size_t i = 0; i < admitted.size(); i++)
            if (admitted[i].slot >= 0 && reason(static_cast<int>(i)) != HANDSHAKE_KEPT)
                out.push_back(static_cast<int>(i));
        return out;
    }

    std::vector<Admitted> admitted;
};

TEST_F(HandshakeSlotsTest, ANewClientBeyondTheLimitDropsTheOldestSilentOneAndIsAdmitted)
{
    for (int i = 0; i < HANDSHAKE_LIMIT; i++)
        ASSERT_EQ(admit(distinctAddress(i)), i);
    EXPECT_TRUE(dropped().empty());
    int newest = admit("192.168.1.1");
    ASSERT_GE(newest, 0);
    EXPECT_EQ(dropped(), std::vector<int>({0}));
    EXPECT_EQ(reason(0), HANDSHAKE_DROPPED_FULL);
    EXPECT_TRUE(toldToGo(0));
    EXPECT_FALSE(startRunning(0));
    for (int i = 1; i <= newest; i++)
        EXPECT_TRUE(untouched(i)) << i;
    ASSERT_GE(admit("192.168.1.2"), 0);
    EXPECT_EQ(dropped(), std::vector<int>({0, 1}));
}

// How the first HANDSHAKE_LIMIT clients stand when one more comes, and whom it drops.
struct DropOrderCase {
    const char *name;
    int running;         // clients 0 .. running-1 run their handshake, the others wait
    bool fourthQueues;   // client 4 shares the address of clients 0 to 3 and queues behind them
    bool firstSucceeded; // client 0's handshake has succeeded, so it no longer counts
    int newClients;      // clients that come after them; all but the last run at once
    int victim;
};

TEST_F(HandshakeSlotsTest, DropsTheOldestWaitingThenTheOldestQueuedThenTheOldestRunningButNeverASucceededOne)
{
    const DropOrderCase cases[] = {
        {"waiting ones go before running ones", 10, false, false, 1, 10},
        {"a queued one goes before running ones", HANDSHAKE_LIMIT, true, false, 1, 4},
        {"the oldest of the running ones", HANDSHAKE_LIMIT, false, false, 1, 0},
        {"a succeeded one stays", HANDSHAKE_LIMIT, false, true, 2, 1},
    };
    for (const DropOrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        admitted.clear();
        std::future<bool> queued;
        for (int i = 0; i < HANDSHAKE_LIMIT; i++) {
            bool sharesAddress = c.fourthQueues && i <= 4;
            ASSERT_EQ(admit(sharesAddress ? "10.9.9.9" : distinctAddress(i)), i);
            if (c.fourthQueues && i == 4) {
                queued = std::async(std::launch::async, [this] { return startRunning(4); });
            } else if (i < c.running) {
                ASSERT_TRUE(startRunning(i));
            }
        }
        if (c.firstSucceeded) {
            ASSERT_TRUE(HandshakeSlots_succeeded(admitted[0].slot));
        }
        if (queued.valid()) {
            EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        }
        // New clients before the last one begin their handshakes at once.
        for (int n = 0; n < c.newClients; n++) {
            EXPECT_TRUE(dropped().empty());
            int newClient = admit("192.168.1." + std::to_string(n + 1));
            ASSERT_GE(newClient, 0);
            if (n + 1 < c.newClients) {
                ASSERT_TRUE(startRunning(newClient));
            }
        }
        EXPECT_EQ(dropped(), std::vector<int>({c.victim}));
        EXPECT_TRUE(toldToGo(c.victim));
        if (queued.valid()) {
            EXPECT_FALSE(queued.get());
        }
        if (c.firstSucceeded) {
            EXPECT_FALSE(toldToGo(0));
        }
    }
}

// Addresses that count as one, and one that is another.
struct AddressCase {
    const char *name;
    const char *same[HANDSHAKE_ADDRESS_LIMIT + 1];
    const char *other;
};

TEST_F(HandshakeSlotsTest, AnAddressRunsAFewHandshakesAtOnceAndMoreFromItWaitForOneToEnd)
{
    static_assert(HANDSHAKE_ADDRESS_LIMIT == 4, "the cases list one client more than the limit");
    const AddressCase cases[] = {
        {"IPv4", {"10.1.1.1", "10.1.1.1", "10.1.1.1", "10.1.1.1", "10.1.1.1"}, "10.1.1.2"},
        {"IPv4 and IPv4-mapped IPv6", {"10.1.1.1", "::ffff:10.1.1.1", "10.1.1.1", "::ffff:10.1.1.1", "10.1.1.1"},
         "::ffff:10.1.1.2"},
        {"an IPv6 /64 network",
         {"2001:db8::1", "2001:db8::2", "2001:db8::ffff:1", "2001:db8:0:0:8000::9", "2001:db8::5"},
         "2001:db8:0:1::1"},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        admitted.clear();
        for (int i = 0; i < HANDSHAKE_ADDRESS_LIMIT; i++) {
            ASSERT_EQ(admit(c.same[i]), i);
            EXPECT_TRUE(startRunning(i));
        }
        int fifth = admit(c.same[HANDSHAKE_ADDRESS_LIMIT]);
        auto waiting = std::async(std::launch::async, [this, fifth] { return startRunning(fifth); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        int other = admit(c.other);
        EXPECT_TRUE(startRunning(other));
        // One of the address's handshakes ends: the waiting one runs.
        EXPECT_TRUE(HandshakeSlots_succeeded(admitted[1].slot));
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(waiting.get());
        EXPECT_TRUE(dropped().empty());
    }
}

TEST_F(HandshakeSlotsTest, AQueuedHandshakeGivesUpAtItsDeadline)
{
    for (int i = 0; i < HANDSHAKE_ADDRESS_LIMIT; i++) {
        ASSERT_EQ(admit("10.1.1.1"), i);
        ASSERT_TRUE(startRunning(i));
    }
    int late = admit("10.1.1.1");
    auto begin = Clock::now();
    EXPECT_FALSE(HandshakeSlots_startRunning(admitted[late].slot, begin + std::chrono::milliseconds(300)));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(300));
    EXPECT_EQ(reason(late), HANDSHAKE_KEPT);
}

TEST_F(HandshakeSlotsTest, SlotsHeldByDroppedHandshakesRefuseANewClientInsteadOfGrowing)
{
    // Threads of dropped handshakes that have not ended yet still hold their slots.
    for (int i = 0; i < HANDSHAKE_SLOT_COUNT; i++)
        ASSERT_EQ(admit(distinctAddress(i)), i);
    EXPECT_EQ(dropped().size(), static_cast<size_t>(HANDSHAKE_SLOT_COUNT - HANDSHAKE_LIMIT));
    EXPECT_EQ(admit("192.168.1.1"), -1);
    EXPECT_EQ(HandshakeSlots_inUse(), HANDSHAKE_SLOT_COUNT);
    // Once one ends, the next client is admitted again.
    HandshakeSlots_release(admitted[0].slot);
    admitted[0].slot = -1;
    EXPECT_GE(admit("192.168.1.2"), 0);
}

TEST_F(HandshakeSlotsTest, AStopDropsEveryUnfinishedHandshakeAndWaitsForTheirSlots)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(admit(distinctAddress(i)), i);
    ASSERT_TRUE(startRunning(1));
    ASSERT_TRUE(startRunning(2));
    ASSERT_TRUE(HandshakeSlots_succeeded(admitted[2].slot));
    std::atomic<bool> stopped{false};
    auto stop = std::async(std::launch::async, [&] {
        HandshakeSlots_dropAllAndWait();
        stopped = true;
    });
    for (int i = 0; i < 3; i++) {
        // Each thread sees its drop, or ends its set-up, and releases its slot.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(stopped.load());
        EXPECT_EQ(reason(i), i == 2 ? HANDSHAKE_KEPT : HANDSHAKE_DROPPED_STOP);
        EXPECT_EQ(toldToGo(i), i != 2);
        HandshakeSlots_release(admitted[i].slot);
        admitted[i].slot = -1;
    }
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(stopped.load());
}

} // namespace
