// The administration messages: the RemoteAdmin gate, custom events, reverse-client edits,
// relays, ignore requests and renames, through the dispatcher.
#include "client/log_capture.h"
#include "protocol/admin.h"
#include "fakes/fake_tcp_server.h"
#include "protocol/protocol.h"
#include "protocol/protocol_fixture.h"
#include "runtime/config.h"
#include "runtime/server_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Fixture that starts the protocol layer on an empty configuration with remote administration on,
// so each test can administer unless it turns the gate off itself. The static helpers build raw
// messages and read back stored values, and the const ones read files from the fixture's
// directory.
struct AdminTest : ProtocolTest {
    void SetUp() override
    {
        // The base SetUp runs first, so what it prepares is in place before the fake server is
        // cleared and the configuration is loaded.
        ProtocolTest::SetUp();
        // Clears what the fake server recorded, so sends from an earlier test cannot show in this
        // test's checks.
        FakeTcpServer_clear();
        loadConfig("");
        // ASSERT ends SetUp if the protocol layer does not start, so no test body runs against a
        // half-started dispatcher.
        ASSERT_EQ(Protocol_init(), 1);
        // Set after Protocol_init and after the empty configuration is loaded. Tests that need the
        // gate closed set it to false again after their own loadConfig.
        Server_getSettings()->remoteAdmin = true;
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp: the protocol stops before the fake server
        // is cleared and the base fixture is torn down.
        Protocol_shutdown();
        FakeTcpServer_clear();
        ProtocolTest::TearDown();
    }
    // A message of that type whose payload is the given bytes.
    static std::vector<uint8_t> message(uint8_t type, const std::string &payload)
    {
        // The header bytes start at zero, and the vector holds exactly the header plus the
        // payload, with no terminator added.
        std::vector<uint8_t> bytes(MESSAGE_HEADER_SIZE + payload.size(), 0);
        bytes[0] = type;
        // Fills each echo byte with 0x40 plus its offset, so the echo is distinct and nonzero. A
        // reply that copies or zeroes it can then be told apart, as the reverse-client read
        // checks.
        for (size_t i = MESSAGE_ECHO_OFFSET; i < MESSAGE_LENGTH_OFFSET; i++)
            bytes[i] = static_cast<uint8_t>(0x40 + i);
        // The length field carries only the payload size, not the header size: a 4-byte ignore
        // payload gives 4.
        Message_putU32(bytes.data(), MESSAGE_LENGTH_OFFSET, static_cast<uint32_t>(payload.size()));
        memcpy(bytes.data() + MESSAGE_HEADER_SIZE, payload.data(), payload.size());
        return bytes;
    }
    // Renames run on the rename worker: their tests wait for the broadcast.
    static void send(uint8_t type, const std::string &payload, uint16_t connId = 3)
    {
        std::vector<uint8_t> bytes = message(type, payload);
        // The vector lives until dispatch returns. Most handlers finish inside this call; renames
        // finish later on their worker.
        Protocol_dispatch(connId, reinterpret_cast<const Message *>(bytes.data()));
    }
    static std::string renamedName(size_t index)
    {
        // The renamed name starts at byte 33, where the payload follows the header, and is read up
        // to its NUL.
        return reinterpret_cast<const char *>(fakeSent[index].bytes.data() + 33);
    }
    static int threadCount()
    {
        // Reads the Linux per-process status file. The count follows the 8 characters of
        // "Threads:", and -1 means the line was not found.
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Threads:", 0) == 0)
                return atoi(line.c_str() + 8);
        return -1;
    }
    static std::string value(const char *key)
    {
        // An absent key gives nullptr and maps to the "<absent>" marker the tests compare against.
        // The returned text is owned here and freed after it is copied.
        char *text = Config_getString(key, nullptr, false);
        std::string copy = text ? text : "<absent>";
        free(text);
        return copy;
    }
    std::string configFile() const
    {
        // Read in binary, whole, so it can be compared byte for byte with what was loaded.
        std::ifstream in(std::string(dir) + "/config.ini", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string file(const std::string &name) const
    {
        std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(AdminTest, WithRemoteAdminOffNoMessageChangesTheServer)
{
    // The comment line and the key order would both change if the file were rewritten, so
    // comparing the file after the flush shows whether anything was written.
    const std::string config = "# kept as written\nServerName=Bench\nReverseClients=a,b\nPingInterval=4\n";
    struct {
        uint8_t type;
        std::string payload;
    } cases[] = {
        {MSG_RENAME_SERVER, "Lab"},
        {MSG_CUSTOM_EVENT, std::string("PingInterval=9\0", 15)},
        {MSG_CUSTOM_EVENT, std::string("PingInterval=REMOVE\0", 20)},
        {MSG_IGNORE_DEVICE, std::string("\x34\x12\x78\x56", 4)},
        {MSG_ADD_REVERSE_CLIENT, std::string("c\0", 2)},
        {MSG_REMOVE_REVERSE_CLIENT, std::string("a\0", 2)},
    };
    // Each from a connection of its own: a connection's refusals are logged once.
    uint16_t connId = 30;
    // Each case reloads the same configuration and then closes the gate, so no earlier case can
    // leave a change or an open gate behind.
    for (auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        loadConfig(config);
        Server_getSettings()->remoteAdmin = false;
        size_t before = log().size();
        send(c.type, c.payload, ++connId);
        // Flushing first means a pending change would reach the file before the comparison.
        Config_flush();
        EXPECT_EQ(configFile(), config);
        EXPECT_FALSE(Config_isDirty());
        EXPECT_TRUE(fakeSent.empty());
        std::string added = log().substr(before);
        // The refusal line names the message type, the connection and its address, and it is
        // logged at warning level.
        EXPECT_NE(added.find("LOG_WARNING Warning, message of type " + std::to_string(c.type) + " from connection " +
                             std::to_string(connId) + " at 192.0.2." + std::to_string(connId) +
                             " refused: remote administration is off (RemoteAdmin)\n"),
                  std::string::npos)
            << added;
        // Exactly one line per case: the refusal, and nothing about the message itself.
        EXPECT_EQ(LogCapture_count(added, "\n"), 1u) << added;
    }
    // More from one connection: one further line, then nothing.
    size_t before = log().size();
    // Connection 36 already had its one refusal logged. These three sends add only the "further
    // messages are not logged" line, and after that nothing at all.
    for (int i = 0; i < 3; i++)
        send(MSG_RENAME_SERVER, "Lab", connId);
    std::string added = log().substr(before);
    EXPECT_EQ(LogCapture_count(added, "\n"), 1u) << added;
    EXPECT_NE(added.find("Warning, further administration messages while remote administration is off from "
                         "connection " + std::to_string(connId) + " are not logged"),
              std::string::npos)
        << added;
}

// With RemoteAdmin=1 any client that can connect administers (no message carries a
// password): what the daemon runs, TLS, remote administration itself, where the server
// listens and hub port claiming stay out of reach, and each decision names the sender.
TEST_F(AdminTest, CustomEventsSetAndRemoveSettingsButNeverCommandsOrTheServersProtection)
{
    // Connection 3 is the default for send, so every expected decision in this test ends with this
    // sender text.
    const std::string kFrom = " (connection 3 at 192.0.2.3)";
    const std::string kCommand = "\" refused: it holds a command" + kFrom;
    const std::string kTls = "\" refused: it controls TLS" + kFrom;
    const std::string kAdmin = "\" refused: it controls remote administration" + kFrom;
    const std::string kListen = "\" refused: it sets where the server listens" + kFrom;
    const std::string kClaim = "\" refused: it claims hub ports" + kFrom;
    const std::string kNameControl = "\" refused: the name holds a control character" + kFrom;
    const std::string kValueControl = "\" refused: the value holds a control character" + kFrom;
    struct {
        std::string text;
        const char *key;
        const char *before; // nullptr: absent
        const char *after;
        // Where it is empty, the event must add nothing to the log, as the "no equals sign" case
        // shows.
        std::string logged; // the one line the event adds to the log; empty: none
    } cases[] = {
        {"PingInterval=7", "PingInterval", "4", "7", "Set custom event \"PingInterval=7\"" + kFrom},
        {"PingInterval=", "PingInterval", "4", "", "Set custom event \"PingInterval=\"" + kFrom},
        {"IgnoredDevices=1/2=3", "IgnoredDevices", nullptr, "1/2=3",
         "Set custom event \"IgnoredDevices=1/2=3\"" + kFrom},
        {"AllowedDevices=REMOVE", "AllowedDevices", "1/2", "<absent>",
         "Removed custom event \"AllowedDevices=REMOVE\"" + kFrom},
        {"PingInterval=ReMoVe", "PingInterval", "4", "<absent>",
         "Removed custom event \"PingInterval=ReMoVe\"" + kFrom},
        {std::string("Trace=1\0ignored", 15), "Trace", nullptr, "1", "Set custom event \"Trace=1\"" + kFrom},
        {"no equals sign", "no equals sign", nullptr, "<absent>", ""},
        // Keys that hold commands, in any case and with any suffix.
        {"onBind=touch /tmp/x", "onBind", nullptr, "<absent>", "custom event for \"onBind" + kCommand},
        {"ONBIND.1234.5678=touch /tmp/x", "onBind.1234.5678", nullptr, "<absent>",
         "custom event for \"ONBIND.1234.5678" + kCommand},
        {"onUnbind=REMOVE", "onUnbind", "logger gone", "logger gone", "custom event for \"onUnbind" + kCommand},
        {"ClientAuthorization=exit 1", "ClientAuthorization", nullptr, "<absent>",
         "custom event for \"ClientAuthorization" + kCommand},
        {"OnServerRename=touch /tmp/x", "OnServerRename", nullptr, "<absent>",
         "custom event for \"OnServerRename" + kCommand},
        {"OnDeviceIgnore=exit 1", "OnDeviceIgnore", "exit 0", "exit 0", "custom event for \"OnDeviceIgnore" + kCommand},
        // Every TLS key, set or removed.
        {"SSLCert=/tmp/their.pem", "SSLCert", nullptr, "<absent>", "custom event for \"SSLCert" + kTls},
        {"sslcafile=/tmp/their-ca.pem", "SSLCAFile", "/etc/ca.pem", "/etc/ca.pem", "custom event for \"sslcafile" + kTls},
        {"SSLUseClientCerts=0", "SSLUseClientCerts", "1", "1", "custom event for \"SSLUseClientCerts" + kTls},
        {"SSLUseCRL=remove", "SSLUseCRL", "1", "1", "custom event for \"SSLUseCRL" + kTls},
        {"SSLPort=1", "SSLPort", nullptr, "<absent>", "custom event for \"SSLPort" + kTls},
        // Remote administration, the listening address and port, hub port claiming.
        {"RemoteAdmin=0", "RemoteAdmin", "1", "1", "custom event for \"RemoteAdmin" + kAdmin},
        {"RemoteAdminPassword=theirs", "RemoteAdminPassword", nullptr, "<absent>",
         "custom event for \"RemoteAdminPassword" + kAdmin},
        {"TCPPort=1", "TCPPort", "7575", "7575", "custom event for \"TCPPort" + kListen},
        {"NetworkInterface=REMOVE", "NetworkInterface", "127.0.0.1", "127.0.0.1",
         "custom event for \"NetworkInterface" + kListen},
        {"ClaimPorts=1", "ClaimPorts", nullptr, "<absent>", "custom event for \"ClaimPorts" + kClaim},
        {"claimport=1-1:2", "ClaimPort", nullptr, "<absent>", "custom event for \"claimport" + kClaim},
        // No new lines, no byte that makes config.ini no configuration, no name that shows as
        // another ("TCPPort\v" reads as TCPPort in the file), no environment read out.
        {"PingInterval=5\nonBind=touch /tmp/x", "PingInterval", "4", "4",
         "custom event for \"PingInterval" + kValueControl},
        {"Ping\nInterval=5", "PingInterval", "4", "4", "custom event for \"Ping\\x0aInterval" + kNameControl},
        {"TCPPort\x0b=1", "TCPPort\x0b", nullptr, "<absent>", "custom event for \"TCPPort\\x0b" + kNameControl},
        {"Trace\x7f=1", "Trace\x7f", nullptr, "<absent>", "custom event for \"Trace\\x7f" + kNameControl},
        {"\x01Trace=REMOVE", "\x01Trace", nullptr, "<absent>", "custom event for \"\\x01Trace" + kNameControl},
        {"Trace=on\x1b[2J", "Trace", nullptr, "<absent>", "custom event for \"Trace" + kValueControl},
        {"Trace=\x7f", "Trace", "1", "1", "custom event for \"Trace" + kValueControl},
        {"ServerName=${HOME}", "ServerName", "Bench", "Bench",
         "custom event for \"ServerName\" refused: the value refers to the environment (\"${\")" + kFrom},
        // A name that shows nothing is refused.
        {"=1", "", nullptr, "<absent>",
         "custom event for \"\" refused: the name is empty or shows no character" + kFrom},
        {"\x01\x02 =1", "\x01\x02 ", nullptr, "<absent>",
         "custom event for \"\\x01\\x02 \" refused: the name is empty or shows no character" + kFrom},
        // Names the store refuses are not reported as set.
        {"#PingInterval=5", "#PingInterval", nullptr, "<absent>", "Error, configuration name \"#PingInterval\""},
        {std::string(64, 'k') + "=1", "PingInterval", "4", "4", "Error, configuration name of 64 characters"},
    };
    // Each case starts from a configuration that holds at most the one key, so "after" reflects
    // only this event.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Where before is nullptr, the key is left out of the configuration entirely, which
        // differs from a key with an empty value.
        loadConfig(c.before ? std::string(c.key) + "=" + c.before + "\n" : "");
        size_t before = log().size();
        // A NUL is appended because the payload is a NUL-ended text. The Trace case shows that
        // bytes after the first NUL are ignored.
        send(MSG_CUSTOM_EVENT, c.text + std::string(1, '\0'));
        // Refused events leave the stored value as it was. For example, onUnbind keeps "logger
        // gone" and RemoteAdmin keeps 1.
        EXPECT_EQ(value(c.key), c.after);
        EXPECT_TRUE(fakeSent.empty());
        std::string added = log().substr(before);
        // The added text is either empty or one line: its only newline is its last character.
        EXPECT_EQ(added.find('\n'), added.empty() ? std::string::npos : added.size() - 1) << added;
        if (!c.logged.empty())
            EXPECT_NE(added.find(c.logged), std::string::npos) << added;
        else
            EXPECT_EQ(added, "");
    }
}

TEST_F(AdminTest, PasswordValuesAreMaskedInTheLog)
{
    // The explicit size of 33 keeps the terminating NUL inside the payload, because the literal
    // holds 32 characters before it.
    send(MSG_CUSTOM_EVENT, std::string("RemoteAdminPassword=s3cr3t-value\0", 33));
    send(MSG_CUSTOM_EVENT, std::string("SmtpPASSWORD=other-s3cr3t\0", 26));
    // The administration password cannot be set remotely, while a key that only contains PASSWORD
    // is stored as sent.
    EXPECT_EQ(value("RemoteAdminPassword"), "<absent>");
    EXPECT_EQ(value("SmtpPASSWORD"), "other-s3cr3t");
    EXPECT_EQ(logCount("Warning, custom event for \"RemoteAdminPassword\" refused"), 1);
    EXPECT_EQ(logCount("Set custom event \"SmtpPASSWORD=********\""), 1);
    // Neither secret appears in the log, whether the event was refused or accepted.
    EXPECT_EQ(logCount("s3cr3t"), 0);
}

// An administrator reads in the log who changed what: every accepted change and every
// refusal names the connection and its address.
TEST_F(AdminTest, AcceptedAdministrationChangesNameTheConnectionAndItsAddress)
{
    // The list starts with only "a", so the first add succeeds and the repeated add hits an
    // existing entry.
    loadConfig("ReverseClients=a\n");
    send(MSG_ADD_REVERSE_CLIENT, "b", 7);
    send(MSG_ADD_REVERSE_CLIENT, "b", 7);
    send(MSG_REMOVE_REVERSE_CLIENT, "a", 8);
    send(MSG_REMOVE_REVERSE_CLIENT, "b,c", 8);
    // The bytes 34 12 78 56 are read as two 16-bit values, 0x1234 and 0x5678, which the log prints
    // as 1234:5678.
    send(MSG_IGNORE_DEVICE, std::string("\x34\x12\x78\x56", 4), 9);
    send(MSG_RENAME_SERVER, "Lab", 10);
    send(MSG_RENAME_SERVER, "${HOME}", 10);
    // Renames finish on the worker, so this waits for the broadcast before checking the rename
    // lines in the log.
    ASSERT_TRUE(FakeTcpServer_waitSent(1, 5000));
    EXPECT_EQ(value("ReverseClients"), "b");
    EXPECT_EQ(logCount("LOG_INFO    Added reverse client \"b\" (connection 7 at 192.0.2.7)\n"), 1);
    EXPECT_EQ(logCount("LOG_INFO    Reverse client \"b\" is already listed (connection 7 at 192.0.2.7)\n"), 1);
    EXPECT_EQ(logCount("LOG_INFO    Removed reverse client \"a\" (connection 8 at 192.0.2.8)\n"), 1);
    EXPECT_EQ(logCount("LOG_WARNING Warning, removing reverse client \"b,c\" refused: it holds a comma, which "
                       "separates entries (connection 8 at 192.0.2.8)\n"),
              1);
    EXPECT_EQ(logCount("LOG_INFO    Ignoring devices 1234:5678 (connection 9 at 192.0.2.9)\n"), 1);
    EXPECT_EQ(logCount("LOG_INFO    Server rename to \"Lab\" accepted (connection 10 at 192.0.2.10)\n"), 1);
    EXPECT_EQ(logCount("LOG_WARNING Warning, server rename to \"${HOME}\" refused: the name refers to the "
                       "environment (\"${\") (connection 10 at 192.0.2.10)\n"),
              1);
    // An ignore request the OnDeviceIgnore script refuses changes nothing and claims nothing.
    loadConfig("OnDeviceIgnore=exit 0\n");
    send(MSG_IGNORE_DEVICE, std::string("\x34\x12\x78\x56", 4), 9);
    // With this script configured, the second ignore request adds no second "Ignoring devices"
    // line.
    EXPECT_EQ(logCount("Ignoring devices 1234:5678"), 1);
}

// What a client sends is logged as it was sent, with control characters and malformed UTF-8
// shown as escapes: a name cannot pass for a protected key, nor add a line of its own. A
// text with a control character is refused whole: config.ini cannot hold it.
TEST_F(AdminTest, ClientTextsAreLoggedWithControlCharactersEscaped)
{
    loadConfig("ServerName=Bench\n");
    const std::string kFrom = " (connection 3 at 192.0.2.3)\n";
    struct {
        uint8_t type;
        std::string payload;
        std::string logged; // the whole message part of the line
    } cases[] = {
        {MSG_CUSTOM_EVENT, "TCPPort\x0b=1",
         "LOG_WARNING Warning, custom event for \"TCPPort\\x0b\" refused: the name holds a control character" + kFrom},
        {MSG_CUSTOM_EVENT, "Trace=on\xff\\x41", "LOG_INFO    Set custom event \"Trace=on\\xff\\\\x41\"" + kFrom},
        {MSG_CUSTOM_EVENT, "Trace\x7f=REMOVE",
         "LOG_WARNING Warning, custom event for \"Trace\\x7f\" refused: the name holds a control character" + kFrom},
        {MSG_CUSTOM_EVENT, "Ping\nLOG_ERR     x=1",
         "LOG_WARNING Warning, custom event for \"Ping\\x0aLOG_ERR     x\" refused: the name holds a control "
         "character" + kFrom},
        {MSG_ADD_REVERSE_CLIENT, "host\x0b",
         "LOG_WARNING Warning, adding reverse client \"host\\x0b\" refused: it holds a control character" + kFrom},
        {MSG_ADD_REVERSE_CLIENT, "a\r\nb",
         "LOG_WARNING Warning, adding reverse client \"a\\x0d\\x0ab\" refused: it holds a control character" + kFrom},
        {MSG_RENAME_SERVER, "a\nonBind=x",
         "LOG_WARNING Warning, server rename to \"a\\x0aonBind=x\" refused: the name holds a control character" +
             kFrom},
        {MSG_RENAME_SERVER, "Caf\xc3\xa9\x0b",
         "LOG_WARNING Warning, server rename to \"Caf\xc3\xa9\\x0b\" refused: the name holds a control character" +
             kFrom},
        {MSG_RENAME_SERVER, "Caf\xc3\xa9\xff", "LOG_INFO    Server rename to \"Caf\xc3\xa9\\xff\" accepted" + kFrom},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.payload);
        size_t before = log().size();
        send(c.type, c.payload);
        std::string added = log().substr(before);
        ASSERT_GE(added.size(), c.logged.size()) << added;
        // Only the end of the added text is compared, because the expected string is the message
        // part of the line, from its level onward.
        EXPECT_EQ(added.substr(added.size() - c.logged.size()), c.logged);
        // Escaped newlines and carriage returns must not split the entry: each send adds exactly
        // one line.
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    }
    // What is stored is what the client sent; nothing of a refused text is.
    EXPECT_EQ(value("TCPPort\x0b"), "<absent>");
    // The store keeps the raw 0xff byte and the literal backslash. Only the log shows them as \xff
    // and \\.
    EXPECT_EQ(value("Trace"), "on\xff\\x41");
    EXPECT_EQ(value("ReverseClients"), "<absent>");
    ASSERT_TRUE(FakeTcpServer_waitSent(1, 5000));
    // A name with a byte that is not valid UTF-8 but holds no control character is accepted and
    // broadcast as sent.
    EXPECT_EQ(renamedName(0), "Caf\xc3\xa9\xff");
}

TEST_F(AdminTest, ReverseClientEditsCompareWholeEntries)
{
    struct {
        const char *before; // nullptr: key absent
        uint8_t type;
        std::string item;
        const char *after;
    } cases[] = {
        {nullptr, MSG_ADD_REVERSE_CLIENT, "a", "a"},
        {"", MSG_ADD_REVERSE_CLIENT, "a", "a"},
        {",,", MSG_ADD_REVERSE_CLIENT, "a", "a"},
        {"a", MSG_ADD_REVERSE_CLIENT, "b:9000", "a,b:9000"},
        {"a,b", MSG_ADD_REVERSE_CLIENT, "a", "a,b"},
        {"a,,b", MSG_ADD_REVERSE_CLIENT, "b", "a,,b"},
        {"a,b,c", MSG_REMOVE_REVERSE_CLIENT, "b", "a,c"},
        {"a,b,c", MSG_REMOVE_REVERSE_CLIENT, "a", "b,c"},
        {"a,b,c", MSG_REMOVE_REVERSE_CLIENT, "c", "a,b"},
        {"a,b,a", MSG_REMOVE_REVERSE_CLIENT, "a", "b"},
        {"a,,b", MSG_REMOVE_REVERSE_CLIENT, "b", "a"},
        // Substrings are other entries.
        {"10.0.0.12", MSG_ADD_REVERSE_CLIENT, "10.0.0.1", "10.0.0.12,10.0.0.1"},
        {"10.0.0.1:7573", MSG_ADD_REVERSE_CLIENT, "10.0.0.1", "10.0.0.1:7573,10.0.0.1"},
        {"10.0.0.12", MSG_REMOVE_REVERSE_CLIENT, "10.0.0.1", "10.0.0.12"},
        {"10.0.0.1,10.0.0.12", MSG_REMOVE_REVERSE_CLIENT, "10.0.0.1", "10.0.0.12"},
        {"10.0.0.12,10.0.0.1", MSG_REMOVE_REVERSE_CLIENT, "10.0.0.1", "10.0.0.12"},
        {"x10.0.0.1y", MSG_REMOVE_REVERSE_CLIENT, "10.0.0.1", "x10.0.0.1y"},
        // Nothing is trimmed: " a" is not "a".
        {"a, b", MSG_REMOVE_REVERSE_CLIENT, "b", "a, b"},
        // Empty items and items that are no single entry.
        {"a", MSG_ADD_REVERSE_CLIENT, "", "a"},
        {"a,,b", MSG_REMOVE_REVERSE_CLIENT, "", "a,,b"},
        {"a", MSG_ADD_REVERSE_CLIENT, "b,c", "a"},
        {"a,b", MSG_REMOVE_REVERSE_CLIENT, "a,b", "a,b"},
        {"a", MSG_ADD_REVERSE_CLIENT, "b\nonBind=x", "a"},
        {"a", MSG_ADD_REVERSE_CLIENT, "b\tc", "a"},
        // A text without a NUL ends with the payload.
        {"a", MSG_ADD_REVERSE_CLIENT, std::string("b\0c", 3), "a,b"},
    };
    // Each case replaces the whole configuration, so only ReverseClients and its starting value
    // matter.
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.before ? c.before : "<absent>") + " / " + std::to_string(c.type) + " " + c.item);
        loadConfig(c.before ? std::string("ReverseClients=") + c.before + "\n" : "");
        // The item is sent without a NUL, so the text ends where the payload ends, as the "b\0c"
        // case shows.
        send(c.type, c.item);
        EXPECT_EQ(value("ReverseClients"), c.before || std::string(c.after) != "<absent>" ? c.after : "<absent>");
    }
}

