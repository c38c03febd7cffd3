// Starts the real daemon with a configuration of its own in a temporary directory and
// talks to it over loopback, as a client would.
#include "client/test_client.h"
#include "system/daemon_process.h"
#include "system/loopback_daemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <lz4.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using testclient::Client;
using testclient::Frame;
using testclient::RecvResult;

// Pings stay away from the byte-exact exchanges, even on a slow machine; the daemon is not
// announced on the machine's network.
const char *kLoopbackConfig = "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nCompressionLimit=-1\n"
                              "PingInterval=3600\nPingTimeout=3600\n";

std::string bashEscape(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char hex[8];
    for (uint8_t b : bytes) {
        snprintf(hex, sizeof hex, "\\x%02x", b);
        out += hex;
    }
    return out;
}

// Runs bash: writes each frame through /dev/tcp and prints the hex of the reply bytes.
std::string bashExchange(uint16_t port, const std::vector<std::vector<uint8_t>> &frames, size_t replyBytes)
{
    std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; ";
    for (const auto &frame : frames)
        script += "printf '" + bashEscape(frame) + "' >&3; ";
    script += "timeout 10 head -c " + std::to_string(replyBytes) + " <&3 | od -An -v -tx1 | tr -d ' \\n'";
    std::string command = "bash -c \"" + script + "\"";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    pclose(pipe);
    return output;
}

std::string hexOf(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char hex[4];
    for (uint8_t b : bytes) {
        snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

const uint32_t kEcho[5] = {0x01020304, 0xA0B0C0D0, 7, 0xFFFFFFFF, 0x55AA55AA};

TEST(ServerSystemTest, BashEchoPlainCompressedAndUnknownType)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(kLoopbackConfig)) << daemon.log();
    auto echo = testclient::makeMessage(2, kEcho, 112);
    auto plain = testclient::encodeFrame(echo, false);
    ASSERT_EQ(plain.size(), 41u);
    auto expectedReply = testclient::encodeFrame(testclient::makeMessage(17, kEcho, 112), false);
    ASSERT_EQ(expectedReply.size(), 41u);

    EXPECT_EQ(bashExchange(daemon.port(), {plain}, 41), hexOf(expectedReply));

    // The same request as an LZ4 block of the whole 33-byte message.
    auto zeroEcho = testclient::makeMessage(2);
    auto compressed = testclient::encodeFrame(zeroEcho, true);
    ASSERT_NE(testclient::getU32(compressed.data()), 0u);
    EXPECT_EQ(testclient::getU32(compressed.data()), 12u);
    EXPECT_EQ(compressed.size(), 20u);
    EXPECT_EQ(bashExchange(daemon.port(), {compressed}, 41),
              hexOf(testclient::encodeFrame(testclient::makeMessage(17), false)));

    // An unknown type is only logged; the echo after it is answered.
    auto unknown = testclient::encodeFrame(testclient::makeMessage(69, kEcho), false);
    EXPECT_EQ(bashExchange(daemon.port(), {unknown, plain}, 41), hexOf(expectedReply));
    EXPECT_TRUE(daemon.waitLog("Warning, this server has received an unknown message of type 69"));
    int elapsed;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.output();
}

TEST(ServerSystemTest, OversizedAndInconsistentFramesAreRefused)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(kLoopbackConfig)) << daemon.log();
    Client big;
    ASSERT_TRUE(big.connect("127.0.0.1", daemon.port()));
    uint8_t header[8];
    testclient::putU32(header, 0);
    testclient::putU32(header + 4, 9437185);
    ASSERT_TRUE(big.sendRaw(header, sizeof header));
    EXPECT_TRUE(daemon.waitLog("Error received message is too big (comp=0, uncomp=9437185)"));

    Client liar;
    ASSERT_TRUE(liar.connect("127.0.0.1", daemon.port()));
    auto m = testclient::makeMessage(2, kEcho);
    testclient::putU32(m.bytes.data() + 29, 0xFFFFFFF0u);
    ASSERT_TRUE(liar.sendRaw(testclient::encodeFrame(m, false).data(), 41));
    EXPECT_TRUE(daemon.waitLog("Error received message is inconsistent (payload=4294967280, uncomp=33)"));
    Frame frame;
    EXPECT_EQ(liar.recvFrame(frame, 200), RecvResult::Timeout);

    // Other clients are still served.
    Client good;
    ASSERT_TRUE(good.connect("127.0.0.1", daemon.port()));
    ASSERT_TRUE(good.send(testclient::makeMessage(2, kEcho)));
    ASSERT_TRUE(good.waitReply(kEcho, frame, 5000));
    EXPECT_EQ(frame.message.type(), 17);
    // A sanitizer report would make the exit status non-zero.
    int elapsed;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.output();
}

