/*
 * Drives Protocol_onHello with hand-built hello messages over the fake connection server and
 * checks what the fake records. It covers the client id and info texts kept for each connection,
 * chosen by payload length and cut to 63 characters, the byte layout of the server-info reply, and
 * how a ClientIdMap setting rewrites incoming ids. HelloTest turns remote administration on and
 * clears the fake's records around each test. A test calls load first, so that the id map is read
 * from the configuration text it gives. TearDown frees that map before the base fixture shuts the
 * configuration down.
 */
#include "protocol/client_id_map.h"
#include "fakes/fake_tcp_server.h"
#include "protocol/hello.h"
#include "protocol/protocol_fixture.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"
#include "runtime/startup_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct HelloTest : ProtocolTest {
    void SetUp() override
    {
        ProtocolTest::SetUp();
        // ProtocolTest::TearDown sets remoteAdmin back to false, so each test has it on only
        // through this line.
        Server_getSettings()->remoteAdmin = true;
        FakeTcpServer_clear();
    }
    void load(const std::string &config)
    {
        loadConfig(config);
        // Must follow loadConfig, since the map is read from the configuration just loaded; the
        // odd-map test counts the log line written here.
        ClientIdMap_load();
    }
    void TearDown() override
    {
        // Freed while the configuration still exists, before the base TearDown calls
        // Config_shutdown.
        ClientIdMap_free();
        FakeTcpServer_clear();
        ProtocolTest::TearDown();
    }
    // Sends a hello with the given payload length; the id field holds `id`, the info field `info`.
    const uint8_t *hello(uint16_t connId, uint32_t payloadLength, const std::string &id, const std::string &info)
    {
        Message *message = Message_alloc(MSG_HELLO, payloadLength);
        uint8_t *b = Message_bytes(message);
        // Bytes 5 to 28 get a recognisable pattern, e.g. byte 5 holds 0xA5; ServerInfoLayout
        // expects the same 24 bytes back at the same offsets of the reply.
        for (int i = 5; i < 29; i++)
            b[i] = static_cast<uint8_t>(0xA0 + i);
        // The id field at 33 is written only from payload length 64 and the info field at 97 only
        // from 128, each with at most 64 bytes, so a 64-character text fills its field with no
        // NUL.
        if (payloadLength >= 64)
            memcpy(b + 33, id.data(), std::min<size_t>(id.size(), 64));
        if (payloadLength >= 128)
            memcpy(b + 97, info.data(), std::min<size_t>(info.size(), 64));
        Protocol_onHello(connId, message, MSG_HELLO);
        Message_free(message);
        // Searches from the back, so it finds the newest message sent to this connection and
        // passes over messages to others; nullptr when none was sent. The pointer goes stale once
        // fakeSent grows or is cleared.
        for (auto it = fakeSent.rbegin(); it != fakeSent.rend(); ++it)
            if (it->connId == connId)
                return it->bytes.data();
        return nullptr;
    }
};

TEST_F(HelloTest, PayloadLengthDecidesWhatIsStored)
{
    load("");
    struct {
        uint32_t length;
        const char *id;
        const char *info;
    } cases[] = {{0, "", ""}, {63, "", ""}, {64, "client-A", ""}, {127, "client-A", ""}, {128, "client-A", "info-B"}};
    // Each case gets a fresh connection so earlier cases can't satisfy its checks; operator[]
    // yields "" for a connection with nothing stored.
    uint16_t connId = 1;
    for (auto &c : cases) {
        // The texts offered are the same every time, so only the length decides: at 127 the id
        // field is reached but not the info field, so only "client-A" is expected.
        const uint8_t *reply = hello(connId, c.length, "client-A", "info-B");
        ASSERT_NE(reply, nullptr) << c.length;
        EXPECT_EQ(fakeClientId[connId], c.id) << c.length;
        EXPECT_EQ(fakeClientInfo[connId], c.info) << c.length;
        connId++;
    }
}