TEST_F(AdminTest, AnAddThatWouldPassTheValueLimitIsRefused)
{
    // 4088 characters plus a comma and "123456" come to exactly 4095. Adding ",z" afterwards would
    // make 4097.
    std::string list = std::string(4088, 'h');
    loadConfig("ReverseClients=" + list + "\n");
    send(MSG_ADD_REVERSE_CLIENT, "123456"); // 4088 + 1 + 6 = 4095: fits
    EXPECT_EQ(value("ReverseClients"), list + ",123456");
    send(MSG_ADD_REVERSE_CLIENT, "z");
    EXPECT_EQ(value("ReverseClients"), list + ",123456");
    EXPECT_EQ(logCount("Warning, adding reverse client \"z\" refused: ReverseClients would pass 4095 characters"), 1);
}

TEST_F(AdminTest, AnyClientReadsTheReverseClientList)
{
    // With the gate closed the list can still be read, so reading is not treated as
    // administration.
    Server_getSettings()->remoteAdmin = false;
    send(MSG_GET_REVERSE_CLIENTS, "", 4);
    loadConfig("ReverseClients=a,b:9000\n");
    send(MSG_GET_REVERSE_CLIENTS, "", 5);
    ASSERT_EQ(fakeSent.size(), 2u);
    EXPECT_EQ(fakeSent[0].connId, 4);
    // 34 bytes are 33 of header and one NUL, so an absent list is answered as an empty text.
    EXPECT_EQ(fakeSent[0].bytes.size(), 34u);
    EXPECT_EQ(fakeSent[0].bytes[0], MSG_REVERSE_CLIENTS);
    EXPECT_EQ(fakeSent[0].bytes[33], 0);
    EXPECT_EQ(fakeSent[1].connId, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fakeSent[1].bytes.data() + 33)), "a,b:9000");
    // The length 9 counts the 8 characters of "a,b:9000" and their NUL.
    EXPECT_EQ(Message_getU32(fakeSent[1].bytes.data(), MESSAGE_LENGTH_OFFSET), 9u);
    // The request's echo bytes, filled with 0x40 plus the offset, are not copied into this reply.
    EXPECT_EQ(Message_getU32(fakeSent[1].bytes.data(), MESSAGE_ECHO_OFFSET), 0u);
}

