// The real daemon with a certificate: clients speak TLS to it, certificates made by the
// openssl command when the suite starts.
#include "client/test_client.h"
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
