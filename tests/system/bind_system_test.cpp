// Binds through the real daemon over loopback while other connections flood the bind
// queue. The machine's USB devices are not used: the binds name an address no device has,
// which the daemon answers (MSG_TEXT, then MSG_BIND_RESULT with BIND_ERROR; a request
// refused for a full queue gets the result only) and logs as "Error binding device
// <address> ..." once per connection, so every bind carried out shows as a MSG_TEXT to its
// client.
#include "client/test_client.h"
#include "system/daemon_process.h"
#include "system/loopback_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testclient::Client;
using testclient::Frame;

// Closed connections stay in the table until they time out, as they do by default.
const char *kLoopbackConfig = "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\n"
                              "PingInterval=3600\nPingTimeout=3600\n";

constexpr uint8_t kBindDevice = 25;
constexpr uint8_t kUnbindDevice = 35;
constexpr uint8_t kBindResult = 39;
constexpr uint8_t kSetNickname = 42;
constexpr uint8_t kText = 24;
// No device has these addresses.
constexpr uint32_t kFloodedAddress = 99;
constexpr uint32_t kFirstBind = 98;
constexpr uint32_t kSecondBind = 97;

// The daemon carries out a few thousand of these binds a second (each is logged), far
// fewer than a flooder sends in that time. Each flooder sends this many requests first,
// and this many more just before it goes.
constexpr int kFloodRequests = 8192;
constexpr int kLastRequests = 2048;
// A connection has at most 8 requests queued and the connections take turns, so the other
// client's bind waits for a few dozen of the flood's binds, a few hundredths of the flood
// (a queue served in arrival order makes it wait for nearly all of it). The share allowed
// leaves room for the daemon reading the bind late on a loaded machine.
constexpr int kFloodShareOfOneWait = 8;
// These waits end at what the test waits for; a daemon that never gets there still fails.
constexpr int kAnswerTimeoutMs = 120000;
constexpr int kFloodEndTimeoutMs = 300000;

// A connection that sends binds and unbinds of one device as fast as it can, reading
// whatever comes back so that its answers never fill the daemon's send queue, and counting
// the texts that tell of binds carried out.
struct Flooder {
    Client client;
    std::atomic<bool> doneReading{false};
    std::atomic<int> sent{0};
    std::atomic<int> texts{0};
    std::thread writer;
    std::thread reader;
    std::vector<uint8_t> burst;

