// The administration messages through the real daemon: the RemoteAdmin gate, renames told
// to every client and stored, the rename command, custom events, reverse-client edits and
// relays between connections.
#include "client/test_client.h"
#include "server/message.h"
#include "system/daemon_process.h"
#include "system/loopback_daemon.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testclient::Client;
using testclient::Frame;

// One pass of the reverse-client connector at start (over an empty list), then none.
const char *kConfig = "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nCompressionLimit=-1\n"
                      "PingInterval=3600\nPingTimeout=3600\nReverseClientsRetryPeriod=3600\n";
// The five values are given both to the hello and to waitReply, which picks out the hello's answer
// by them.
const uint32_t kEcho[5] = {1, 2, 3, 4, 5};

// The text's bytes with no NUL added at the end; a caller that wants one puts it in the string, as
// the "Lab bench\0" rename does.
std::vector<uint8_t> bytesOf(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A greeted client; uuid receives its connection's uuid.
bool greet(Client &client, uint16_t port, std::vector<uint8_t> *uuid = nullptr)
{
    Frame frame;
    if (!client.connect("127.0.0.1", port) || !client.send(testclient::makeMessage(MSG_HELLO, kEcho)) ||
        !client.waitReply(kEcho, frame, 5000))
        return false;
    // The connection's uuid is the 16 bytes at offsets 201 to 216 of the hello's answer; the end
    // iterator at 217 is exclusive.
    if (uuid)
        uuid->assign(frame.message.bytes.begin() + 201, frame.message.bytes.begin() + 217);
    return true;
}

bool sendText(Client &client, uint8_t type, const std::string &text)
{
    // The text goes as the message's whole payload, with no echo values and address 0.
    return client.send(testclient::makeMessage(type, nullptr, 0, bytesOf(text)));
}

std::string textAt(const Frame &frame, size_t offset)
{
    // Reads a C string from the offset up to the first NUL, so the frame must hold a NUL after the
    // text.
    return reinterpret_cast<const char *>(frame.message.bytes.data() + offset);
}

bool isType(const Frame &frame, uint8_t type)
{
    return frame.message.type() == type;
}

std::string reverseClients(Client &client)
{
    Frame frame;
    if (!client.send(testclient::makeMessage(MSG_GET_REVERSE_CLIENTS)) ||
        !client.waitFor([](const Frame &f) { return isType(f, MSG_REVERSE_CLIENTS); }, frame, 5000))
        return "<no answer>";
    // The list sits at offset 33 of the answer, where MSG_SERVER_RENAMED also carries the name.
    return textAt(frame, 33);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(AdminSystemTest, WithRemoteAdminOffConfigIniStaysByteIdentical)
{
    // With RemoteAdmin absent, the configuration text given to start must come back from
    // config.ini byte for byte at the end, after every edit below has been refused.
    Daemon daemon;
    const std::string config = std::string(kConfig) + "ServerName=Bench\nReverseClients=127.0.0.1:1\n";
    ASSERT_TRUE(daemon.start(config)) << daemon.log();
    // Each message from a connection of its own: a connection's refusals are logged once.
    std::vector<std::unique_ptr<Client>> senders;
    auto sender = [&]() -> Client & {
        senders.push_back(std::make_unique<Client>());
        EXPECT_TRUE(greet(*senders.back(), daemon.port()));
        return *senders.back();
    };
    Client &client = sender();
    ASSERT_TRUE(sendText(client, MSG_RENAME_SERVER, "Lab"));
    ASSERT_TRUE(sendText(sender(), MSG_CUSTOM_EVENT, "onBind=touch " + daemon.dir() + "/x"));
    // These bytes are stored as IgnoredDevices=1234/5678 when RemoteAdmin is on, as the
    // custom-event test checks.
    ASSERT_TRUE(sender().send(testclient::makeMessage(MSG_IGNORE_DEVICE, nullptr, 0, {0x34, 0x12, 0x78, 0x56})));
    ASSERT_TRUE(sendText(sender(), MSG_ADD_REVERSE_CLIENT, "127.0.0.1:2"));
    ASSERT_TRUE(sendText(sender(), MSG_REMOVE_REVERSE_CLIENT, "127.0.0.1:1"));
    // Reading the list needs no right.
    EXPECT_EQ(reverseClients(client), "127.0.0.1:1");
    // Types 40, 47, 61, 62 and 63 are the five refused messages, one warning each, each from its
    // own sender.
    for (int type : {40, 47, 61, 62, 63})
        EXPECT_TRUE(daemon.waitLog("Warning, message of type " + std::to_string(type) +
                                   " from connection"))
            << type;
    Frame frame;
    // Half a second with no MSG_SERVER_RENAMED shows the refused rename was told to nobody.
    EXPECT_FALSE(client.waitFor([](const Frame &f) { return isType(f, MSG_SERVER_RENAMED); }, frame, 500));
    int elapsed;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.log();
    EXPECT_EQ(countOf(daemon.log(), "remote administration is off (RemoteAdmin)"), 5u) << daemon.log();
    EXPECT_EQ(DaemonProcess_readFile(daemon.dir() + "/config.ini"), config);
}

TEST(AdminSystemTest, ARenameReachesEveryClientAndConfigIni)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(std::string(kConfig) + "RemoteAdmin=1\nServerName=Bench\n")) << daemon.log();
    Client a, b;
    ASSERT_TRUE(greet(a, daemon.port()));
    ASSERT_TRUE(greet(b, daemon.port()));
    // This rename and the next (a newline, then "${HOME}") are refused, which the two warnings
    // counted below show; the third carries its own trailing NUL and is accepted.
    ASSERT_TRUE(sendText(a, MSG_RENAME_SERVER, "a\nonBind=x"));
    ASSERT_TRUE(sendText(a, MSG_RENAME_SERVER, "${HOME}"));
    ASSERT_TRUE(sendText(a, MSG_RENAME_SERVER, std::string("Lab bench\0", 10)));
    for (Client *client : {&a, &b}) {
        Frame frame;
        ASSERT_TRUE(client->waitFor([](const Frame &f) { return isType(f, MSG_SERVER_RENAMED); }, frame, 5000));
        // A 202-byte message with the name at offset 33 and a 36-character text at 161.
        EXPECT_EQ(frame.message.bytes.size(), 202u);
        EXPECT_EQ(textAt(frame, 33), "Lab bench") << "the refused renames are never told";
        EXPECT_EQ(textAt(frame, 161).size(), 36u);
    }
    EXPECT_EQ(countOf(daemon.log(), "Warning, server rename to"), 2u);
    // The writer stores it within about 5 seconds.
    EXPECT_TRUE(DaemonProcess_waitForText(daemon.dir() + "/config.ini", "ServerName=Lab bench\n", 10));
    int elapsed;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.log();
    std::string stored = DaemonProcess_readFile(daemon.dir() + "/config.ini");
    // The refused "a\nonBind=x" added no line, and the new name took the place of the old
    // ServerName line instead of adding one.
    EXPECT_EQ(stored.find("onBind"), std::string::npos) << stored;
    EXPECT_EQ(countOf(stored, "ServerName="), 1u) << stored;
}

