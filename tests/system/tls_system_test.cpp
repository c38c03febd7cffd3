// The real daemon with a certificate: clients speak TLS to it, certificates made by the
// openssl command when the suite starts.
#include "client/test_client.h"
#include "server/handshake_log.h"
#include "server/handshake_slots.h"
#include "system/loopback_daemon.h"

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

const uint32_t kEcho[5] = {0x01020304, 0xA0B0C0D0, 7, 0xFFFFFFFF, 0x55AA55AA};

std::string runCommand(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    pclose(pipe);
    return output;
}

class TlsSystemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/twusbd-certs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        certs = pattern;
        std::string command = std::string("bash '") + TWUSBD_CERT_SCRIPT + "' '" + certs + "' 2>&1";
        std::string output = runCommand(command + " && echo made");
        ASSERT_NE(output.find("made"), std::string::npos) << output;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(certs); }

    static std::string cert(const std::string &name) { return certs + "/" + name; }
    // A loopback daemon whose clients speak TLS, with the extra settings given.
    static std::string config(const std::string &extra = "", const std::string &server = "server.pem")
    {
        return "NetworkInterface=127.0.0.1\nSSLPort=0\nUseAVAHI=0\nPingInterval=3600\nPingTimeout=3600\n"
               "SSLCert=" +
               cert(server) + "\n" + extra;
    }
    // Connects and completes the handshake presenting certificateFile (none when empty).
    static bool connectTls(Client &client, uint16_t port, const std::string &certificateFile = "",
                           int timeoutMs = 10000)
    {
        std::string error;
        return client.connect("127.0.0.1", port, timeoutMs) && client.startTls(certificateFile, timeoutMs, &error);
    }
    static bool echoes(Client &client)
    {
        Frame frame;
        return client.send(testclient::makeMessage(2, kEcho)) && client.waitReply(kEcho, frame, 5000) &&
               frame.message.type() == 17;
    }
    static void expectCleanStop(Daemon &daemon)
    {
        int elapsed;
        // A sanitizer report would make the exit status non-zero.
        EXPECT_EQ(daemon.stop(10000, &elapsed), 0) << daemon.output() << daemon.log();
    }

    static std::string certs;
};

std::string TlsSystemTest::certs;

TEST_F(TlsSystemTest, OpensslClientVerifiesTheServerAndFramesFlowBothWays)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config("CompressionLimit=40\n"))) << daemon.log();
    std::string output = runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(daemon.port()) +
                                    " -CAfile '" + cert("ca.pem") + "' </dev/null 2>&1");
    EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;

    Client client;
    ASSERT_TRUE(connectTls(client, daemon.port()));
    EXPECT_TRUE(echoes(client));
    // The greeting, asked for in a compressed frame; then the 45-byte blank-query reply,
    // above the limit, comes back compressed.
    const struct {
        uint8_t type;
        bool compress;
        uint8_t replyType;
        size_t replySize;
        int replyCompressed; // -1: either
    } requests[] = {{0, true, 1, 477, -1}, {33, false, 34, 45, 1}};
    for (const auto &r : requests) {
        Frame frame;
        ASSERT_TRUE(client.send(testclient::makeMessage(r.type, kEcho), r.compress));
        ASSERT_TRUE(client.waitReply(kEcho, frame, 5000));
        EXPECT_EQ(frame.message.type(), r.replyType);
        EXPECT_EQ(frame.message.bytes.size(), r.replySize);
        if (r.replyCompressed >= 0) {
            EXPECT_EQ(frame.compressedSize != 0, r.replyCompressed == 1);
        }
    }

    // A plain client on the TLS port fails the handshake and the listener goes on.
    Client plain;
    ASSERT_TRUE(plain.connect("127.0.0.1", daemon.port()));
    ASSERT_TRUE(plain.send(testclient::makeMessage(2, kEcho)));
    EXPECT_TRUE(plain.waitClosed(5000));
    EXPECT_TRUE(daemon.waitLog("Error in SSL_accept, error:"));
    EXPECT_TRUE(echoes(client));
    expectCleanStop(daemon);
}

struct ClientCertificateCase {
    const char *caFile;
    const char *extra;
    const char *clientCert; // "" for none
    const char *line;       // the line that refuses it, or "" when it is accepted
};

