// The real daemon with a certificate under hostile load: silent and idle clients, clients
// stalled mid-handshake and floods of bogus handshakes lock no other client out, hold up no
// stop and leave a bounded log.
#include "client/test_client.h"
#include "server/handshake_log.h"
#include "server/handshake_slots.h"
#include "server/tls.h"
#include "system/loopback_daemon.h"
#include "system/tls_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testclient::Client;
using testclient::Frame;

// How long a client waits for each step before the test gives it up: a hang guard only,
// far beyond what the slowest machine takes (what the tests see is the order of events).
constexpr int kClientHangGuardMs = 30000;

// True while the server has neither closed the client's connection nor sent on it.
bool untouchedByServer(const Client &client)
{
    struct pollfd entry = {client.fd(), POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

TEST_F(TlsSystemTest, SilentClientsDelayNobodyAndNeverHoldUpAStop)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config())) << daemon.log();
    int64_t begin = testclient::nowMs();
    // A handshake that begins and stalls has the whole handshake limit: it stays open
    // TLS_HANDSHAKE_SECONDS after its accept, and what happens before its close is seen to
    // happen within that limit, whatever the machine's load.
    Client stalledMidway;
    ASSERT_TRUE(stalledMidway.connect("127.0.0.1", daemon.port()));
    const uint8_t recordStart = 0x16; // the first byte of a TLS handshake record
    ASSERT_TRUE(stalledMidway.sendRaw(&recordStart, 1));
    // Were the waits for their first bytes taken one after the other, these six would hold
    // the next client for longer than that limit.
    Client silent[6];
    for (auto &s : silent)
        ASSERT_TRUE(s.connect("127.0.0.1", daemon.port()));
    Client client;
    ASSERT_TRUE(connectTls(client, daemon.port(), "", 60000));
    EXPECT_TRUE(untouchedByServer(stalledMidway)) << "the client was served only after the stalled handshake ended";
    EXPECT_TRUE(echoes(client));
    // A client that sends nothing is given up after the short wait for its first bytes,
    // not at the handshake limit: before the stalled one, accepted earlier, is given up.
    for (auto &s : silent)
        EXPECT_TRUE(s.waitClosed(60000));
    EXPECT_GE(testclient::nowMs() - begin, 1500);
    EXPECT_TRUE(untouchedByServer(stalledMidway)) << "silent clients were held for the whole handshake limit";
    EXPECT_TRUE(daemon.waitLog("Error in SSL_accept, the client did not begin the handshake in time (client 127.0.0.1)",
                               60000));
    // A handshake that never ends is given up, and its client closed.
    EXPECT_TRUE(stalledMidway.waitClosed(60000));
    EXPECT_GE(testclient::nowMs() - begin, 9000);
    EXPECT_TRUE(daemon.waitLog("Error in SSL_accept, the client did not complete the handshake in time", 60000));
    EXPECT_TRUE(echoes(client));

    // A stop drops the handshakes under way (one has the whole handshake limit left) rather
    // than waiting for them to end.
    Client silentAtStop, stalledAtStop;
    ASSERT_TRUE(silentAtStop.connect("127.0.0.1", daemon.port()));
    ASSERT_TRUE(stalledAtStop.connect("127.0.0.1", daemon.port()));
    ASSERT_TRUE(stalledAtStop.sendRaw(&recordStart, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int elapsed = 0;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.log();
    EXPECT_NE(daemon.log().find("Error in SSL_accept, the server is stopping (client 127.0.0.1)"), std::string::npos)
        << daemon.log();
}

// Opens TCP connections to a loopback port at a steady rate, from the given source
// addresses in turn, sends nothing on them and closes each once the server has closed it,
// also after the last was opened. Bounded in count and in time; every descriptor is closed
// when it stops.
class IdleFlood {
public:
    IdleFlood(uint16_t port, std::vector<std::string> sources, int perSecond, int limit)
        : port_(port), sources_(std::move(sources)), intervalMs_(1000 / perSecond), limit_(limit)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~IdleFlood() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int opened() const { return opened_.load(); }
    int closedByServer() const { return closedByServer_.load(); }
    bool done() const { return done_.load(); }

private:
    struct Idle {
        int fd;
        int64_t openedMs;
    };
    // A hang guard: the server closes a silent one soon after it has accepted it, which a
    // busy daemon may do long after the connection was opened.
    static constexpr int64_t kLongestHoldMs = 60000;

    bool open()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        struct sockaddr_in source = {};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, sources_[opened_ % sources_.size()].c_str(), &source.sin_addr);
        struct sockaddr_in target = {};
        target.sin_family = AF_INET;
        target.sin_port = htons(port_);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&source), sizeof source) != 0 ||
            (connect(fd, reinterpret_cast<struct sockaddr *>(&target), sizeof target) != 0 && errno != EINPROGRESS)) {
            close(fd);
            return false;
        }
        idle_.push_back({fd, testclient::nowMs()});
        opened_++;
        return true;
    }
    // Closes the connections the server closed, and any held too long.
    void reap(int waitMs)
    {
        std::vector<struct pollfd> entries;
        for (const Idle &i : idle_)
            entries.push_back({i.fd, POLLIN, 0});
        if (poll(entries.data(), entries.size(), waitMs) < 0)
            return;
        int64_t now = testclient::nowMs();
        std::vector<Idle> kept;
        for (size_t n = 0; n < idle_.size(); n++) {
            char byte;
            bool closed = (entries[n].revents & (POLLIN | POLLHUP | POLLERR)) &&
                          recv(idle_[n].fd, &byte, 1, MSG_DONTWAIT) <= 0;
            if (closed)
                closedByServer_++;
            if (closed || now - idle_[n].openedMs > kLongestHoldMs)
                close(idle_[n].fd);
            else
                kept.push_back(idle_[n]);
        }
        idle_.swap(kept);
    }
    void run()
    {
        int64_t next = testclient::nowMs();
        while (!stop_ && opened_ < limit_) {
            int64_t now = testclient::nowMs();
            if (now >= next) {
                open();
                next += intervalMs_;
                continue;
            }
            reap(static_cast<int>(next - now));
        }
        while (!stop_ && !idle_.empty())
            reap(100);
        done_ = true;
        for (const Idle &i : idle_)
            close(i.fd);
    }

    uint16_t port_;
    std::vector<std::string> sources_;
    int intervalMs_;
    int limit_;
    std::vector<Idle> idle_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> opened_{0};
    std::atomic<int> closedByServer_{0};
    std::thread thread_;
};