TEST_F(AdminTest, RelaysReachTheNamedConnectionUnchanged)
{
    Server_getSettings()->remoteAdmin = false;
    // Builds 16 bytes from the connection id. For 3 this gives the values 48 to 63, which the
    // deliveries below show reach connection 3, and the same holds for connection 9.
    auto uuidOf = [](uint16_t connId) {
        std::string uuid(16, '\0');
        for (int i = 0; i < 16; i++)
            uuid[i] = static_cast<char>(connId * 16 + i);
        return uuid;
    };
    // A relay to the sender's own identifier is delivered like any other relay.
    std::vector<uint8_t> toSelf = message(MSG_RELAY, uuidOf(3) + "anything");
    std::vector<uint8_t> toOther = message(MSG_RELAY, uuidOf(9) + std::string("\0\1", 2));
    Protocol_dispatch(3, reinterpret_cast<const Message *>(toSelf.data()));
    Protocol_dispatch(3, reinterpret_cast<const Message *>(toOther.data()));
    // An all-zero identifier, an identifier of 0x7f bytes and a 15-byte payload too short to hold
    // an identifier are each delivered nowhere.
    send(MSG_RELAY, std::string(16, '\0') + "to nobody");
    send(MSG_RELAY, std::string(16, '\x7f'));
    send(MSG_RELAY, uuidOf(9).substr(0, 15));
    ASSERT_EQ(fakeSent.size(), 2u);
    EXPECT_EQ(fakeSent[0].connId, 3);
    // The whole message, header and echo included, reaches the target byte for byte.
    EXPECT_EQ(fakeSent[0].bytes, toSelf);
    EXPECT_EQ(fakeSent[1].connId, 9);
    EXPECT_EQ(fakeSent[1].bytes, toOther);
}