    bool start(uint16_t port)
    {
        if (!client.connect("127.0.0.1", port))
            return false;
        for (int i = 0; i < 64; i++) {
            auto frame = testclient::encodeFrame(
                testclient::makeMessage(i % 2 ? kUnbindDevice : kBindDevice, nullptr, kFloodedAddress), false);
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        // Reads in large pieces, as a client that keeps up does. A text is short enough to
        // leave plain, so its type is the first byte of its frame's body.
        reader = std::thread([this] {
            std::vector<uint8_t> stream;
            std::vector<uint8_t> buffer(1 << 16);
            while (!doneReading) {
                struct pollfd ready = {client.fd(), POLLIN, 0};
                if (poll(&ready, 1, 100) <= 0)
                    continue;
                ssize_t n = read(client.fd(), buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                stream.insert(stream.end(), buffer.begin(), buffer.begin() + n);
                size_t at = 0;
                while (stream.size() - at > 8) {
                    uint32_t compressed = testclient::getU32(&stream[at]);
                    uint64_t body = compressed ? compressed : testclient::getU32(&stream[at + 4]);
                    if (stream.size() - at < 8 + body)
                        break;
                    texts += compressed == 0 && stream[at + 8] == kText;
                    at += 8 + body;
                }
                stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
            }
        });
        writer = std::thread([this] { send(kFloodRequests); });
        return true;
    }
    void send(int requests)
    {
        for (int i = 0; i < requests / 64 && client.sendRaw(burst.data(), burst.size()); i++)
            sent += 64;
    }
    // Sends its last requests and closes its side of the connection at once, as a client
    // that goes away does; what the daemon still sends is read on until close().
    void sendLastAndGo()
    {
        writer.join();
        send(kLastRequests);
        shutdown(client.fd(), SHUT_WR);
    }
    void close()
    {
        doneReading = true;
        reader.join();
        client.close();
    }
    // A test that stopped half-way ends its threads too (a blocked send fails).
    ~Flooder()
    {
        doneReading = true;
        if (client.fd() >= 0)
            shutdown(client.fd(), SHUT_RDWR);
        if (writer.joinable())
            writer.join();
        if (reader.joinable())
            reader.join();
    }
};

// Sends a bind and waits for its MSG_BIND_RESULT; the milliseconds it took, or -1.
int64_t bindAndWait(Client &client, uint32_t address, int timeoutMs)
{
    int64_t begin = testclient::nowMs();
    if (!client.send(testclient::makeMessage(kBindDevice, nullptr, address)))
        return -1;
    Frame frame;
    bool answered = client.waitFor(
        [address](const Frame &f) {
            return f.message.type() == kBindResult && f.message.address() == address;
        },
        frame, timeoutMs);
    return answered ? testclient::nowMs() - begin : -1;
}

// The connection a log line names after the text, or -1.
int connectionAfter(const std::string &line, const std::string &text)
{
    size_t at = line.find(text);
    return at == std::string::npos ? -1 : atoi(line.c_str() + at + text.size());
}

// A flooder's connection has ended when its peer's close was read, or when the daemon
// removed it because its answers piled up unread (a flooder reads them on a loaded
// machine more slowly than the daemon makes them): either way it is no longer open.
std::set<int> endedConnections(const std::string &log)
{
    std::set<int> ended;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("remotely disconnected") != std::string::npos ||
            line.find("successfully removed (reason:send queue full)") != std::string::npos)
            ended.insert(connectionAfter(line, "Connection "));
    return ended;
}

// The flood of eight connections holds up another client's bind for a small share of the
// flood's binds (judged by what was carried out meanwhile, not by time: on a loaded machine
// everything is slow); once the
// flooders have closed their connections, none of their requests is carried out any more.
TEST(BindSystemTest, AFloodOfEightConnectionsHoldsUpNoOtherBindAndEndsWithTheirConnections)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(kLoopbackConfig)) << daemon.log();
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < 8; i++) {
        flooders.push_back(std::make_unique<Flooder>());
        ASSERT_TRUE(flooders.back()->start(daemon.port()));
    }
    Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", daemon.port()));
    // The flood is well under way: every flooder has sent thousands of requests.
    auto underWay = [&] {
        for (auto &flooder : flooders)
            if (flooder->sent < kFloodRequests / 2)
                return false;
        return true;
    };
    for (int i = 0; i < 1000 && !underWay(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(underWay());

    // Each bind carried out for a flooder answers it with a text.
    auto textsSeen = [&] {
        int total = 0;
        for (auto &flooder : flooders)
            total += flooder->texts;
        return total;
    };
    int floodBeforeTheBind = textsSeen();
    ASSERT_GE(bindAndWait(client, kFirstBind, kAnswerTimeoutMs), 0) << "no answer";
    int whileTheBindWaited = textsSeen() - floodBeforeTheBind;

    for (auto &flooder : flooders)
        flooder->sendLastAndGo();
    // The daemon answers every request the flooders sent before they went.
    for (int waited = 0; waited < kFloodEndTimeoutMs && endedConnections(daemon.log()).size() < 8; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(endedConnections(daemon.log()).size(), 8u) << daemon.log().substr(0, 4000);
    // A bind the daemon was carrying out as a connection went ends (within microseconds),
    // and its answer reaches the flooder.
    int carriedOut = textsSeen();
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (textsSeen() == carriedOut)
            break;
        carriedOut = textsSeen();
    }

    EXPECT_GT(carriedOut, 0) << "the flooders' binds were carried out while they were there";
    EXPECT_LE(whileTheBindWaited * kFloodShareOfOneWait, carriedOut)
        << whileTheBindWaited << " of the flood's " << carriedOut << " binds were carried out while the bind waited";

    // The queue is served on: this bind's answer comes after anything still queued before it.
    EXPECT_GE(bindAndWait(client, kSecondBind, kAnswerTimeoutMs), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(textsSeen(), carriedOut) << "binds of connections that had gone were carried out";
    for (auto &flooder : flooders)
        flooder->close();
    client.close();
    int elapsed = 0;
    EXPECT_EQ(daemon.stop(20000, &elapsed), 0) << daemon.output();
}

// Ten clients each send eight binds and close at once, their close arriving with the binds
// (as a client that goes away mid-way does): the daemon knows the connection is gone before
// it takes any of them from the queue, and carries none of them out.
TEST(BindSystemTest, TenConnectionsThatQueueEightBindsAndCloseAtOnceHaveNoneCarriedOut)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(kLoopbackConfig)) << daemon.log();
    constexpr uint32_t kFirstAddress = 50; // connection i binds 50 + i, which no device has
    for (uint32_t i = 0; i < 10; i++) {
        Client going;
        ASSERT_TRUE(going.connect("127.0.0.1", daemon.port()));
        // Corked: the binds and the close leave in one segment.
        int cork = 1;
        ASSERT_EQ(setsockopt(going.fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
        std::vector<uint8_t> binds;
        for (int n = 0; n < 8; n++) {
            auto frame = testclient::encodeFrame(testclient::makeMessage(kBindDevice, nullptr, kFirstAddress + i), false);
            binds.insert(binds.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(going.sendRaw(binds.data(), binds.size()));
        shutdown(going.fd(), SHUT_WR);
        going.close();
    }
    for (int i = 0; i < 600 && countOf(daemon.log(), "remotely disconnected") < 10; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(countOf(daemon.log(), "remotely disconnected"), 10u) << daemon.log();
    // Connections take turns in the queue, one request each: after nine turns of this
    // client every request queued before its first was decided.
    Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", daemon.port()));
    for (int turn = 0; turn < 9; turn++)
        ASSERT_GE(bindAndWait(client, kFirstBind, 30000), 0) << turn;
    std::string log = daemon.log();
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(countOf(log, "Error binding device " + std::to_string(kFirstAddress + i) + " "), 0u)
            << "a bind of a closed connection was carried out\n"
            << log;
    EXPECT_EQ(countOf(log, "Error binding device 98 "), 1u) << "the client's own binds were";
    client.close();
    int elapsed = 0;
    EXPECT_EQ(daemon.stop(20000, &elapsed), 0) << daemon.output();
}

// One client sends thousands of messages of an unknown type, refused nickname changes and
// binds of a device that does not exist: each kind costs a line or two while it lasts, and
// its count is logged when the connection ends (here at the stop).
TEST(BindSystemTest, AFloodOfRefusedMessagesCostsAFewLogLinesAndItsCountIsLoggedAtTheEnd)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(kLoopbackConfig)) << daemon.log();
    Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", daemon.port()));
    std::vector<uint8_t> badNickname(72, 0);
    badNickname[0] = 0x34; // vendor 0x1234
    badNickname[1] = 0x12;
    memcpy(badNickname.data() + 8, "a,b", 3); // the nickname: a comma is refused
    struct Kind {
        testclient::Message message;
        int count;
        const char *counted;
    } kinds[] = {
        {testclient::makeMessage(69), 50000, "messages of unknown types"},
        {testclient::makeMessage(kSetNickname, nullptr, 0, badNickname), 3000, "refused nickname changes"},
    };
    size_t linesBefore = countOf(daemon.log(), "\n");
    for (const Kind &kind : kinds) {
        auto frame = testclient::encodeFrame(kind.message, false);
        std::vector<uint8_t> burst;
        for (int n = 0; n < 100; n++)
            burst.insert(burst.end(), frame.begin(), frame.end());
        for (int n = 0; n < kind.count / 100; n++)
            ASSERT_TRUE(client.sendRaw(burst.data(), burst.size()));
    }
    // Binds of a device that does not exist, eight at a time (none refused for a full queue).
    constexpr int kMissingBinds = 800;
    auto bindFrame = testclient::encodeFrame(testclient::makeMessage(kBindDevice, nullptr, kFloodedAddress), false);
    for (int n = 0; n < kMissingBinds / 8; n++) {
        for (int b = 0; b < 8; b++)
            ASSERT_TRUE(client.sendRaw(bindFrame.data(), bindFrame.size()));
        for (int b = 0; b < 8; b++) {
            Frame frame;
            ASSERT_TRUE(client.waitFor([](const Frame &f) { return f.message.type() == kBindResult; }, frame, 30000))
                << n;
        }
    }
    std::string log = daemon.log();
    EXPECT_LE(countOf(log, "\n") - linesBefore, 8u) << "a line or two per kind\n" << log.substr(0, 4000);
    EXPECT_EQ(countOf(log, "unknown message of type 69"), 1u);
    EXPECT_EQ(countOf(log, "refused: the nickname holds"), 1u);
    EXPECT_EQ(countOf(log, "Error binding device 99 "), 1u);
    client.close();
    int elapsed = 0;
    EXPECT_EQ(daemon.stop(20000, &elapsed), 0) << daemon.output();
    log = daemon.log();
    for (const Kind &kind : kinds)
        EXPECT_EQ(countOf(log, " sent " + std::to_string(kind.count) + " " + kind.counted + " in all, " +
                                   std::to_string(kind.count - 1) + " of them not logged"),
                  1u)
            << kind.counted << "\n" << log.substr(0, 4000);
    EXPECT_EQ(countOf(log, " sent " + std::to_string(kMissingBinds) + " binds of devices that do not exist in all, " +
                               std::to_string(kMissingBinds - 1) + " of them not logged"),
              1u)
        << log.substr(0, 4000);
}

} // namespace