// A count from the daemon's /proc entries: its open descriptors and its threads.
struct ProcessUse {
    int descriptors = 0;
    int threads = 0;
};

ProcessUse processUse(pid_t pid)
{
    ProcessUse use;
    std::string dir = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(dir + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        use.descriptors++;
    std::string status = runCommand("cat " + dir + "/status");
    size_t at = status.find("Threads:");
    if (at != std::string::npos)
        use.threads = atoi(status.c_str() + at + 8);
    return use;
}

TEST_F(TlsSystemTest, FortyIdleConnectionsASecondLockNoClientOutAndTheServerStaysBounded)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config())) << daemon.log();
    // The clients that must be served: two share an address with the flood, two do not.
    const std::vector<std::string> clientSources = {"127.0.0.1", "127.0.1.2", "127.0.2.1", "127.0.2.2"};
    IdleFlood flood(daemon.port(), {"127.0.0.1", "127.0.1.1", "127.0.1.2", "127.0.1.3"}, 40, 800);
    // Long enough for the idle connections to fill what a server holds at once when each of
    // them keeps its place for the whole handshake limit.
    int64_t floodBegin = testclient::nowMs();
    ProcessUse most;
    while (testclient::nowMs() - floodBegin < 3000) {
        ProcessUse now = processUse(daemon.pid());
        most.descriptors = std::max(most.descriptors, now.descriptors);
        most.threads = std::max(most.threads, now.threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> served{0};
        std::vector<std::thread> threads;
        std::vector<int64_t> took(clientSources.size(), -1);
        for (size_t c = 0; c < clientSources.size(); c++) {
            threads.emplace_back([&, c] {
                int64_t begin = testclient::nowMs();
                Client client;
                std::string error;
                Frame frame;
                if (!client.connect("127.0.0.1", daemon.port(), kClientHangGuardMs, clientSources[c]) ||
                    !client.startTls("", kClientHangGuardMs, &error) ||
                    !client.send(testclient::makeMessage(0, kEcho)) ||
                    !client.waitReply(kEcho, frame, kClientHangGuardMs) || frame.message.type() != 1)
                    return;
                took[c] = testclient::nowMs() - begin;
                served++;
            });
        }
        for (auto &t : threads)
            t.join();
        std::string times;
        for (int64_t t : took)
            times += std::to_string(t) + " ms ";
        EXPECT_EQ(served.load(), static_cast<int>(clientSources.size()))
            << times << flood.opened() << " idle connections opened\n" << daemon.log();
        ProcessUse now = processUse(daemon.pid());
        most.descriptors = std::max(most.descriptors, now.descriptors);
        most.threads = std::max(most.threads, now.threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    // Every connection opened is closed by the server or has been held for the hang guard.
    while (!flood.done())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flood.stop();
    // Silent clients were dropped after their short wait, not kept; what the daemon held
    // stayed within its handshake slots.
    EXPECT_GT(flood.closedByServer(), flood.opened() / 2) << flood.opened();
    EXPECT_LT(most.descriptors, HANDSHAKE_SLOT_COUNT + 64);
    EXPECT_LT(most.threads, HANDSHAKE_SLOT_COUNT + 64);
    // A flood leaves a few lines, not one per client.
    EXPECT_LT(countOf(daemon.log(), "the client did not begin the handshake in time"), 10u) << daemon.log();
    expectCleanStop(daemon);
}

// Connects from source and takes the greeting over TLS; the milliseconds it took, or -1.
int64_t greetedAfterMs(uint16_t port, const std::string &source)
{
    int64_t begin = testclient::nowMs();
    Client client;
    std::string error;
    Frame frame;
    if (!client.connect("127.0.0.1", port, kClientHangGuardMs, source) ||
        !client.startTls("", kClientHangGuardMs, &error) || !client.send(testclient::makeMessage(0, kEcho)) ||
        !client.waitReply(kEcho, frame, kClientHangGuardMs) || frame.message.type() != 1)
        return -1;
    return testclient::nowMs() - begin;
}

TEST_F(TlsSystemTest, ClientsStalledMidHandshakeFromOneAddressLockOutNoClientOfAnother)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config())) << daemon.log();
    int threadsBefore = processUse(daemon.pid()).threads;
    int64_t firstAccept = testclient::nowMs();
    // As many as may be unfinished at once, each with the first byte of a handshake record
    // and nothing more: a few of them run, the others queue behind their address's limit.
    std::vector<Client> stalled(HANDSHAKE_LIMIT);
    const uint8_t recordStart = 0x16;
    for (auto &s : stalled) {
        ASSERT_TRUE(s.connect("127.0.0.1", daemon.port(), kClientHangGuardMs, "127.0.0.1"));
        ASSERT_TRUE(s.sendRaw(&recordStart, 1));
    }
    // The rule shows only while they fill every place: from when each has its handshake
    // thread to the handshake limit, TLS_HANDSHAKE_SECONDS after its accept. A daemon that
    // takes more than half of that to start them (a sanitized one among other busy
    // processes) lets the first ones reach the limit before newer clients come; the
    // clients are then served as the limit makes room, whatever the rule.
    while (processUse(daemon.pid()).threads < threadsBefore + HANDSHAKE_LIMIT &&
           testclient::nowMs() - firstAccept < TLS_HANDSHAKE_SECONDS * 1000 / 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool full = processUse(daemon.pid()).threads >= threadsBefore + HANDSHAKE_LIMIT;
    int64_t fillMs = testclient::nowMs() - firstAccept;

    constexpr int kClients = 30;
    std::vector<int64_t> took(kClients, -1);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++)
        threads.emplace_back([&, c] { took[c] = greetedAfterMs(daemon.port(), "127.0.0.2"); });
    for (auto &t : threads)
        t.join();
    std::string log = daemon.log();
    int served = 0;
    std::string times;
    for (int64_t t : took) {
        served += t >= 0 ? 1 : 0;
        times += std::to_string(t) + " ms ";
    }
    EXPECT_EQ(served, kClients) << times << "\n" << log;
    EXPECT_EQ(log.find("too many handshakes at once (client 127.0.0.2)"), std::string::npos) << log;
    expectCleanStop(daemon);
    if (!full)
        GTEST_SKIP() << "the stalled handshakes did not fill every place within " << fillMs
                     << " ms: nothing shows whether room would have been made";
    // Room was made among the stalled ones (dropped for a newer client). Locked out, a
    // client would have waited until a stalled handshake reached its limit, and nobody
    // would have been dropped.
    const std::string dropped = "dropped for a newer client, too many handshakes at once (client 127.0.0.1)";
    EXPECT_NE(log.find(dropped), std::string::npos) << "filled in " << fillMs << " ms; " << times << "\n" << log;
}

