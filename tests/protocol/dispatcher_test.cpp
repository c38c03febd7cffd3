/*
 * Checks the little-endian Message accessors and the dispatcher that routes each incoming message
 * by its type byte to a registered handler. Requests are built as byte vectors whose header bytes
 * ahead of the length field are distinct and non-zero, so a reply shows exactly which bytes were
 * copied back. Each test reads, right after Protocol_dispatch returns, what the linked fake
 * connection server recorded in fakeSent, fakeTouched and fakePasswords, and what LogCapture
 * caught. Warnings are limited per connection: the first of a kind is logged, a second adds one
 * "further ... not logged" line, and ClientWarnings_connectionEnded writes the count, so warning
 * tests give each case its own connection id.
 */
#include "client/log_capture.h"
#include "fakes/fake_tcp_server.h"
#include "protocol/admin.h"
#include "protocol/client_warnings.h"
#include "server/message.h"
#include "protocol/hello.h"
#include "protocol/device_requests.h"
#include "protocol/nickname.h"
#include "protocol/protocol.h"
#include "protocol/transfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Fixture that gives each test a freshly initialised protocol layer and empty send and touch
// records; the password record and the log are cleared by the tests that read them.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeSent.clear();
        fakeTouched.clear();
        // An ASSERT in SetUp stops the test before its body runs if Protocol_init does not report
        // 1.
        ASSERT_EQ(Protocol_init(), 1);
    }
    void TearDown() override { Protocol_shutdown(); }

    // A request with recognisable echo words and address, and optional payload bytes.
    static std::vector<uint8_t> request(uint8_t type, uint32_t payloadLength = 0, size_t extra = 0)
    {
        // The vector holds the header plus extra payload bytes; payloadLength goes only into the
        // length field, so a caller can claim fewer bytes than the buffer holds, as the
        // short-transfer test does.
        std::vector<uint8_t> bytes(MESSAGE_HEADER_SIZE + extra, 0);
        bytes[0] = type;
        // Bytes 1 up to the length field get 0xA0 + i (0xA1, 0xA2, ...), so any byte echoed in a
        // reply can be matched to its position.
        for (size_t i = 1; i < MESSAGE_LENGTH_OFFSET; i++)
            bytes[i] = static_cast<uint8_t>(0xA0 + i);
        // The length is written little-endian at byte 29, as the replies below are read; the
        // default of 0 makes a header-only request.
        Message_putU32(bytes.data(), MESSAGE_LENGTH_OFFSET, payloadLength);
        for (size_t i = MESSAGE_HEADER_SIZE; i < bytes.size(); i++)
            bytes[i] = 0x5A;
        return bytes;
    }
    static void dispatch(const std::vector<uint8_t> &bytes, uint16_t connId = 7)
    {
        // The vector's bytes are handed to the dispatcher in place as a Message; connection 7 is
        // used unless a test passes another id.
        Protocol_dispatch(connId, reinterpret_cast<const Message *>(bytes.data()));
    }
};

TEST(MessageTest, FieldsAreLittleEndianAndUnaligned)
{
    // Offsets 29 and 33 are odd, so the accessors must work on unaligned positions.
    uint8_t bytes[40] = {};
    // 0x04030201 is stored low byte first: byte 29 gets 1 and byte 32 gets 4.
    Message_putU32(bytes, 29, 0x04030201u);
    EXPECT_EQ(bytes[29], 1);
    EXPECT_EQ(bytes[32], 4);
    EXPECT_EQ(Message_getU32(bytes, 29), 0x04030201u);
    // 0xBEEF is stored as 0xEF at byte 33, then 0xBE at byte 34.
    Message_putU16(bytes, 33, 0xBEEF);
    EXPECT_EQ(bytes[33], 0xEF);
    EXPECT_EQ(Message_getU16(bytes, 33), 0xBEEF);
}