TEST(AdminSystemTest, TheRenameCommandGetsTheNameAsOneWord)
{
    Daemon daemon;
    std::string out = "/tmp/twusbd-admin-rename-" + std::to_string(getpid());
    // printf writes each argument followed by "|", so a single bar at the end of the file means
    // $NEW_NAME$ reached the command as one word.
    ASSERT_TRUE(daemon.start(std::string(kConfig) + "RemoteAdmin=1\nServerName=Bench\n" +
                             "OnServerRename=printf '%s|' $NEW_NAME$ > " + out + "\n"))
        << daemon.log();
    Client a;
    ASSERT_TRUE(greet(a, daemon.port()));
    // If the shell split or ran this name, the ";", touch and "$(id)" would create out.pwned or
    // leave several bars in out.
    const std::string name = "two words; touch " + out + ".pwned $(id)";
    ASSERT_TRUE(sendText(a, MSG_RENAME_SERVER, name));
    Frame frame;
    ASSERT_TRUE(a.waitFor([](const Frame &f) { return isType(f, MSG_SERVER_RENAMED); }, frame, 5000));
    EXPECT_EQ(textAt(frame, 33), "Bench") << "ServerName is the command's business";
    EXPECT_EQ(DaemonProcess_readFile(out), name + "|");
    EXPECT_FALSE(exists(out + ".pwned"));
    int elapsed;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.log();
    // With OnServerRename set the name is not stored: config.ini keeps its one ServerName=Bench
    // line.
    EXPECT_EQ(countOf(DaemonProcess_readFile(daemon.dir() + "/config.ini"), "ServerName=Bench\n"), 1u);
    // The output file lies outside the daemon's directory, so the test removes it itself.
    unlink(out.c_str());
}