// Of the log's failed handshakes of one kind: the lines naming a client, and the clients
// the count lines say were left out.
struct FailureLines {
    int named = 0;
    int countLines = 0;
    int leftOut = 0;
};

FailureLines failureLinesOf(const std::string &log, const std::string &kind, const std::string &client)
{
    FailureLines out;
    out.named = static_cast<int>(countOf(log, kind + " (client " + client + ")"));
    const std::string counted = kind + ": ";
    for (size_t at = log.find(counted); at != std::string::npos; at = log.find(counted, at + 1)) {
        out.countLines++;
        out.leftOut += atoi(log.c_str() + at + counted.size());
    }
    return out;
}

TEST_F(TlsSystemTest, AFloodOfBogusHandshakesLeavesAFewLinesNamingAClientAndHowManyWereLeftOut)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config())) << daemon.log();
    // A handshake record with a ServerHello where the ClientHello belongs.
    const uint8_t bogus[] = {0x16, 0x03, 0x01, 0x00, 0x06, 0x02, 0x00, 0x00, 0x02, 0x03, 0x03};
    const std::string kind = "Error in SSL_accept, error:0A0000F4:SSL routines::unexpected message";
    constexpr int kSenders = 6;
    constexpr int kEach = 50;
    std::atomic<int> refused{0};
    int64_t floodBegin = testclient::nowMs();
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; t++)
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                Client client;
                if (client.connect("127.0.0.1", daemon.port(), kClientHangGuardMs, "127.0.0.3") &&
                    client.sendRaw(bogus, sizeof bogus) && client.waitClosed(kClientHangGuardMs))
                    refused++;
            }
        });
    for (auto &t : senders)
        t.join();
    int64_t floodMs = testclient::nowMs() - floodBegin;
    EXPECT_EQ(refused.load(), kSenders * kEach);
    // Every client is named or counted once the interval after the last line has passed.
    FailureLines lines;
    int64_t waitBegin = testclient::nowMs();
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lines = failureLinesOf(daemon.log(), kind, "127.0.0.3");
    } while (lines.named + lines.leftOut < refused.load() &&
             testclient::nowMs() - waitBegin < (HANDSHAKE_LOG_SECONDS + 15) * 1000);
    EXPECT_EQ(lines.named + lines.leftOut, refused.load()) << daemon.log();
    // A line naming a client, and one with a count, for each interval the flood lasted.
    int intervals = static_cast<int>(floodMs / (HANDSHAKE_LOG_SECONDS * 1000)) + 1;
    EXPECT_GE(lines.named, 1);
    EXPECT_LE(lines.named, intervals) << floodMs << " ms\n" << daemon.log();
    EXPECT_LE(lines.countLines, intervals) << floodMs << " ms\n" << daemon.log();
    EXPECT_EQ(countOf(daemon.log(), "Error in SSL_accept"), static_cast<size_t>(lines.named + lines.countLines));
    expectCleanStop(daemon);
}

} // namespace
