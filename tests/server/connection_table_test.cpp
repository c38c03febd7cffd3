#include "client/log_capture.h"
#include "devices/passwords.h"
#include "server/message.h"
#include "runtime/platform.h"
#include "server/server_fixture.h"
#include "server/thread_start_fake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>

namespace {

using ConnectionTableTest = ServerTableTest;

using DevicePasswordEntry = DevicePassword;

DevicePassword *newPassword(uint32_t address, const char *text)
{
    auto *entry = static_cast<DevicePasswordEntry *>(calloc(1, sizeof(DevicePasswordEntry)));
    entry->address = address;
    strncpy(entry->password, text, 64);
    return reinterpret_cast<DevicePassword *>(entry);
}

int sameAddressCb(const void *element, const void *key)
{
    return static_cast<const DevicePasswordEntry *>(element)->address ==
           static_cast<const DevicePasswordEntry *>(key)->address;
}

int addressKeyCb(const void *element, const void *key)
{
    return static_cast<const DevicePasswordEntry *>(element)->address == *static_cast<const uint32_t *>(key);
}

void copyPasswordCb(void *element, void *arg)
{
    strcpy(static_cast<char *>(arg), static_cast<DevicePasswordEntry *>(element)->password);
}

uint32_t queuedCount(uint16_t id)
{
    SyncList *queue = Connection_getSendQueue(id);
    return queue ? SyncList_count(queue) : 0;
}

// Bytes the server wrote to the peer that the peer has not read yet.
int unreadBytes(int peer)
{
    int bytes = -1;
    ioctl(peer, FIONREAD, &bytes);
    return bytes;
}

TEST_F(ConnectionTableTest, IdsAreUniqueAndRecordsStartClean)
{
    int peers[3] = {-1, -1, -1};
    uint16_t ids[3];
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    for (int i = 0; i < 3; i++) {
        ids[i] = addSocketPairConnection(&peers[i]);
        ASSERT_NE(ids[i], 0);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_EQ(ConnectionTable_firstUnclaimed(), ids[0]);
    EXPECT_EQ(Connection_getFlag(ids[0], FLAG_CLOSING), 0);
    // Activity is the creation: idle time counts the whole seconds that ticked since,
    // no more than ticked around the whole test (0, or 1 when a second began meanwhile).
    double idle = TCPServer_getIdleSeconds(ids[0]);
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(idle, 0.0);
    EXPECT_LE(idle, static_cast<double>(after.tv_sec - before.tv_sec));
    for (int peer : peers)
        close(peer);
}

TEST_F(ConnectionTableTest, ABufferForAOneMebibyteTransferIsKeptALargerOneGoesAfterItsMessage)
{
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    ASSERT_NE(id, 0);
    // A bulk OUT request of 1 MiB: message header, request fields, data.
    const uint32_t oneMebibyteRequest = MESSAGE_HEADER_SIZE + 13 + 1024 * 1024;
    struct {
        uint32_t size;
        bool kept;
    } cases[] = {{4096, true}, {oneMebibyteRequest, true}, {oneMebibyteRequest + 8, true}, {2 * 1024 * 1024, false},
                 {FRAME_LIMIT, false}};
    for (const auto &c : cases) {
        uint8_t *buffer = Connection_growBuffer(id, BUFFER_RECEIVE, c.size);
        ASSERT_NE(buffer, nullptr) << c.size;
        buffer[c.size - 1] = 0x5a;
        Connection_releaseLargeBuffer(id, BUFFER_RECEIVE);
        EXPECT_EQ(Connection_getBuffer(id, BUFFER_RECEIVE), c.kept ? buffer : nullptr) << c.size;
    }
    close(peer);
}

TEST_F(ConnectionTableTest, AHandlerTakesTheBufferHoldingItsRequestOnlyWhenItCanBeFreed)
{
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    ASSERT_NE(id, 0);
    uint8_t *received = Connection_growBuffer(id, BUFFER_RECEIVE, 4096);
    uint8_t *decompressed = Connection_growBuffer(id, BUFFER_DECOMPRESS, 8192);
    auto *inside = reinterpret_cast<const Message *>(received + 8);
    EXPECT_EQ(TCPServer_takeRequestBuffer(id, inside), nullptr) << "not at the start of the buffer";
    EXPECT_EQ(TCPServer_takeRequestBuffer(4242, reinterpret_cast<const Message *>(received)), nullptr);
    void *taken = TCPServer_takeRequestBuffer(id, reinterpret_cast<const Message *>(decompressed));
    EXPECT_EQ(taken, decompressed);
    EXPECT_EQ(Connection_getBuffer(id, BUFFER_DECOMPRESS), nullptr);
    EXPECT_EQ(Connection_getBuffer(id, BUFFER_RECEIVE), received);
    free(taken); // the leak checker and ASan see a wrong owner
    // The next message is received into a buffer of its own.
    uint8_t *next = Connection_growBuffer(id, BUFFER_DECOMPRESS, 100);
    ASSERT_NE(next, nullptr);
    next[99] = 1;
    // A buffer mapped for one very large message stays with the connection.
    uint8_t *large = Connection_growBuffer(id, BUFFER_RECEIVE, BUFFER_KEEP_LIMIT + 1);
    EXPECT_EQ(TCPServer_takeRequestBuffer(id, reinterpret_cast<const Message *>(large)), nullptr);
    EXPECT_EQ(Connection_getBuffer(id, BUFFER_RECEIVE), large);
    close(peer);
}

TEST_F(ConnectionTableTest, ARequestBufferGivenBackIsReceivedIntoAgainWhenTheConnectionHasNoOther)
{
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    ASSERT_NE(id, 0);
    uint8_t *received = Connection_growBuffer(id, BUFFER_RECEIVE, 4096);
    ASSERT_EQ(TCPServer_takeRequestBuffer(id, reinterpret_cast<const Message *>(received)), received);
    TCPServer_giveBackRequestBuffer(id, received);
    EXPECT_EQ(Connection_getBuffer(id, BUFFER_RECEIVE), received);
    EXPECT_EQ(Connection_growBuffer(id, BUFFER_RECEIVE, 4096), received) << "its whole size is known again";

    // With both buffers of its own again, or gone, the connection has it freed (the leak
    // checker and ASan see a wrong owner).
    ASSERT_EQ(TCPServer_takeRequestBuffer(id, reinterpret_cast<const Message *>(received)), received);
    uint8_t *next = Connection_growBuffer(id, BUFFER_RECEIVE, 4096);
    uint8_t *decompressed = Connection_growBuffer(id, BUFFER_DECOMPRESS, 4096);
    TCPServer_giveBackRequestBuffer(id, received);
    EXPECT_EQ(Connection_getBuffer(id, BUFFER_RECEIVE), next);
    EXPECT_EQ(Connection_getBuffer(id, BUFFER_DECOMPRESS), decompressed);
    TCPServer_giveBackRequestBuffer(4242, malloc(64));
    close(peer);
}

TEST_F(ConnectionTableTest, AbsentIdsGiveTheDefaults)
{
    char text[64];
    memset(text, 'x', sizeof text);
    TCPServer_getClientId(4242, text);
    TCPServer_getClientInfo(4242, text);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(text[63], 'x');
    uint8_t address[128];
    memset(address, 0xEE, sizeof address);
    TCPServer_getPeerAddress(address, 4242);
    for (uint8_t b : address)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(TCPServer_getIdleSeconds(4242), 2147483647.0);
    EXPECT_EQ(Connection_getFlag(4242, FLAG_CLOSING), 1);
    EXPECT_EQ(Connection_getSocket(4242), -1);
    EXPECT_EQ(TCPServer_removeConnection(4242, "timeout"), 0);
    // Sends to id 0 or an absent id free the message (the leak checker would see it).
    TCPServer_send(0, Message_alloc(MSG_TEXT, 10));
    TCPServer_send(4242, Message_alloc(MSG_TEXT, 10));
    TCPServer_replacePassword(4242, sameAddressCb, newPassword(1, "pw"));
}

TEST_F(ConnectionTableTest, ClientTextsKeepAtMost63Characters)
{
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    std::string longText(100, 'a');
    TCPServer_setClientId(id, longText.c_str());
    char out[64];
    memset(out, 'x', sizeof out);
    TCPServer_getClientId(id, out);
    EXPECT_EQ(std::string(out), std::string(63, 'a'));
    TCPServer_setClientInfo(id, "short");
    TCPServer_getClientInfo(id, out);
    EXPECT_STREQ(out, "short");
    for (int i = 6; i < 64; i++)
        EXPECT_EQ(out[i], 0) << i;
    close(peer);
}

TEST_F(ConnectionTableTest, BroadcastSendsOneExactCopyPerConnection)
{
    TCPServer_broadcast(Message_alloc(MSG_TEXT, 3)); // empty table: only freed
    int peers[3] = {-1, -1, -1};
    uint16_t ids[3];
    for (int i = 0; i < 3; i++)
        ids[i] = addSocketPairConnection(&peers[i]);
    Message *m = Message_alloc(MSG_TEXT, 3);
    Message_bytes(m)[33] = 'h';
    TCPServer_broadcast(m);
    for (int i = 0; i < 3; i++) {
        // Nothing was queued, so each copy went straight onto its socket.
        EXPECT_EQ(queuedCount(ids[i]), 0u);
        testclient::Client client;
        client.adopt(peers[i]);
        testclient::Frame frame;
        ASSERT_EQ(client.recvFrame(frame, 5000), testclient::RecvResult::Ok);
        EXPECT_EQ(frame.message.type(), MSG_TEXT);
        EXPECT_EQ(frame.message.payloadLength(), 3u);
        EXPECT_EQ(frame.message.payload()[0], 'h');
        EXPECT_EQ(unreadBytes(peers[i]), 0);
    }
}

TEST_F(ConnectionTableTest, SendByUuidReachesTheOldestMatch)
{
    int peers[2] = {-1, -1};
    ASSERT_NE(addSocketPairConnection(&peers[0]), 0);
    uint16_t second = addSocketPairConnection(&peers[1]);
    uint8_t uuid[16];
    TCPServer_getConnectionUuid(second, uuid);
    TCPServer_sendByUuid(uuid, Message_alloc(MSG_TEXT, 0));
    EXPECT_EQ(unreadBytes(peers[0]), 0);
    EXPECT_EQ(unreadBytes(peers[1]), 8 + 33);
    uint8_t unknown[16];
    memset(unknown, 0x77, sizeof unknown);
    TCPServer_sendByUuid(unknown, Message_alloc(MSG_TEXT, 0));
    EXPECT_EQ(unreadBytes(peers[0]) + unreadBytes(peers[1]), 8 + 33);
    for (int peer : peers)
        close(peer);
}

TEST_F(ConnectionTableTest, WithoutAUuidSourceTheOlderConnectionIsReached)
{
    char root[] = "/tmp/twusbd-root-XXXXXX";
    ASSERT_TRUE(mkdtemp(root));
    Platform_setRoot(root);
    int peers[2] = {-1, -1};
    ASSERT_NE(addSocketPairConnection(&peers[0]), 0);
    uint16_t newer = addSocketPairConnection(&peers[1]);
    Platform_setRoot("/");
    rmdir(root);
    uint8_t zero[16] = {};
    uint8_t uuid[16];
    memset(uuid, 0xEE, sizeof uuid);
    TCPServer_getConnectionUuid(newer, uuid);
    EXPECT_EQ(memcmp(uuid, zero, 16), 0);
    TCPServer_sendByUuid(zero, Message_alloc(MSG_TEXT, 0));
    EXPECT_EQ(unreadBytes(peers[0]), 8 + 33);
    EXPECT_EQ(unreadBytes(peers[1]), 0);
    for (int peer : peers)
        close(peer);
}

TEST_F(ConnectionTableTest, PeerAddressLookupComparesTheWholeRecord)
{
    int peers[2] = {-1, -1};
    uint16_t id = addSocketPairConnection(&peers[0], 9);
    addSocketPairConnection(&peers[1], 10);
    uint8_t address[128];
    TCPServer_getPeerAddress(address, id);
    EXPECT_EQ(address[4], 9);
    EXPECT_TRUE(ConnectionTable_hasPeer(reinterpret_cast<sockaddr_storage *>(address)));
    address[127] = 1;
    EXPECT_FALSE(ConnectionTable_hasPeer(reinterpret_cast<sockaddr_storage *>(address)));
    for (int peer : peers)
        close(peer);
}

TEST_F(ConnectionTableTest, PasswordsKeepOneEntryPerDevice)
{
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    TCPServer_replacePassword(id, sameAddressCb, newPassword(112, "one"));
    TCPServer_replacePassword(id, sameAddressCb, newPassword(113, "other"));
    TCPServer_replacePassword(id, sameAddressCb, newPassword(112, "two"));
    char found[65] = "";
    uint32_t key = 112;
    TCPServer_forEachPassword(id, &key, addressKeyCb, copyPasswordCb, found);
    EXPECT_STREQ(found, "two");
    found[0] = '\0';
    key = 7;
    TCPServer_forEachPassword(id, &key, addressKeyCb, copyPasswordCb, found);
    EXPECT_STREQ(found, "");
    close(peer);
}

TEST_F(ConnectionTableTest, RemovalReleasesDevicesLogsOnceAndFreesEverything)
{
    LogCapture log;
    int peer = -1;
    Config_setString("CompressionLimit", "-1");
    uint16_t id = addSocketPairConnection(&peer);
    // More than the socket takes: the rest waits in the queue for the send thread, which
    // never ran, so the removal frees it.
    TCPServer_send(id, Message_alloc(MSG_TEXT, 3 * 1024 * 1024));
    EXPECT_EQ(queuedCount(id), 1u);
    TCPServer_replacePassword(id, sameAddressCb, newPassword(1, "pw"));
    EXPECT_EQ(TCPServer_removeConnection(id, "server shutdown"), 1);
    EXPECT_EQ(TCPServer_removeConnection(id, "timeout"), 0);
    EXPECT_EQ(ConnectionTable_count(), 0u);
    ASSERT_EQ(FakeDeviceManager_unbound().size(), 1u);
    EXPECT_EQ(FakeDeviceManager_unbound()[0], id);
    EXPECT_EQ(log.count("Connection " + std::to_string(id) + " successfully removed (reason:server shutdown)"), 1u);
    EXPECT_EQ(log.count("successfully removed"), 1u);
    // The server closed its end, after the part of the frame the socket took.
    char bytes[65536];
    ssize_t got;
    while ((got = read(peer, bytes, sizeof bytes)) > 0) {
    }
    EXPECT_EQ(got, 0);
    close(peer);
}

// A client that closed its socket is removed only when its monitor times it out; until
// then nothing is to be done for it any more (its queued binds are dropped, a bind that
// ends meanwhile is released at once).
TEST_F(ConnectionTableTest, AConnectionWhosePeerClosedItIsNoLongerOpenWhileItWaitsForItsRemoval)
{
    testclient::Client client;
    uint16_t id = start(client);
    EXPECT_TRUE(TCPServer_isOpen(id));
    client.close();
    for (int i = 0; i < 1000 && TCPServer_isOpen(id); i++)
        usleep(10000);
    EXPECT_FALSE(TCPServer_isOpen(id));
    EXPECT_EQ(ConnectionTable_count(), 1u) << "not removed yet";
}

// A client that sends its last requests and closes at once: its connection is no longer
// open as soon as the close has arrived, before the receive thread has read the requests
// sent ahead of it (so the bind queue carries out none of the binds among them).
TEST_F(ConnectionTableTest, AConnectionIsNotOpenOnceItsPeerClosedEvenWithRequestsStillUnread)
{
    enum Close { SHUT_SENDING, CLOSE_SOCKET };
    struct Case {
        const char *what;
        bool tcp;
        Close how;
    } cases[] = {
        {"TCP, sending side shut down", true, SHUT_SENDING},
        {"TCP, socket closed", true, CLOSE_SOCKET},
        {"local socket, sending side shut down", false, SHUT_SENDING},
    };
    for (const Case &c : cases) {
        int peer = -1;
        uint16_t id = c.tcp ? addTcpConnection(&peer) : addSocketPairConnection(&peer);
        ASSERT_NE(id, 0) << c.what;
        const char requests[] = "requests the receive thread has not read";
        ASSERT_EQ(write(peer, requests, sizeof requests), static_cast<ssize_t>(sizeof requests)) << c.what;
        EXPECT_TRUE(TCPServer_isOpen(id)) << c.what << ": unread requests alone leave it open";
        if (c.how == SHUT_SENDING)
            shutdown(peer, SHUT_WR);
        else
            close(peer);
        // Loopback delivers the close within the call; a busy machine may still delay it.
        for (int i = 0; i < 500 && TCPServer_isOpen(id); i++)
            usleep(1000);
        EXPECT_FALSE(TCPServer_isOpen(id)) << c.what;
        if (c.how == SHUT_SENDING)
            close(peer);
        EXPECT_EQ(TCPServer_removeConnection(id, "test"), 1) << c.what;
    }
}

TEST_F(ConnectionTableTest, MessagesAfterTheSendThreadEndedAreFreedAtOnce)
{
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    Connection_setFlag(id, FLAG_SEND_ENDED);
    TCPServer_send(id, Message_alloc(MSG_TEXT, 10));
    EXPECT_EQ(queuedCount(id), 0u);
    close(peer);
}

TEST_F(ConnectionTableTest, AFullSendQueueRemovesTheConnection)
{
    LogCapture log;
    int peer = -1;
    Config_setString("CompressionLimit", "-1");
    uint16_t id = addSocketPairConnection(&peer);
    // Nothing writes the queue (no send thread): 64 MiB in 1 MiB messages fill it (the
    // socket takes part of the first, whose rest waits there too).
    const uint32_t payload = 1024 * 1024 - 33;
    for (int i = 0; i < 64; i++)
        TCPServer_send(id, Message_alloc(MSG_TEXT, payload));
    EXPECT_EQ(queuedCount(id), 64u);
    EXPECT_EQ(log.count("successfully removed"), 0u);
    TCPServer_send(id, Message_alloc(MSG_TEXT, payload));
    EXPECT_TRUE(log.waitFor("Connection " + std::to_string(id) + " successfully removed (reason:send queue full)"))
        << log.text();
    for (int i = 0; i < 500 && ConnectionTable_count() != 0; i++)
        usleep(10000);
    EXPECT_EQ(ConnectionTable_count(), 0u);
    close(peer);
}

TEST_F(ConnectionTableTest, AFullQueueWhoseRemovalThreadCannotStartIsRemovedByItsMonitor)
{
    LogCapture log;
    testclient::Client client; // never reads
    uint16_t id = start(client);
    ThreadStartFake_failNext(1);
    const std::string failed = "starting the removal of connection " + std::to_string(id);
    for (int i = 0; i < 1000 && !log.contains(failed); i++)
        TCPServer_send(id, Message_alloc(MSG_TEXT, 1024 * 1024 - 33));
    ThreadStartFake_failNext(0);
    ASSERT_TRUE(log.contains(failed)) << log.text();
    EXPECT_TRUE(log.waitFor("Connection " + std::to_string(id) + " successfully removed (reason:send queue full)"))
        << log.text();
    for (int i = 0; i < 500 && ConnectionTable_count() != 0; i++)
        usleep(10000);
    EXPECT_EQ(ConnectionTable_count(), 0u);
    EXPECT_TRUE(client.waitClosed(2000));
}

} // namespace
