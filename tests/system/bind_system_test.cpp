// Binds through the real daemon over loopback while other connections flood the bind
// queue. The machine's USB devices are not used: the binds name an address no device has,
// which the daemon answers (MSG_TEXT, then MSG_BIND_RESULT with BIND_ERROR) and logs as
// "Error binding device <address> ... to connection <id>, ...", so every bind carried out
// shows in the log, in the order the daemon carried them out. The test judges the daemon
// by that order, never by the time things took: on a loaded machine everything is slow.
#include "client/test_client.h"
#include "system/daemon_process.h"
#include "system/loopback_daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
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
// No device has these addresses.
constexpr uint32_t kFloodedAddress = 99;
constexpr uint32_t kFirstBind = 98;

// The daemon carries out a few thousand of these binds a second (each is logged), far
// fewer than a flooder sends in that time. Each flooder sends this many requests first,
// and this many binds just before it goes (so that it goes with its share of the queue
// full of binds).
constexpr int kFloodRequests = 8192;
constexpr int kLastRequests = 2048;
// A connection has at most 8 requests queued and the connections take turns, so the other
// client's bind waits for a few dozen of the flood's binds, a few hundredths of the flood
// (a queue served in arrival order makes it wait for nearly all of it). The share allowed
// leaves room for the daemon reading the bind late on a loaded machine.
constexpr size_t kFloodShareOfOneWait = 8;
// Binds of the flooders logged after their connection's end: the one in progress as a
// connection ended, one at most for each. A daemon that carries out what a gone
// connection had queued carries out about 8 per flooder.
constexpr size_t kBindsAfterTheEnds = 8;
// These waits end at what the test waits for; a daemon that never gets there still fails.
constexpr int kAnswerTimeoutMs = 120000;
constexpr int kFloodEndTimeoutMs = 300000;

// A connection that sends binds and unbinds of one device as fast as it can, reading and
// dropping whatever comes back so that its answers seldom fill the daemon's send queue.
struct Flooder {
    Client client;
    std::atomic<bool> doneReading{false};
    std::atomic<int> sent{0};
    std::thread writer;
    std::thread reader;
    std::vector<uint8_t> burst;
    std::vector<uint8_t> lastBurst;

    bool start(uint16_t port)
    {
        if (!client.connect("127.0.0.1", port))
            return false;
        for (int i = 0; i < 64; i++) {
            auto frame = testclient::encodeFrame(
                testclient::makeMessage(i % 2 ? kUnbindDevice : kBindDevice, nullptr, kFloodedAddress), false);
            burst.insert(burst.end(), frame.begin(), frame.end());
            frame = testclient::encodeFrame(testclient::makeMessage(kBindDevice, nullptr, kFloodedAddress), false);
            lastBurst.insert(lastBurst.end(), frame.begin(), frame.end());
        }
        reader = std::thread([this] {
            std::vector<uint8_t> buffer(1 << 16);
            while (!doneReading) {
                struct pollfd ready = {client.fd(), POLLIN, 0};
                if (poll(&ready, 1, 100) > 0 && read(client.fd(), buffer.data(), buffer.size()) <= 0)
                    break;
            }
        });
        writer = std::thread([this] { send(burst, kFloodRequests); });
        return true;
    }
    void send(const std::vector<uint8_t> &requests, int count)
    {
        for (int i = 0; i < count / 64 && client.sendRaw(requests.data(), requests.size()); i++)
            sent += 64;
    }
    // Sends its last requests and closes its side of the connection at once, as a client
    // that goes away does; what the daemon still sends is read on until close().
    void sendLastAndGo()
    {
        writer.join();
        send(lastBurst, kLastRequests);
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

// Sends a bind and waits for its MSG_BIND_RESULT; false when none came within the timeout.
bool bindAndWait(Client &client, uint32_t address, int timeoutMs)
{
    if (!client.send(testclient::makeMessage(kBindDevice, nullptr, address)))
        return false;
    Frame frame;
    return client.waitFor(
        [address](const Frame &f) {
            return f.message.type() == kBindResult && f.message.address() == address;
        },
        frame, timeoutMs);
}

std::string floodBindLine()
{
    return "Error binding device " + std::to_string(kFloodedAddress) + " ";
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
int endedConnection(const std::string &line)
{
    if (line.find("remotely disconnected") != std::string::npos ||
        line.find("successfully removed (reason:send queue full)") != std::string::npos)
        return connectionAfter(line, "Connection ");
    return -1;
}

std::set<int> endedConnections(const std::string &log)
{
    std::set<int> ended;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (int id = endedConnection(line); id >= 0)
            ended.insert(id);
    return ended;
}

// The flood's binds carried out after their connection had ended, as the log orders them.
size_t floodBindsAfterTheirEnd(const std::string &log)
{
    std::set<int> ended;
    size_t after = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (int id = endedConnection(line); id >= 0)
            ended.insert(id);
        else if (line.find(floodBindLine()) != std::string::npos)
            after += ended.count(connectionAfter(line, " to connection ")) > 0;
    }
    return after;
}

// The flood of eight connections holds up another client's bind for a small share of the
// flood; once the flooders have closed their connections, none of their requests is
// carried out any more.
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
    for (int i = 0; i < 6000 && !underWay(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(underWay());

    size_t floodBeforeTheBind = countOf(daemon.log(), floodBindLine());
    ASSERT_TRUE(bindAndWait(client, kFirstBind, kAnswerTimeoutMs)) << "no answer";

    for (auto &flooder : flooders)
        flooder->sendLastAndGo();
    // The daemon answers every request the flooders sent before they went.
    for (int waited = 0; waited < kFloodEndTimeoutMs && endedConnections(daemon.log()).size() < 8; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(endedConnections(daemon.log()).size(), 8u) << daemon.log().substr(0, 4000);
    // The requests of one device are carried out in the order they came, so this bind's
    // answer comes once the daemon has dealt with every flood request queued before it.
    ASSERT_TRUE(bindAndWait(client, kFloodedAddress, kAnswerTimeoutMs)) << "no answer";

    std::string log = daemon.log();
    // Less the other client's bind of the flooded device, just made.
    size_t flood = countOf(log, floodBindLine()) - 1;
    size_t whileTheBindWaited =
        countOf(log.substr(0, log.find("Error binding device " + std::to_string(kFirstBind) + " ")), floodBindLine()) -
        floodBeforeTheBind;
    EXPECT_LE(whileTheBindWaited * kFloodShareOfOneWait, flood)
        << whileTheBindWaited << " of the flood's " << flood << " binds were carried out while the bind waited";
    EXPECT_LE(floodBindsAfterTheirEnd(log), kBindsAfterTheEnds) << "binds of connections that had gone were carried out";
    for (auto &flooder : flooders)
        flooder->close();
    client.close();
    int elapsed = 0;
    EXPECT_EQ(daemon.stop(20000, &elapsed), 0) << daemon.output();
}

} // namespace