TEST(MessageTest, TotalSizeDoesNotWrap)
{
    uint8_t bytes[MESSAGE_HEADER_SIZE] = {};
    // 33 + 0xFFFFFFF0 is 0x100000011; in 32-bit arithmetic it would wrap to 17, so the total must
    // be computed in a wider type.
    Message_putU32(bytes, MESSAGE_LENGTH_OFFSET, 0xFFFFFFF0u);
    EXPECT_EQ(Message_totalSize(reinterpret_cast<Message *>(bytes)), 33ull + 0xFFFFFFF0ull);
}

TEST(MessageTest, AllocIsZeroFilledWithTypeAndLength)
{
    // A 33-byte header plus 5 payload bytes, which is why the copy is compared over 38 bytes.
    Message *m = Message_alloc(MSG_TEXT, 5);
    ASSERT_TRUE(m);
    EXPECT_EQ(Message_type(m), MSG_TEXT);
    EXPECT_EQ(Message_payloadLength(m), 5u);
    for (size_t i = 1; i < MESSAGE_LENGTH_OFFSET; i++)
        EXPECT_EQ(Message_bytes(m)[i], 0) << i;
    Message *copy = Message_copy(m);
    ASSERT_TRUE(copy);
    EXPECT_EQ(memcmp(copy, m, 38), 0);
    Message_free(copy);
    Message_free(m);
}

TEST_F(DispatcherTest, EchoCopiesEchoWordsAndAddressAndIgnoresPayload)
{
    // The request claims and carries 4 payload bytes, none of which may appear in the reply.
    auto req = request(MSG_ECHO, 4, 4);
    dispatch(req);
    ASSERT_EQ(fakeSent.size(), 1u);
    const auto &reply = fakeSent[0].bytes;
    EXPECT_EQ(fakeSent[0].connId, 7);
    // 33 bytes is a bare header, matching the length field of 0 checked below.
    ASSERT_EQ(reply.size(), 33u);
    EXPECT_EQ(reply[0], MSG_ECHO_REPLY);
    // Bytes 1 to 4 come back zero, while the 24 bytes from 5 to 28 must match the request.
    for (size_t i = 1; i < 5; i++)
        EXPECT_EQ(reply[i], 0) << i;
    EXPECT_EQ(memcmp(reply.data() + 5, req.data() + 5, 24), 0);
    EXPECT_EQ(Message_getU32(reply.data(), MESSAGE_LENGTH_OFFSET), 0u);
}

TEST_F(DispatcherTest, BlankQueryRepliesWithTwelveZeroBytes)
{
    auto req = request(MSG_BLANK_QUERY, 3, 3);
    dispatch(req);
    ASSERT_EQ(fakeSent.size(), 1u);
    const auto &reply = fakeSent[0].bytes;
    // 45 is the 33-byte header plus 12 zero payload bytes; the 3 request payload bytes are not
    // echoed.
    ASSERT_EQ(reply.size(), 45u);
    EXPECT_EQ(reply[0], MSG_BLANK_QUERY_REPLY);
    EXPECT_EQ(memcmp(reply.data() + 5, req.data() + 5, 24), 0);
    EXPECT_EQ(Message_getU32(reply.data(), MESSAGE_LENGTH_OFFSET), 12u);
    for (size_t i = 33; i < 45; i++)
        EXPECT_EQ(reply[i], 0) << i;
}

TEST_F(DispatcherTest, NullReplyCarriesNoEchoWordsOrAddress)
{
    dispatch(request(MSG_NULL));
    ASSERT_EQ(fakeSent.size(), 1u);
    // Unlike the echo reply, the null reply is all zero apart from its type byte.
    std::vector<uint8_t> expected(33, 0);
    expected[0] = MSG_NULL_REPLY;
    EXPECT_EQ(fakeSent[0].bytes, expected);
}

TEST_F(DispatcherTest, PongTouchesAndIgnoredDoesNothing)
{
    // A pong from connection 3 only marks that connection touched; the ignored type neither sends
    // nor touches.
    dispatch(request(MSG_PONG), 3);
    dispatch(request(MSG_IGNORED), 3);
    EXPECT_TRUE(fakeSent.empty());
    ASSERT_EQ(fakeTouched.size(), 1u);
    EXPECT_EQ(fakeTouched[0], 3);
}