TEST_F(AdminTest, IgnoreRequestsAddTheModelUnlessTheScriptRefuses)
{
    send(MSG_IGNORE_DEVICE, std::string("\x34\x12\x78\x56", 4));
    // The configuration stores the model as vendor/product, while the log shows it as
    // vendor:product.
    EXPECT_EQ(value("IgnoredDevices"), "1234/5678");
    loadConfig("OnDeviceIgnore=exit 0\n");
    send(MSG_IGNORE_DEVICE, std::string("\x34\x12\x78\x56", 4));
    EXPECT_EQ(value("IgnoredDevices"), "<absent>");
    // The 3-byte payload is one byte short of the model. Connection 40 has no earlier drop logged,
    // so this drop is logged.
    send(MSG_IGNORE_DEVICE, std::string("\x34\x12\x78", 3), 40); // a connection with no earlier drop
    EXPECT_EQ(logCount("Warning, message of type 61 dropped"), 1);
    EXPECT_TRUE(fakeSent.empty());
}

TEST_F(AdminTest, ARenameIsStoredAndToldToEveryone)
{
    // The name ends at the NUL, and "junk" is neither stored nor broadcast.
    send(MSG_RENAME_SERVER, std::string("Lab bench\0junk", 14));
    ASSERT_TRUE(FakeTcpServer_waitSent(1, 5000));
    EXPECT_EQ(value("ServerName"), "Lab bench");
    ASSERT_EQ(fakeSent.size(), 1u);
    // Connection id 0 in the sent record means the message went to every connection.
    EXPECT_EQ(fakeSent[0].connId, 0) << "a broadcast";
    EXPECT_EQ(fakeSent[0].bytes[0], MSG_SERVER_RENAMED);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fakeSent[0].bytes.data() + 33)), "Lab bench");
    // The identifier starts at 161, 128 bytes after the name's start at 33. This fits the 127
    // characters plus NUL that long names are cut to below.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fakeSent[0].bytes.data() + 161)), kIdentifier);

    // A 200-character name is stored and broadcast as its first 127 characters.
    send(MSG_RENAME_SERVER, std::string(200, 'n'));
    ASSERT_TRUE(FakeTcpServer_waitSent(2, 5000));
    EXPECT_EQ(value("ServerName"), std::string(127, 'n'));
    EXPECT_EQ(renamedName(1), std::string(127, 'n'));
}

