// The limits on unfinished TLS handshakes: which one is dropped for a new client, how many
// run at once for one address, and that the table never grows past its slots.
#include "server/handshake_slots.h"

#include "server/peer_address.h"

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

// How far an admitted client has come when the next ones arrive.
enum Stand {
    STAND_WAITING,   // sent nothing yet (or its thread has not looked)
    STAND_QUEUED,    // sent its first bytes, waits behind its address's running handshakes
    STAND_RUNNING,   // its handshake runs
    STAND_SUCCEEDED, // its handshake succeeded
};

// Clients from one address ("" for a distinct address each), admitted one after the other.
struct Arrivals {
    const char *address;
    int count;
    Stand stand;
};

struct DropCase {
    const char *name;
    std::vector<Arrivals> arrivals; // in order of arrival
    std::vector<int> victims;       // indices in order of arrival
};

// The indices first to first + count - 1.
std::vector<int> range(int first, int count)
{
    std::vector<int> out;
    for (int i = 0; i < count; i++)
        out.push_back(first + i);
    return out;
}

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

    // Admits the arrivals in order and brings each to its stand; a queued one's handshake
    // waits in its own thread, whose answer goes into queued.
    void arrive(const std::vector<Arrivals> &arrivals, std::vector<std::future<bool>> *queued)
    {
        int distinct = 0;
        for (const Arrivals &a : arrivals) {
            for (int n = 0; n < a.count; n++) {
                int i = admit(*a.address ? a.address : distinctAddress(distinct++));
                ASSERT_GE(i, 0);
                if (a.stand == STAND_QUEUED) {
                    // Waits until it stands queued: the next arrival depends on it.
                    int before = HandshakeSlots_queued();
                    queued->push_back(std::async(std::launch::async, [this, i] { return startRunning(i); }));
                    for (int tries = 0; tries < 10000 && HandshakeSlots_queued() == before; tries++)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ASSERT_EQ(HandshakeSlots_queued(), before + 1);
                } else if (a.stand != STAND_WAITING) {
                    ASSERT_TRUE(startRunning(i));
                    if (a.stand == STAND_SUCCEEDED) {
                        ASSERT_TRUE(HandshakeSlots_succeeded(admitted[i].slot));
                    }
                }
            }
        }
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

TEST_F(HandshakeSlotsTest, RoomIsMadeAtTheAddressHoldingMostElseByHowLittleAClientHasDone)
{
    static_assert(HANDSHAKE_LIMIT == 128 && HANDSHAKE_ADDRESS_LIMIT == 4, "the cases fill the table exactly");
    const DropCase cases[] = {
        // One host's stalled handshakes fill the table; another's clients arrive at once,
        // before their threads have seen their bytes.
        {"clients arriving together from another address drop the queued ones, oldest first",
         {{"10.9.9.9", 4, STAND_RUNNING}, {"10.9.9.9", 124, STAND_QUEUED}, {"10.8.8.8", 30, STAND_WAITING}},
         range(4, 30)},
        {"the address holding most loses, not the one that came first",
         {{"10.9.9.9", 4, STAND_RUNNING},
          {"10.9.9.9", 20, STAND_QUEUED},
          {"10.7.7.7", 4, STAND_RUNNING},
          {"10.7.7.7", 40, STAND_QUEUED},
          {"", 60, STAND_WAITING},
          {"10.8.8.8", 1, STAND_WAITING}},
         {28}},
        {"silent clients of addresses within their limit stay while an address is over it",
         {{"", 114, STAND_WAITING}, {"10.9.9.9", 4, STAND_RUNNING}, {"10.9.9.9", 10, STAND_WAITING},
          {"10.8.8.8", 2, STAND_WAITING}},
         {118, 119}},
        {"over its limit, an address's queued one goes before its older silent one",
         {{"10.9.9.9", 6, STAND_WAITING},
          {"10.9.9.9", 4, STAND_RUNNING},
          {"10.9.9.9", 5, STAND_QUEUED},
          {"", 113, STAND_WAITING},
          {"10.8.8.8", 1, STAND_WAITING}},
         {10}},
        {"a client of the address holding most takes the place of its oldest queued one",
         {{"10.9.9.9", 4, STAND_RUNNING}, {"10.9.9.9", 124, STAND_QUEUED}, {"10.9.9.9", 2, STAND_WAITING}},
         {4, 5}},
        {"every address within its limit: waiting ones go before running ones",
         {{"", 10, STAND_RUNNING}, {"", 118, STAND_WAITING}, {"10.8.8.8", 1, STAND_WAITING}},
         {10}},
        {"every address within its limit: the oldest of the running ones",
         {{"", 128, STAND_RUNNING}, {"10.8.8.8", 1, STAND_WAITING}},
         {0}},
        {"a succeeded one stays",
         {{"", 1, STAND_SUCCEEDED}, {"", 127, STAND_RUNNING}, {"10.8.8.8", 1, STAND_RUNNING},
          {"10.8.8.9", 1, STAND_WAITING}},
         {1}},
    };
    for (const DropCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        admitted.clear();
        std::vector<std::future<bool>> queued;
        ASSERT_NO_FATAL_FAILURE(arrive(c.arrivals, &queued));
        EXPECT_EQ(dropped(), c.victims);
        for (int victim : dropped())
            EXPECT_TRUE(toldToGo(victim)) << victim;
        // The queued ones that were dropped give up; the others are given up by a stop.
        std::atomic<bool> stopped{false};
        auto stop = std::async(std::launch::async, [&] {
            HandshakeSlots_dropAllAndWait();
            stopped = true;
        });
        for (auto &q : queued) {
            ASSERT_EQ(q.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_FALSE(q.get());
        }
        TearDown();
        admitted.clear();
        EXPECT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
}

// 100 silent clients on distinct addresses and 3 from one address, all within their limit,
// arrive mixed with a host's clients (or others'): the host's are counted together wherever
// they arrived, and while it is over its limit the room for newcomers is made among its
// clients only; with every address within its limit, the address with three is not singled
// out for holding most.
TEST_F(HandshakeSlotsTest, TheVictimIsChosenByAddressWhereverItsClientsArrivedAmongOthers)
{
    static_assert(HANDSHAKE_LIMIT == 128 && HANDSHAKE_ADDRESS_LIMIT == 4, "the cases fill the table exactly");
    struct Case {
        const char *name;
        const char *fifth; // the address of every fifth arrival ("" for a distinct address each)
        int newcomers;
        int oldestVictim; // the first newcomer's victim, in order of arrival
    } cases[] = {
        {"a host over its limit loses its oldest ones", "10.9.9.9", 10, 4},
        {"every address within its limit: the oldest silent one goes", "", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        admitted.clear();
        int distinct = 0;
        std::vector<int> threeOfOne, fifths;
        for (int i = 0; i < HANDSHAKE_LIMIT; i++) {
            bool fifth = i % 5 == 4;
            bool ofThree = !fifth && i % 40 == 1 && i < 100;
            std::string address = fifth && *c.fifth ? c.fifth : ofThree ? "10.7.7.7" : distinctAddress(distinct++);
            ASSERT_EQ(admit(address), i);
            if (ofThree)
                threeOfOne.push_back(i);
            if (fifth)
                fifths.push_back(i);
        }
        ASSERT_EQ(threeOfOne.size(), 3u);
        ASSERT_EQ(fifths.size(), 25u);
        EXPECT_TRUE(dropped().empty());
        for (int n = 0; n < c.newcomers; n++)
            ASSERT_GE(admit("192.168." + std::to_string(n) + ".1"), 0);
        std::vector<int> victims = dropped();
        ASSERT_EQ(victims.size(), static_cast<size_t>(c.newcomers));
        EXPECT_EQ(victims.front(), c.oldestVictim);
        for (int i : threeOfOne)
            EXPECT_TRUE(untouched(i)) << "client " << i << " of the address with three was dropped";
        if (*c.fifth) {
            EXPECT_EQ(victims, std::vector<int>(fifths.begin(), fifths.begin() + c.newcomers))
                << "only the host over its limit loses clients";
        }
        for (int victim : victims)
            EXPECT_TRUE(toldToGo(victim)) << victim;
        TearDown();
        admitted.clear();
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
    // Refused without dropping anybody for it.
    EXPECT_EQ(dropped().size(), static_cast<size_t>(HANDSHAKE_SLOT_COUNT - HANDSHAKE_LIMIT));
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