TEST_F(DispatcherTest, TypesWithoutHandlerAreLoggedAndDropped)
{
    LogCapture log;
    uint16_t connId = 20;
    // Types with no handler, including 255, for which Protocol_handlerEntry returns no entry at
    // all.
    for (int type : {3, 69, 16, 255, 17}) {
        fakeSent.clear();
        // Each from a connection of its own: a connection's first one is logged.
        dispatch(request(static_cast<uint8_t>(type)), ++connId);
        EXPECT_TRUE(fakeSent.empty()) << type;
        EXPECT_TRUE(log.contains("Warning, this server has received an unknown message of type " +
                                 std::to_string(type) + "\n"))
            << type;
    }
    // After the dropped types, a handled type is still answered.
    dispatch(request(MSG_ECHO));
    EXPECT_EQ(fakeSent.size(), 1u);
}

// A client that sends thousands of messages the rules refuse costs a few log lines, and
// the count of what it sent is logged when its connection ends.
TEST_F(DispatcherTest, AFloodOfRefusedMessagesIsLoggedOnceAndCountedAtTheConnectionsEnd)
{
    // The payload is exactly SET_NICKNAME_FIXED_PAYLOAD bytes; "a,b" and its NUL are written into
    // the nickname field, a nickname the test expects to be refused.
    std::vector<uint8_t> badNickname = request(MSG_SET_NICKNAME, SET_NICKNAME_FIXED_PAYLOAD, SET_NICKNAME_FIXED_PAYLOAD);
    memcpy(badNickname.data() + SET_NICKNAME_NICKNAME_OFFSET, "a,b", 4);
    struct Case {
        const char *what;
        std::vector<uint8_t> message;
        const char *logged; // the line of the first one
        const char *counted; // what the count line calls them
    } cases[] = {
        {"unknown type", request(69), "received an unknown message of type 69", "messages of unknown types"},
        {"refused nickname", badNickname, "refused: the nickname holds", "refused nickname changes"},
    };
    // 20000 repeats show that the log stays at two lines however many messages arrive.
    constexpr int kMessages = 20000;
    uint16_t connId = 40;
    for (const Case &c : cases) {
        connId++;
        LogCapture log;
        for (int i = 0; i < kMessages; i++)
            dispatch(c.message, connId);
        EXPECT_EQ(log.count(c.logged), 1u) << c.what;
        // Two newlines: the first message's line and the one saying that further ones are not
        // logged.
        EXPECT_EQ(log.count("\n"), 2u) << c.what << ": the first and the \"further ... not logged\" line\n"
                                        << log.text().substr(0, 2000);
        ClientWarnings_connectionEnded(connId);
        // With 20000 sent and only the first logged, the count line reports 19999 not logged.
        EXPECT_EQ(log.count("Warning, connection " + std::to_string(connId) + " sent " + std::to_string(kMessages) +
                            " " + c.counted + " in all, " + std::to_string(kMessages - 1) + " of them not logged"),
                  1u)
            << c.what << "\n" << log.text();
        EXPECT_EQ(log.count("\n"), 3u) << c.what;
        // The next connection with the id is a new one: its first is logged again.
        dispatch(c.message, connId);
        EXPECT_EQ(log.count(c.logged), 2u) << c.what;
        ClientWarnings_connectionEnded(connId);
        // A connection that sent only one gets no count line, so the fourth line is just the
        // re-logged first message.
        EXPECT_EQ(log.count("\n"), 4u) << c.what << ": nothing to count for one";
    }
}