TEST_F(AdminTest, RenamesThatWouldAddLinesOrReadTheEnvironmentAreRefused)
{
    loadConfig("ServerName=Bench\n");
    // Seven names, each holding a newline, a tab, a carriage return, another control character or
    // a "${" reference, and each must leave ServerName as Bench.
    for (const char *name : {"a\nonBind=x", "${HOME}", "tab\there", "cr\r", "x${PATH}y", "bell\x07", "del\x7f"}) {
        SCOPED_TRACE(name);
        send(MSG_RENAME_SERVER, name);
        EXPECT_EQ(value("ServerName"), "Bench");
    }
    EXPECT_EQ(logCount("Warning, server rename to \""), 7);
    // Refusals mark nothing for writing.
    EXPECT_FALSE(Config_isDirty());
    // Renames are told in order: a refused one would have come before this one.
    send(MSG_RENAME_SERVER, "ok");
    ASSERT_TRUE(FakeTcpServer_waitSent(1, 5000));
    // Stopping the worker before counting rules out a late broadcast from a refused rename.
    ServerRename_stop();
    ASSERT_EQ(fakeSent.size(), 1u);
    EXPECT_EQ(renamedName(0), "ok");
}

TEST_F(AdminTest, TheRenameCommandGetsTheNameAsOneWordAndServerNameStays)
{
    std::string out = std::string(dir) + "/renamed";
    // The command uses the name placeholder once unquoted and once quoted, and prints both into a
    // file under the test directory.
    loadConfig("ServerName=Bench\nOnServerRename=printf '%s|' $NEW_NAME$ \"$NEW_NAME$\" > " + out + "\n");
    // The name holds spaces, a semicolon, a command substitution and both kinds of quote.
    const std::string name = "a b; touch " + std::string(dir) + "/pwned $(id) '\"";
    send(MSG_RENAME_SERVER, name);
    ASSERT_TRUE(FakeTcpServer_waitSent(1, 5000));
    // Both expansions print the whole name intact, so the shell never splits the name or runs
    // anything inside it.
    EXPECT_EQ(file("renamed"), name + "|" + name + "|");
    EXPECT_EQ(value("ServerName"), "Bench");
    struct stat st;
    // The touch inside the name never ran.
    EXPECT_NE(stat((std::string(dir) + "/pwned").c_str(), &st), 0);
    ASSERT_EQ(fakeSent.size(), 1u);
    // With a rename command configured, ServerName is not changed, and the broadcast carries the
    // stored name Bench.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fakeSent[0].bytes.data() + 33)), "Bench");
    EXPECT_EQ(logCount("onServerRename 'printf"), 1);
}