TEST_F(TlsSystemTest, ClientCertificatesAreCheckedWithOpensslsVerdict)
{
    const ClientCertificateCase cases[] = {
        {"ca.pem", "", "", "Error in SSL_accept, error:0A0000C7:SSL routines::peer did not return a certificate"},
        {"ca.pem", "", "client.pem", ""},
        {"ca.pem", "", "expired.pem", "SSL verification (passed in) error: certificate has expired"},
        {"ca.pem", "", "selfsigned.pem", "SSL verification (passed in) error: self-signed certificate"},
        // A self-signed certificate that the administrator trusts.
        {"ca-selfsigned.pem", "", "selfsigned.pem", ""},
        {"ca-crl.pem", "SSLUseCRL=1\n", "revoked.pem", "SSL verification (passed in) error: certificate revoked"},
        {"ca-crl.pem", "SSLUseCRL=1\n", "client.pem", ""},
        {"ca.pem", "SSLUseCRL=1\n", "client.pem", "SSL verification (passed in) error: unable to get certificate CRL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.caFile) + " " + c.extra + " " + c.clientCert);
        Daemon daemon;
        ASSERT_TRUE(daemon.start(
            config(std::string("SSLUseClientCerts=1\nSSLCAFile=") + cert(c.caFile) + "\n" + c.extra)))
            << daemon.log();
        Client client;
        std::string certificate = *c.clientCert ? cert(c.clientCert) : "";
        ASSERT_TRUE(client.connect("127.0.0.1", daemon.port()));
        std::string error;
        bool handshake = client.startTls(certificate, 10000, &error);
        EXPECT_TRUE(daemon.waitLog("Using SSLCAFile " + cert(c.caFile)));
        if (*c.line == '\0') {
            ASSERT_TRUE(handshake) << error;
            EXPECT_TRUE(echoes(client));
            EXPECT_TRUE(daemon.waitLog("SSL connection peer certificate accepted, Subject: /CN=twusbd test "));
        } else {
            // With TLS 1.3 the client may finish its side before the server refuses it.
            EXPECT_TRUE(!handshake || client.waitClosed(5000));
            EXPECT_TRUE(daemon.waitLog(c.line)) << daemon.log();
            EXPECT_EQ(daemon.log().find("connected as connection"), std::string::npos);
        }
        expectCleanStop(daemon);
    }
}

// A file that breaks after the start fails the connections made meanwhile, and mended, it
// serves the next one: the files are read again for every connection.
TEST_F(TlsSystemTest, CertificateFilesAreReadAgainForEveryConnection)
{
    std::string changing = cert("changing.pem");
    std::filesystem::copy_file(cert("server.pem"), changing, std::filesystem::copy_options::overwrite_existing);
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config("", "changing.pem"))) << daemon.log();
    std::filesystem::remove(changing);
    Client client;
    EXPECT_FALSE(connectTls(client, daemon.port()));
    EXPECT_TRUE(daemon.waitLog("Error in SSL_CTX_use_certificate_file, error:"));
    std::filesystem::copy_file(cert("server-encrypted.pem"), changing);
    // An encrypted key fails at once: there is nobody to ask for the passphrase.
    EXPECT_FALSE(connectTls(client, daemon.port()));
    EXPECT_TRUE(daemon.waitLog("Error in SSL_CTX_use_PrivateKey_file, error:"));
    std::filesystem::copy_file(cert("server.pem"), changing, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(connectTls(client, daemon.port()));
    EXPECT_TRUE(echoes(client));
    expectCleanStop(daemon);
    std::filesystem::remove(changing);
}

// The CA file is named once, when the server starts: clients that send a byte and go add
// no line of their own before any limit applies.
TEST_F(TlsSystemTest, TheCaFileIsNamedOnceAtStartNotForEveryClient)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config("SSLUseClientCerts=1\nSSLCAFile=" + cert("ca.pem") + "\n"))) << daemon.log();
    const std::string line = "Using SSLCAFile " + cert("ca.pem") + "\n";
    EXPECT_EQ(countOf(daemon.log(), line), 1u) << daemon.log();
    const uint8_t oneByte[] = {0x16};
    for (int i = 0; i < 5; i++) {
        Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", daemon.port()));
        ASSERT_TRUE(client.sendRaw(oneByte, sizeof oneByte));
        client.close();
    }
    Client client;
    ASSERT_TRUE(connectTls(client, daemon.port(), cert("client.pem")));
    EXPECT_TRUE(echoes(client));
    EXPECT_EQ(countOf(daemon.log(), line), 1u) << daemon.log();
    expectCleanStop(daemon);
}