// The lines at the edge: one of a kind is logged and nothing more; from the second on the
// "further" line says the rest go unlogged, and the count at the end says how many did.
TEST_F(DispatcherTest, TheCountLineAppearsFromTheSecondOfAKind)
{
    // For each number sent: how many "further" lines to expect, and the count line, null where
    // none may appear.
    struct {
        int sent;
        size_t furtherLines;
        const char *countLine; // nullptr: none
    } cases[] = {
        {1, 0, nullptr},
        {2, 1, "sent 2 messages of unknown types in all, 1 of them not logged"},
        {3, 1, "sent 3 messages of unknown types in all, 2 of them not logged"},
    };
    uint16_t connId = 60;
    for (const auto &c : cases) {
        connId++;
        SCOPED_TRACE(std::to_string(c.sent) + " sent");
        LogCapture log;
        for (int i = 0; i < c.sent; i++)
            dispatch(request(69), connId);
        ClientWarnings_connectionEnded(connId);
        EXPECT_EQ(log.count("received an unknown message of type 69"), 1u) << log.text();
        EXPECT_EQ(log.count("Warning, further messages of unknown types from connection " + std::to_string(connId) +
                            " are not logged"),
                  c.furtherLines)
            << log.text();
        // " in all, " appears only in count lines, so a count of zero proves that a single message
        // produced none.
        EXPECT_EQ(log.count(" in all, "), c.countLine ? 1u : 0u) << log.text();
        if (c.countLine) {
            EXPECT_TRUE(log.contains("Warning, connection " + std::to_string(connId) + " " + c.countLine))
                << log.text();
        }
    }
}

TEST_F(DispatcherTest, TableHoldsExactlyTheBuiltInHandlers)
{
    // Type 255 has no entry, so the loop stops at 254 and dereferences only real entries; a type
    // without a handler has an entry whose handler is null.
    EXPECT_EQ(Protocol_handlerEntry(255), nullptr);
    int handled = 0;
    for (int type = 0; type < 255; type++)
        if (Protocol_handlerEntry(static_cast<uint8_t>(type))->handler)
            handled++;
    // 30 is the 11 handlers checked one by one below plus the 19 in the loop.
    EXPECT_EQ(handled, 30);
    EXPECT_EQ(Protocol_handlerEntry(MSG_SET_NICKNAME)->handler, Protocol_onSetNickname);
    // minimumPayload is the payload size required before the handler runs; shorter messages are
    // dropped, as the drop tests below show.
    EXPECT_EQ(Protocol_handlerEntry(MSG_SET_NICKNAME)->minimumPayload, SET_NICKNAME_FIXED_PAYLOAD);
    EXPECT_EQ(Protocol_handlerEntry(MSG_HELLO)->handler, Protocol_onHello);
    EXPECT_EQ(Protocol_handlerEntry(MSG_LIST_DEVICES)->handler, Protocol_onListDevices);
    EXPECT_EQ(Protocol_handlerEntry(MSG_BIND_DEVICE)->handler, Protocol_onBindDevice);
    EXPECT_EQ(Protocol_handlerEntry(MSG_UNBIND_DEVICE)->handler, Protocol_onUnbindDevice);
    EXPECT_EQ(Protocol_handlerEntry(MSG_ECHO)->handler, Protocol_onEcho);
    EXPECT_EQ(Protocol_handlerEntry(MSG_NULL)->handler, Protocol_onNull);
    EXPECT_EQ(Protocol_handlerEntry(MSG_PONG)->handler, Protocol_onPong);
    EXPECT_EQ(Protocol_handlerEntry(MSG_BLANK_QUERY)->handler, Protocol_onBlankQuery);
    EXPECT_EQ(Protocol_handlerEntry(MSG_IGNORED)->handler, Protocol_ignoreMessage);
    EXPECT_EQ(Protocol_handlerEntry(MSG_SET_DEVICE_PASSWORD)->handler, Protocol_onSetDevicePassword);
    EXPECT_EQ(Protocol_handlerEntry(MSG_SET_DEVICE_PASSWORD)->minimumPayload, 0u);
    // The transfer handlers with the payload their fixed fields take.
    struct Expected {
        uint8_t type;
        MessageHandler handler;
        uint32_t minimumPayload;
    };
    // Each minimum equals the size of that request's fixed fields: 16 for control, 13 for bulk, 17
    // for iso.
    for (const Expected &e : {Expected{MSG_CONTROL_TRANSFER, Protocol_onControlTransfer, 16},
                              Expected{MSG_BULK_TRANSFER, Protocol_onBulkTransfer, 13},
                              Expected{MSG_ISO_TRANSFER, Protocol_onIsoTransfer, 17},
                              // Device, endpoint and hub requests.
                              Expected{MSG_GET_PORT_STATUS, Protocol_onGetPortStatus, 0},
                              Expected{MSG_RESET_DEVICE, Protocol_onResetDevice, 0},
                              Expected{MSG_CLEAR_HALT, Protocol_onClearHalt, 4},
                              Expected{MSG_RESET_ENDPOINT, Protocol_onResetEndpoint, 4},
                              Expected{MSG_ABORT_ENDPOINT, Protocol_onAbortEndpoint, 4},
                              Expected{MSG_SET_PORT_POWER, Protocol_onSetPortPower, 1},
                              Expected{MSG_ABORT_CLEAR_RESET, Protocol_onAbortClearReset, 4},
                              Expected{MSG_SET_CONFIGURATION, Protocol_onSetConfiguration, 2},
                              Expected{MSG_HUB_REQUEST, Protocol_onHubRequest, 8},
                              // Administration messages.
                              Expected{MSG_RENAME_SERVER, Protocol_onRenameServer, 0},
                              Expected{MSG_RELAY, Protocol_onRelay, 16},
                              Expected{MSG_CUSTOM_EVENT, Protocol_onCustomEvent, 0},
                              Expected{MSG_IGNORE_DEVICE, Protocol_onIgnoreDevice, 4},
                              Expected{MSG_ADD_REVERSE_CLIENT, Protocol_onAddReverseClient, 0},
                              Expected{MSG_REMOVE_REVERSE_CLIENT, Protocol_onRemoveReverseClient, 0},
                              Expected{MSG_GET_REVERSE_CLIENTS, Protocol_onGetReverseClients, 0}}) {
        EXPECT_EQ(Protocol_handlerEntry(e.type)->handler, e.handler) << int(e.type);
        EXPECT_EQ(Protocol_handlerEntry(e.type)->minimumPayload, e.minimumPayload) << int(e.type);
    }
}