TEST_F(AdminTest, ARenameCommandKilledBySignalIsLoggedAndStillBroadcast)
{
    // The shell kills itself with signal 9, and the log reports that signal as error 9.
    loadConfig("OnServerRename=kill -9 $$\n");
    send(MSG_RENAME_SERVER, "x");
    ASSERT_TRUE(FakeTcpServer_waitSent(1, 5000));
    EXPECT_EQ(logCount("Error 9 running onServerRename \"kill -9 $$\""), 1);
    EXPECT_EQ(value("ServerName"), "<absent>");
    // The broadcast still goes out although the command failed.
    EXPECT_EQ(fakeSent.size(), 1u);
}

TEST_F(AdminTest, ABurstOfRenamesCostsNoThreadsAndKeepsItsOrder)
{
    // The thread count is sampled after every send. A rename that started a thread would raise the
    // highest count above the baseline.
    int baseline = threadCount();
    int most = baseline;
    for (int i = 0; i < 1000; i++) {
        send(MSG_RENAME_SERVER, "name " + std::to_string(i));
        most = std::max(most, threadCount());
    }
    // Waiting renames are dropped at stop; the one in progress ends first. On a loaded
    // machine the worker may not have begun one yet when the burst has been sent, and the
    // order can only be seen in what was broadcast: the stop waits for the first.
    ASSERT_TRUE(FakeTcpServer_waitSent(1, 60000));
    // Stopping drops the renames still waiting, so fewer than 1000 broadcasts may have been
    // recorded.
    ServerRename_stop();
    EXPECT_EQ(most, baseline);
    ASSERT_FALSE(fakeSent.empty());
    int last = -1;
    for (size_t i = 0; i < fakeSent.size(); i++) {
        // The index follows the 5 characters of "name ".
        int index = atoi(renamedName(i).c_str() + 5);
        // Broadcast indexes must rise strictly: a rename is never broadcast before one that was
        // sent ahead of it.
        EXPECT_GT(index, last) << "broadcast " << i;
        last = index;
    }
    // The last name broadcast is also the one left stored.
    EXPECT_EQ(value("ServerName"), "name " + std::to_string(last));
}

} // namespace