TEST(ServerSystemTest, RepliesLeaveCompressedAboveTheLimit)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start("NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nCompressionLimit=40\nPingInterval=3600\n")) << daemon.log();
    Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", daemon.port()));
    Frame frame;
    // The 45-byte blank-query reply is above 40 bytes, the 33-byte echo reply is not.
    ASSERT_TRUE(client.send(testclient::makeMessage(33, kEcho)));
    ASSERT_TRUE(client.waitReply(kEcho, frame, 5000));
    EXPECT_EQ(frame.message.type(), 34);
    EXPECT_NE(frame.compressedSize, 0u);
    EXPECT_EQ(frame.message.bytes.size(), 45u);
    ASSERT_TRUE(client.send(testclient::makeMessage(2, kEcho)));
    ASSERT_TRUE(client.waitReply(kEcho, frame, 5000));
    EXPECT_EQ(frame.message.type(), 17);
    EXPECT_EQ(frame.compressedSize, 0u);
    int elapsed;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.output();
}

TEST(ServerSystemTest, SigtermRemovesEveryConnectionAndExitsCleanly)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(kLoopbackConfig)) << daemon.log();
    Client clients[3];
    for (auto &client : clients) {
        ASSERT_TRUE(client.connect("127.0.0.1", daemon.port()));
        Frame frame;
        ASSERT_TRUE(client.send(testclient::makeMessage(2, kEcho)));
        ASSERT_TRUE(client.waitReply(kEcho, frame, 5000));
    }
    int elapsed = 0;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.log();
    std::string log = daemon.log();
    EXPECT_EQ(countOf(log, "successfully removed (reason:server shutdown)"), 3u) << log;
    for (auto &client : clients)
        EXPECT_TRUE(client.waitClosed(2000));
}

} // namespace

namespace {

// The greeting through the real daemon: every hello is answered with the server's
// information, and each connection has a uuid of its own.
TEST(ServerSystemTest, HelloIsAnsweredWithServerInformation)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(std::string(kLoopbackConfig) + "ServerName=System Test Hub\n")) << daemon.log();
    std::vector<std::vector<uint8_t>> uuids;
    for (int i = 0; i < 2; i++) {
        Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", daemon.port()));
        ASSERT_TRUE(client.send(testclient::makeMessage(0, kEcho, 5)));
        Frame frame;
        ASSERT_TRUE(client.waitReply(kEcho, frame, 5000));
        const std::vector<uint8_t> &b = frame.message.bytes;
        ASSERT_EQ(b.size(), 477u);
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(testclient::getU32(b.data() + 25), 5u);
        EXPECT_EQ(b[33], 8);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data() + 34)), "System Test Hub");
        std::string identifier(reinterpret_cast<const char *>(b.data() + 162));
        EXPECT_EQ(identifier.size(), 36u);
        EXPECT_EQ(b[217], 3);
        EXPECT_EQ(b[218], 3);
        EXPECT_EQ(b[219], 9);
        uuids.emplace_back(b.begin() + 201, b.begin() + 217);
        EXPECT_NE(uuids.back(), std::vector<uint8_t>(16, 0));
    }
    EXPECT_NE(uuids[0], uuids[1]);
    int elapsed;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.log();
}

} // namespace

namespace {

// A stop with every kind of hostile connection: one that sent requests without reading
// (its answers fill its queue, short of the limit, and hold up its send thread), one
// stopped inside a frame, one that sent the largest frame, and an idle one: a stop that
// waited on any of them would hang.
TEST(ServerSystemTest, StopWithHostileConnectionsRemovesEachAndExitsCleanly)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(kLoopbackConfig)) << daemon.log();
    Client flooder, partial, huge, idle;
    for (Client *client : {&flooder, &partial, &huge, &idle})
        ASSERT_TRUE(client->connect("127.0.0.1", daemon.port()));
    std::thread sender([&] {
        auto hello = testclient::encodeFrame(testclient::makeMessage(0), false);
        std::vector<uint8_t> burst;
        for (int i = 0; i < 256; i++)
            burst.insert(burst.end(), hello.begin(), hello.end());
        // 20 000 answers of 477 bytes: far more than the socket holds, far less than the cap.
        for (int i = 0; i < 80 && flooder.sendRaw(burst.data(), burst.size()); i++) {
        }
    });
    auto body = testclient::encodeFrame(testclient::makeMessage(2, kEcho, 0, std::vector<uint8_t>(4096, 1)), false);
    ASSERT_TRUE(partial.sendRaw(body.data(), body.size() / 2));
    auto largest = testclient::makeMessage(2, kEcho, 0, std::vector<uint8_t>(9437184 - 33, 0));
    ASSERT_TRUE(huge.send(largest, true));
    Frame reply;
    ASSERT_TRUE(huge.waitReply(kEcho, reply, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int elapsed = 0;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.log().substr(0, 3000) << daemon.output();
    sender.join();
    EXPECT_EQ(countOf(daemon.log(), "successfully removed (reason:server shutdown)"), 4u) << daemon.log();
}

} // namespace