// The payload, up to its length or a NUL, becomes the connection's password for the device in
// the address field; a password too long to keep is refused without showing it in the log.
// Every request is acknowledged with the address alone, stored or not.
TEST_F(DispatcherTest, DevicePasswordIsStoredForTheSenderAndAlwaysAcknowledged)
{
    LogCapture log;
    // 64 bytes is the longest password accepted; tooLong is also 64 bytes and ends in "LEAK", so
    // the log can be searched for a refused password.
    const std::string longest(64, 'p');
    const std::string tooLong = std::string(60, 'q') + "LEAK";
    struct Case {
        std::string payload;
        bool stored;
        std::string password;
    };
    // A NUL ends the password early ("abc\0xyz" stores "abc"), an empty payload stores an empty
    // password, and both 65-byte payloads are refused, even the one whose 65th byte is a NUL, so
    // the limit applies to the payload length.
    for (const Case &c : {Case{"abc", true, "abc"}, Case{std::string("abc\0xyz", 7), true, "abc"},
                          Case{"", true, ""}, Case{longest, true, longest}, Case{tooLong + "!", false, ""},
                          Case{tooLong + std::string(1, '\0'), false, ""}}) {
        fakeSent.clear();
        // SetUp does not clear fakePasswords, so each case empties it here.
        fakePasswords.clear();
        auto bytes = request(MSG_SET_DEVICE_PASSWORD, static_cast<uint32_t>(c.payload.size()), c.payload.size());
        std::copy(c.payload.begin(), c.payload.end(), bytes.begin() + MESSAGE_HEADER_SIZE);
        // The address is read from the request as built, so it can be compared with what was
        // stored and acknowledged.
        uint32_t address = Message_getU32(bytes.data(), MESSAGE_ADDRESS_OFFSET);
        dispatch(bytes, 9);
        if (c.stored) {
            ASSERT_EQ(fakePasswords.size(), 1u) << c.payload.size();
            EXPECT_EQ(fakePasswords[0].connId, 9);
            EXPECT_EQ(fakePasswords[0].address, address);
            EXPECT_EQ(fakePasswords[0].text, c.password);
        } else {
            EXPECT_TRUE(fakePasswords.empty()) << c.payload.size();
        }
        ASSERT_EQ(fakeSent.size(), 1u) << c.payload.size();
        EXPECT_EQ(fakeSent[0].connId, 9);
        const auto &ack = fakeSent[0].bytes;
        ASSERT_EQ(ack.size(), MESSAGE_HEADER_SIZE);
        EXPECT_EQ(ack[0], MSG_DEVICE_PASSWORD_ACK);
        EXPECT_TRUE(std::all_of(ack.begin() + 1, ack.begin() + MESSAGE_ADDRESS_OFFSET, [](uint8_t b) { return b == 0; }))
            << "the acknowledgement echoes nothing but the address";
        EXPECT_EQ(Message_getU32(ack.data(), MESSAGE_ADDRESS_OFFSET), address);
        EXPECT_EQ(Message_getU32(ack.data(), MESSAGE_LENGTH_OFFSET), 0u);
    }
    // Both refused cases log their size, 65 bytes, in place of the text.
    EXPECT_EQ(log.count("Device password of 65 bytes for device"), 2u);
    EXPECT_FALSE(log.contains("LEAK"));
}