TEST(AdminSystemTest, CustomEventsAndReverseClientEditsWithRemoteAdminOn)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(std::string(kConfig) + "RemoteAdmin=1\n")) << daemon.log();
    Client a;
    ASSERT_TRUE(greet(a, daemon.port()));
    ASSERT_TRUE(sendText(a, MSG_CUSTOM_EVENT, "onBind=touch " + daemon.dir() + "/x"));
    // HideClientInfo is accepted and stored; the next one is refused with a single warning that
    // leaves its value out.
    ASSERT_TRUE(sendText(a, MSG_CUSTOM_EVENT, "HideClientInfo=1"));
    ASSERT_TRUE(sendText(a, MSG_CUSTOM_EVENT, "RemoteAdminPassword=hunter2-secret"));
    ASSERT_TRUE(a.send(testclient::makeMessage(MSG_IGNORE_DEVICE, nullptr, 0, {0x34, 0x12, 0x78, 0x56})));
    for (const char *entry : {"127.0.0.1:12", "127.0.0.1:1", "", "127.0.0.1:12"})
        ASSERT_TRUE(sendText(a, MSG_ADD_REVERSE_CLIENT, entry));
    ASSERT_TRUE(sendText(a, MSG_REMOVE_REVERSE_CLIENT, "127.0.0.1:1"));
    EXPECT_EQ(reverseClients(a), "127.0.0.1:12");
    EXPECT_TRUE(daemon.waitLog("Warning, custom event for \"onBind\" refused"));
    int elapsed;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.log();
    std::string stored = DaemonProcess_readFile(daemon.dir() + "/config.ini");
    EXPECT_EQ(stored.find("onBind"), std::string::npos) << stored;
    EXPECT_NE(stored.find("HideClientInfo=1\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("IgnoredDevices=1234/5678\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("ReverseClients=127.0.0.1:12\n"), std::string::npos) << stored;
    // The refused password's value must appear nowhere in the log.
    EXPECT_EQ(daemon.log().find("hunter2"), std::string::npos);
    EXPECT_EQ(countOf(daemon.log(), "Warning, custom event for \"RemoteAdminPassword\" refused: it controls remote "
                                    "administration (connection "),
              1u);
}

TEST(AdminSystemTest, ARelayReachesTheNamedConnectionUnchanged)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(kConfig)) << daemon.log();
    Client a, b;
    std::vector<uint8_t> uuidB;
    ASSERT_TRUE(greet(a, daemon.port()));
    ASSERT_TRUE(greet(b, daemon.port(), &uuidB));
    // b's 16-byte uuid, then four bytes that include a zero and 0xff, so a relay that stopped at a
    // NUL or changed a byte would not match.
    std::vector<uint8_t> payload = uuidB;
    for (int c : {0x68, 0x69, 0, 0xff})
        payload.push_back(static_cast<uint8_t>(c));
    const uint32_t echo[5] = {9, 8, 7, 6, 5};
    // Echo values and address 42 are set too, so the comparison below also checks the header.
    testclient::Message relay = testclient::makeMessage(MSG_RELAY, echo, 42, payload);
    ASSERT_TRUE(a.send(relay));
    Frame frame;
    ASSERT_TRUE(b.waitFor([](const Frame &f) { return isType(f, MSG_RELAY); }, frame, 5000));
    // The whole frame, header and payload, must arrive byte for byte.
    EXPECT_EQ(frame.message.bytes, relay.bytes);
    // An all-zero uuid names nobody.
    std::vector<uint8_t> zero(20, 0);
    ASSERT_TRUE(a.send(testclient::makeMessage(MSG_RELAY, echo, 0, zero)));
    // Half a second on each side: the relay neither comes back to a nor reaches b.
    EXPECT_FALSE(a.waitFor([](const Frame &f) { return isType(f, MSG_RELAY); }, frame, 500));
    EXPECT_FALSE(b.waitFor([](const Frame &f) { return isType(f, MSG_RELAY); }, frame, 500));
    int elapsed;
    EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.log();
}

} // namespace