TEST_F(HelloTest, ClientTextsAreCutAndTerminated)
{
    load("");
    std::string full(64, 'x');
    // 64 'x' fill each field with no terminator; the expected 63 shows the stored text is cut one
    // short of the field and terminated.
    hello(1, 128, full, full);
    EXPECT_EQ(fakeClientId[1], std::string(63, 'x'));
    EXPECT_EQ(fakeClientInfo[1], std::string(63, 'x'));
}

TEST_F(HelloTest, ServerInfoLayout)
{
    load("ServerName=Bench\n");
    // Payload length 0 carries neither field, so only the reply is examined.
    const uint8_t *r = hello(3, 0, "", "");
    ASSERT_NE(r, nullptr);
    // 477 bytes are the 33 up to the end of the length field at 29 plus the 444 it states.
    EXPECT_EQ(fakeSent.back().bytes.size(), 477u);
    EXPECT_EQ(r[0], MSG_SERVER_INFO);
    EXPECT_EQ(Message_getU32(r, 29), 444u);
    // The reply echoes the hello's bytes 5 to 28 unchanged.
    for (int i = 5; i < 29; i++)
        EXPECT_EQ(r[i], 0xA0 + i) << i;
    EXPECT_EQ(r[33], 8);
    EXPECT_STREQ(reinterpret_cast<const char *>(r + 34), "Bench");
    // 37 bytes: the 36-character identifier and its NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 162), 37),
              std::string(ProtocolTest::kIdentifier) + '\0');
    EXPECT_EQ(r[199], 0);
    EXPECT_EQ(r[200], 0);
    // For connection 3 these bytes run 48, 49 and so on up to 63, i.e. 3 * 16 + i, so they depend
    // on the connection id.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(r[201 + i], 3 * 16 + i);
    EXPECT_EQ(r[217], 3);
    EXPECT_EQ(r[218], 3);
    EXPECT_EQ(r[219], 9);
    EXPECT_EQ(r[220], 1);
    // Zeroed and filled with at most 255 bytes, so the name stays terminated even if gethostname
    // cuts it.
    char host[256] = {0};
    gethostname(host, 255);
    EXPECT_STREQ(reinterpret_cast<const char *>(r + 221), host);
}

TEST_F(HelloTest, ClientIdMapReplacesIds)
{
    // Eleven tokens. With the empty one skipped they form five pairs: a1/b1, c1/d1, a1/zz,
    // same/same, case/CASE. The cases expect that "A1" finds a1 and that the first pair for a1
    // wins over zz. A replaced id makes two set calls and an unchanged one makes one. Mapping same
    // to itself counts as unchanged.
    load("ClientIdMap=a1,b1,c1,d1,,a1,zz,same,same,case,CASE\n");
    struct {
        const char *incoming;
        const char *stored;
        int setCalls;
    } cases[] = {{"A1", "b1", 2}, {"c1", "d1", 2}, {"e1", "e1", 1}, {"same", "same", 1}, {"case", "CASE", 2}};
    // No format warning, so the skipped empty token does not break the pairing.
    EXPECT_EQ(logCount("Invalid format for ClientIdMap"), 0);
    for (auto &c : cases) {
        // Reset per case because the fake's counter only grows.
        fakeSetClientIdCalls = 0;
        hello(7, 64, c.incoming, "");
        EXPECT_EQ(fakeClientId[7], c.stored) << c.incoming;
        EXPECT_EQ(fakeSetClientIdCalls, c.setCalls) << c.incoming;
    }
}

TEST_F(HelloTest, OddClientIdMapKeepsCompletePairsAndLogsOnce)
{
    // Three tokens: a1/b1 is kept, while c1 has no partner, is dropped and is logged once.
    load("ClientIdMap=a1,b1,c1\n");
    EXPECT_EQ(logCount("Invalid format for ClientIdMap"), 1);
    hello(1, 64, "a1", "");
    EXPECT_EQ(fakeClientId[1], "b1");
    hello(2, 64, "c1", "");
    EXPECT_EQ(fakeClientId[2], "c1");
}

} // namespace