// The payload word each call of readFixedFields saw; it stays empty if the dispatcher never calls
// that handler.
std::vector<uint32_t> fixedFieldReads;

// A test handler that reads payload bytes 4 to 7, so it needs the 8-byte payload it is registered
// with below.
void readFixedFields(uint16_t, const Message *message, uint8_t)
{
    fixedFieldReads.push_back(Message_getU32(message, MESSAGE_HEADER_SIZE + 4));
}

// The drop is logged once per connection, then one line says further ones are not: a
// client cannot fill the disk with them.
TEST_F(DispatcherTest, ShorterPayloadThanTheFixedFieldsIsDropped)
{
    LogCapture log;
    // Replaces the control-transfer entry (type 13 in the log lines) with a handler that needs 8
    // payload bytes.
    Protocol_registerHandler(MSG_CONTROL_TRANSFER, readFixedFields, 8);
    fixedFieldReads.clear();
    // Exactly sized heap blocks, so a read past the end is caught by the address sanitizer.
    for (uint16_t connId : {21, 22}) {
        // Payloads of 0, 4, 7 and 7 bytes all fall short of 8; per connection, only the first (0
        // bytes) is logged, followed by one "further" line.
        for (uint32_t payload : {0u, 4u, 7u, 7u}) {
            // calloc allocates the header plus exactly the claimed payload, so the block ends
            // where the message does.
            auto *m = static_cast<uint8_t *>(calloc(1, MESSAGE_HEADER_SIZE + payload));
            m[0] = MSG_CONTROL_TRANSFER;
            Message_putU32(m, MESSAGE_LENGTH_OFFSET, payload);
            Protocol_dispatch(connId, reinterpret_cast<Message *>(m));
            free(m);
        }
    }
    EXPECT_TRUE(fixedFieldReads.empty());
    // Two lines, one per connection, each for its 0-byte payload.
    EXPECT_EQ(log.count("Warning, message of type 13 dropped: its payload of 0 bytes is shorter than 8 bytes"), 2u);
    EXPECT_EQ(log.count("Warning, message of type 13 dropped"), 2u);
    for (const char *connection : {"21", "22"})
        EXPECT_EQ(log.count(std::string("Warning, further messages with a payload shorter than their type needs from "
                                        "connection ") + connection + " are not logged"),
                  1u);
    // Exactly 8 payload bytes, with 99 in the word that readFixedFields reads, are enough to reach
    // the handler.
    auto *m = static_cast<uint8_t *>(calloc(1, MESSAGE_HEADER_SIZE + 8));
    m[0] = MSG_CONTROL_TRANSFER;
    Message_putU32(m, MESSAGE_LENGTH_OFFSET, 8);
    Message_putU32(m, MESSAGE_HEADER_SIZE + 4, 99);
    Protocol_dispatch(1, reinterpret_cast<Message *>(m));
    free(m);
    ASSERT_EQ(fixedFieldReads.size(), 1u);
    EXPECT_EQ(fixedFieldReads[0], 99u);
    Protocol_registerHandlers();
}