TEST_F(TlsSystemTest, SilentClientsDelayNobodyAndNeverHoldUpAStop)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config())) << daemon.log();
    // Were handshakes taken one after the other, these three would hold the next client
    // for the handshake limit each.
    Client silent[3];
    for (auto &s : silent)
        ASSERT_TRUE(s.connect("127.0.0.1", daemon.port()));
    int64_t begin = testclient::nowMs();
    // One that begins its handshake and stalls has the whole handshake limit.
    Client stalledMidway;
    ASSERT_TRUE(stalledMidway.connect("127.0.0.1", daemon.port()));
    const uint8_t recordStart = 0x16; // the first byte of a TLS handshake record
    ASSERT_TRUE(stalledMidway.sendRaw(&recordStart, 1));
    Client client;
    ASSERT_TRUE(connectTls(client, daemon.port()));
    EXPECT_LT(testclient::nowMs() - begin, 4000);
    EXPECT_TRUE(echoes(client));
    // A client that sends nothing is given up after the short wait for its first bytes.
    for (auto &s : silent)
        EXPECT_TRUE(s.waitClosed(8000));
    int64_t silentClosed = testclient::nowMs() - begin;
    EXPECT_GE(silentClosed, 1500);
    EXPECT_TRUE(daemon.waitLog("Error in SSL_accept, the client did not begin the handshake in time (client 127.0.0.1)"));
    // A handshake that never ends is given up, and its client closed.
    EXPECT_TRUE(stalledMidway.waitClosed(20000));
    EXPECT_GE(testclient::nowMs() - begin, 9000);
    EXPECT_TRUE(daemon.waitLog("Error in SSL_accept, the client did not complete the handshake in time"));
    EXPECT_TRUE(echoes(client));

    Client stalled;
    ASSERT_TRUE(stalled.connect("127.0.0.1", daemon.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int elapsed = 0;
    EXPECT_EQ(daemon.stop(10000, &elapsed), 0) << daemon.log();
    EXPECT_LT(elapsed, kPromptStopMs);
}

// Opens TCP connections to a loopback port at a steady rate, from the given source
// addresses in turn, sends nothing on them and closes each once the server has closed it.
// Bounded in count and in time; every descriptor is closed when it stops.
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

private:
    struct Idle {
        int fd;
        int64_t openedMs;
    };
    static constexpr int64_t kLongestHoldMs = 30000;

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
        for (const Idle &i : idle_)
            close(i.fd);
    }

    uint16_t port_;
    std::vector<std::string> sources_;
    int intervalMs_;
    int limit_;
    std::vector<Idle> idle_;
    std::atomic<bool> stop_{false};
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
                if (!client.connect("127.0.0.1", daemon.port(), 5000, clientSources[c]) ||
                    !client.startTls("", 5000, &error) || !client.send(testclient::makeMessage(0, kEcho)) ||
                    !client.waitReply(kEcho, frame, 5000) || frame.message.type() != 1)
                    return;
                took[c] = testclient::nowMs() - begin;
                if (took[c] <= 5000)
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
    flood.stop();
    // Silent clients were dropped soon after their short wait, not held for the handshake
    // limit; what the daemon held stayed within its handshake slots.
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
    if (!client.connect("127.0.0.1", port, 5000, source) || !client.startTls("", 5000, &error) ||
        !client.send(testclient::makeMessage(0, kEcho)) || !client.waitReply(kEcho, frame, 5000) ||
        frame.message.type() != 1)
        return -1;
    return testclient::nowMs() - begin;
}

TEST_F(TlsSystemTest, ClientsStalledMidHandshakeFromOneAddressLockOutNoClientOfAnother)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config())) << daemon.log();
    int threadsBefore = processUse(daemon.pid()).threads;
    // As many as may be unfinished at once, each with the first byte of a handshake record
    // and nothing more: a few of them run, the others queue behind their address's limit.
    std::vector<Client> stalled(HANDSHAKE_LIMIT);
    const uint8_t recordStart = 0x16;
    for (auto &s : stalled) {
        ASSERT_TRUE(s.connect("127.0.0.1", daemon.port(), 5000, "127.0.0.1"));
        ASSERT_TRUE(s.sendRaw(&recordStart, 1));
    }
    // Each has a handshake thread of its own once it was accepted.
    int64_t waitBegin = testclient::nowMs();
    while (processUse(daemon.pid()).threads < threadsBefore + HANDSHAKE_LIMIT &&
           testclient::nowMs() - waitBegin < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(processUse(daemon.pid()).threads, threadsBefore + HANDSHAKE_LIMIT);
    // Time for those threads to see their byte, so that the stalled ones stand queued when
    // the others come (not needed for them to be served: that is what the test is about).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    constexpr int kClients = 30;
    std::vector<int64_t> took(kClients, -1);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++)
        threads.emplace_back([&, c] { took[c] = greetedAfterMs(daemon.port(), "127.0.0.2"); });
    for (auto &t : threads)
        t.join();
    int served = 0;
    std::string times;
    for (int64_t t : took) {
        served += t >= 0 && t <= 5000 ? 1 : 0;
        times += std::to_string(t) + " ms ";
    }
    EXPECT_EQ(served, kClients) << times << "\n" << daemon.log();
    // Room was made among the stalled ones.
    EXPECT_EQ(daemon.log().find("too many handshakes at once (client 127.0.0.2)"), std::string::npos)
        << daemon.log();
    expectCleanStop(daemon);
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
                if (client.connect("127.0.0.1", daemon.port(), 5000, "127.0.0.3") &&
                    client.sendRaw(bogus, sizeof bogus) && client.waitClosed(5000))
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

TEST_F(TlsSystemTest, HundredClientsGetTwoHundredEchoesEachInOrder)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config())) << daemon.log();
    constexpr int kClients = 100;
    constexpr uint32_t kEchoes = 200;
    std::atomic<int> served{0};
    std::atomic<int> unconnected{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++) {
        threads.emplace_back([&, c] {
            Client client;
            // A hundred from one address run a few handshakes at a time: the last waits for the
            // others, which takes long under a sanitizer on a loaded machine.
            if (!connectTls(client, daemon.port(), "", 120000)) {
                unconnected++;
                return;
            }
            for (uint32_t i = 0; i < kEchoes; i++) {
                const uint32_t echo[5] = {static_cast<uint32_t>(c), i, 0, 0, 0};
                if (!client.send(testclient::makeMessage(2, echo)))
                    return;
            }
            for (uint32_t i = 0; i < kEchoes; i++) {
                Frame frame;
                if (client.recvFrame(frame, 30000) != testclient::RecvResult::Ok || frame.message.type() != 17 ||
                    frame.message.echo(0) != static_cast<uint32_t>(c) || frame.message.echo(1) != i)
                    return;
            }
            served++;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(served.load(), kClients) << unconnected.load() << " not connected\n" << daemon.log();
    expectCleanStop(daemon);
}

// A client machine waiting for the server to connect to it, on a loopback port.
class ReverseClientMachine {
public:
    ReverseClientMachine()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~ReverseClientMachine() { close(fd_); }
    uint16_t port() const { return port_; }
    // The server's next connection within timeoutMs, taken over by client; false when none came.
    bool accept(Client &client, int timeoutMs)
    {
        struct pollfd entry = {fd_, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) != 1)
            return false;
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        client.adopt(fd);
        return true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST_F(TlsSystemTest, ReverseClientIsConnectedOnceServedAndConnectedAgainAfterItWentAway)
{
    ReverseClientMachine machine;
    ASSERT_NE(machine.port(), 0);
    // Entries the pass must get past: an IPv6 address without a port (split at its last
    // colon), a host that begins with a space, a host longer than its field.
    std::string tooLong(300, 'a');
    Daemon daemon;
    ASSERT_TRUE(daemon.start("NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nPingInterval=1\nPingTimeout=3\n"
                             "ReverseClientsRetryPeriod=1\nReverseClients=::1, nosuchhost.invalid,," +
                             tooLong + ":1,127.0.0.1:" + std::to_string(machine.port()) + "\n"))
        << daemon.log();
    Client client;
    ASSERT_TRUE(machine.accept(client, 5000));
    Frame frame;
    ASSERT_TRUE(client.send(testclient::makeMessage(0, kEcho)));
    ASSERT_TRUE(client.waitReply(kEcho, frame, 5000));
    EXPECT_EQ(frame.message.type(), 1);
    // Several passes while the connection is up make no second one.
    Client second;
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(echoes(client));
        EXPECT_FALSE(machine.accept(second, 500));
    }
    // Each bad entry is told once, not at each of those passes.
    std::string log = daemon.log();
    EXPECT_EQ(countOf(log, "calling getaddrinfo for reverse client ::1"), 1u) << log;
    EXPECT_EQ(countOf(log, "calling getaddrinfo for reverse client  nosuchhost.invalid:7573"), 1u) << log;
    EXPECT_EQ(countOf(log, "Ignoring reverse client entry of 302 characters"), 1u) << log;

    // Gone: once its record has timed out, a later pass connects again.
    client.close();
    ASSERT_TRUE(machine.accept(second, 15000)) << daemon.log();
    EXPECT_TRUE(echoes(second));
    expectCleanStop(daemon);
}

TEST_F(TlsSystemTest, ReverseClientSpeaksTlsWithTheServerSideOfTheHandshake)
{
    ReverseClientMachine machine;
    ASSERT_NE(machine.port(), 0);
    Daemon daemon;
    ASSERT_TRUE(daemon.start(config("ReverseClientsRetryPeriod=1\nReverseClients=127.0.0.1:" +
                                    std::to_string(machine.port()) + "\n")))
        << daemon.log();
    Client client;
    ASSERT_TRUE(machine.accept(client, 5000));
    std::string error;
    ASSERT_TRUE(client.startTls("", 10000, &error)) << error;
    EXPECT_TRUE(echoes(client));
    expectCleanStop(daemon);
}

} // namespace