// Without a device manager no device is bound to anybody: every transfer is refused by
// the holder gate with its normal reply and -ENODEV, but only once its fixed fields are there.
TEST_F(DispatcherTest, TransfersAreDroppedWhenShortAndRefusedWhenTheSenderHoldsNoDevice)
{
    LogCapture log;
    // Reply sizes: control 49 + 18 = 67, bulk 37 + 512 = 549, iso 45 + 100 = 145; the status word
    // sits at offset 41 for control and 33 for the others.
    struct Case {
        uint8_t type;
        uint32_t fixedPayload;
        uint8_t replyType;
        size_t replySize; // with the IN data the request asks for
        size_t statusOffset;
    };
    // Each request asks for IN data: control wLength 18, bulk 512 bytes, iso no packets.
    for (const Case &c : {Case{MSG_CONTROL_TRANSFER, 16, MSG_CONTROL_TRANSFER_REPLY, 49 + 18, 41},
                          Case{MSG_BULK_TRANSFER, 13, MSG_BULK_TRANSFER_REPLY, 37 + 512, 33},
                          Case{MSG_ISO_TRANSFER, 17, MSG_ISO_TRANSFER_REPLY, 45 + 100, 33}}) {
        // First one byte short of the fixed fields, then exactly them; the buffer always holds
        // fixedPayload bytes, so only the length field makes the first request short.
        for (uint32_t payload : {c.fixedPayload - 1, c.fixedPayload}) {
            fakeSent.clear();
            auto bytes = request(c.type, payload, c.fixedPayload);
            std::fill(bytes.begin() + MESSAGE_HEADER_SIZE, bytes.end(), 0);
            // Byte 33 is the first payload byte.
            bytes[33] = 0x81; // IN endpoint
            if (c.type == MSG_CONTROL_TRANSFER) {
                bytes[41] = 0x80; // bmRequestType IN
                // wLength occupies bytes 47 and 48, the last two of the 16 fixed bytes.
                Message_putU16(bytes.data(), 47, 18);
            } else if (c.type == MSG_BULK_TRANSFER) {
                Message_putU32(bytes.data(), 42, 512); // payload 13 ends with the length
            } else {
                Message_putU32(bytes.data(), 38, 100); // total; packet count 0
            }
            dispatch(bytes, 5);
            // A short transfer is dropped before any handler runs: there is no reply at all,
            // unlike the refusal below.
            if (payload < c.fixedPayload) {
                EXPECT_TRUE(fakeSent.empty()) << int(c.type);
                continue;
            }
            ASSERT_EQ(fakeSent.size(), 1u) << int(c.type);
            const auto &reply = fakeSent[0].bytes;
            EXPECT_EQ(reply[0], c.replyType);
            ASSERT_EQ(reply.size(), c.replySize) << int(c.type);
            // The length field counts everything after the 33-byte header, for example 67 - 33 =
            // 34 for control.
            EXPECT_EQ(Message_getU32(reply.data(), 29), c.replySize - 33);
            EXPECT_TRUE(std::equal(reply.begin() + 5, reply.begin() + 29, bytes.begin() + 5)) << int(c.type);
            // -19 is -ENODEV, read back as a signed 32-bit status.
            EXPECT_EQ(static_cast<int32_t>(Message_getU32(reply.data(), c.statusOffset)), -19) << int(c.type);
        }
    }
    // The three short ones: the first logged, then one line that further ones are not.
    EXPECT_EQ(log.count("Warning, message of type"), 1u);
    // All three short requests came from connection 5.
    EXPECT_EQ(log.count("Warning, further messages with a payload shorter than their type needs from connection 5"),
              1u);
    // One line per connection and address, whatever the type.
    uint32_t address = Message_getU32(request(MSG_ECHO).data(), MESSAGE_ADDRESS_OFFSET);
    EXPECT_EQ(log.count("Warning, connection 5 is refused a request of type 13 for device " +
                        std::to_string(address) + ", which it has not bound"),
              1u);
    // The bulk and iso refusals, for the same connection and address, add no further line.
    EXPECT_EQ(log.count("Warning, connection 5 is refused"), 1u);
}

} // namespace
