/*
 * Checks the byte layout of the messages the device builders produce by writing the expected bytes
 * by hand and comparing them with the message's bytes. header() makes a zero-filled 33-byte header
 * plus payload, with the type in byte 0 and the payload length as a little-endian 32-bit value at
 * 29. The put helpers then place each field at its expected offset, and the zero fill supplies
 * terminating NULs and unused fields. firstDifference turns a mismatch into the first differing
 * position, so EXPECT_EQ against an empty string reports where the layouts diverge. Server-name
 * and reverse-client rows load their configuration through the fixture before each message is
 * built.
 */
#include "devices/message_builders.h"
#include "protocol/protocol_fixture.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"
#include "runtime/startup_options.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly Message_totalSize bytes, header included, so a wrong total size shows up in the
// comparison as well as wrong contents.
Bytes bytesOf(const Message *message)
{
    const uint8_t *b = Message_bytes(message);
    return Bytes(b, b + Message_totalSize(message));
}

// Writes raw bytes with no bounds check; callers must stay inside the vector, which header() sizes
// to the full message.
void put(Bytes &b, size_t offset, const void *data, size_t size)
{
    memcpy(b.data() + offset, data, size);
}

// Copies the characters without a terminating NUL; the zero fill from header() supplies it, so
// "Product" is followed by zeros up to the next field.
void putText(Bytes &b, size_t offset, const std::string &text)
{
    put(b, offset, text.data(), text.size());
}

// Little-endian whatever the host order: 112 becomes 70 00 00 00.
void putU32(Bytes &b, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// For header(16, 499) the vector is 532 bytes, with bytes 29 to 32 holding F3 01 00 00; everything
// else stays zero until a test fills it.
Bytes header(uint8_t type, uint32_t payload)
{
    Bytes b(33 + payload, 0);
    b[0] = type;
    putU32(b, 29, payload);
    return b;
}

// Index of the first differing byte, for readable failures.
std::string firstDifference(const Bytes &a, const Bytes &b)
{
    // A size mismatch is reported before any byte, because the byte loop indexes both vectors by
    // the same position.
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "";
}

using BuildersTest = ProtocolTest;

// A descriptor block: device descriptor (bNumConfigurations 2), configuration (3 interfaces),
// then the given descriptors from offset 27.
Bytes descriptorBlock(const Bytes &after)
{
    // The device descriptor is 18 bytes of type 1 and the configuration descriptor after it is 9
    // bytes of type 2, so together they end at 18 + 9 = 27. Byte 22 is offset 4 inside the
    // configuration descriptor.
    Bytes block(USB_DESCRIPTOR_BLOCK_SIZE, 0);
    block[0] = 18;
    block[1] = 1;
    block[17] = 2;
    block[18] = 9;
    block[19] = 2;
    block[22] = 3;
    put(block, 27, after.data(), after.size());
    return block;
}

// One row per combination of descriptors and peer address; the loop below turns each row into an
// expected message.
struct DeviceInfoCase {
    const char *name;
    Bytes descriptors;     // from offset 27
    uint8_t classBytes[3]; // expected at 256
    const char *holder;    // peer address text, nullptr for none
    int family;
    size_t v4Offset;       // 186 or 0
    bool v6;               // address whole at 323
    bool empty;            // the empty-descriptor line is logged
};

TEST_F(BuildersTest, DeviceInfoLayout)
{
    // An interface descriptor whose bytes 5 to 7 are 3, 1, 2, which is what its row expects at
    // 256.
    const Bytes iface = {9, 4, 0, 0, 1, 3, 1, 2, 0};
    // An interface association descriptor, then the interface it introduces.
    const Bytes withIad = {8, 0x0B, 0, 2, 0xE, 3, 0, 0, 9, 4, 0, 0, 1, 0xE, 1, 0, 0};
    // A descriptor of length 0: the expected class bytes 7, 8, 9 are its own bytes 5 to 7, so they
    // are still read, and the empty-descriptor line is expected in the log.
    const Bytes empty = {0, 0, 0, 0, 0, 7, 8, 9};
    // Endpoint descriptors of 255 bytes all the way to the end of the block: no interface at all.
    // The last one is cut by the end of the block, so the walk steps past the end.
    Bytes noInterface(USB_DESCRIPTOR_BLOCK_SIZE - 27, 0xEE);
    // Each 255-byte step starts a descriptor of length 255 and type 5, and the rest stays 0xEE.
    // The guard covers a step that starts on the final byte, where there is no room for the type.
    for (size_t p = 0; p < noInterface.size(); p += 255) {
        noInterface[p] = 255;
        if (p + 1 < noInterface.size())
            noInterface[p + 1] = 5;
    }
    // The association descriptor's 0xE, 3, 0 loses to its interface's 0xE, 1, 0. A v4-mapped
    // holder still fills the 4-byte field at 186, while only a plain IPv6 holder fills 16 bytes at
    // 323 and leaves 186 zero.
    std::vector<DeviceInfoCase> cases = {
        {"interface first, IPv4 holder", iface, {3, 1, 2}, "192.0.2.7", AF_INET, 186, false, false},
        {"association before interface, mapped holder", withIad, {0xE, 1, 0}, "::ffff:192.0.2.7", AF_INET6, 186,
         false, false},
        {"IPv6 holder", iface, {3, 1, 2}, "2001:db8::1", AF_INET6, 0, true, false},
        {"empty descriptor", empty, {7, 8, 9}, nullptr, 0, 0, false, true},
        {"no interface in the block", noInterface, {0, 0, 0}, nullptr, 0, 0, false, false},
    };
    // 80 characters, so the expected field shows the cut to 63.
    const std::string manufacturer(80, 'M');
    // Each case searches the log only from where the previous case stopped, so a line logged by an
    // earlier case cannot satisfy a later one.
    size_t logSeen = log().size();
    for (const DeviceInfoCase &c : cases) {
        Bytes block = descriptorBlock(c.descriptors);
        sockaddr_storage holder{};
        // The same address bytes again, apart from the sockaddr, for the expected message; for the
        // mapped form the IPv4 part is raw[12] to raw[15].
        uint8_t raw[16] = {0};
        if (c.holder) {
            holder.ss_family = static_cast<sa_family_t>(c.family);
            if (c.family == AF_INET)
                ASSERT_EQ(inet_pton(AF_INET, c.holder, &reinterpret_cast<sockaddr_in *>(&holder)->sin_addr), 1);
            else
                ASSERT_EQ(inet_pton(AF_INET6, c.holder, &reinterpret_cast<sockaddr_in6 *>(&holder)->sin6_addr), 1);
            if (c.family == AF_INET)
                inet_pton(AF_INET, c.holder, raw);
            else
                inet_pton(AF_INET6, c.holder, raw);
        }
        const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        char clientId[64] = "client-id", clientInfo[64] = "client-info";
        Message *request = Message_alloc(MSG_LIST_DEVICES, 0);
        // Bytes 5 to 28 of the request get distinct values, so a reply that copies them shifted or
        // partly would fail.
        for (int i = 5; i < 29; i++)
            Message_bytes(request)[i] = static_cast<uint8_t>(i);
        // Without a holder every client argument is null, and the expected message then leaves the
        // uuid, address and client text fields zero.
        Message *message = Message_newDeviceInfo(112, 0x1234, 0xABCD, 3, manufacturer.c_str(), "Product", "SER1",
                                                 block.data(), c.holder ? uuid : nullptr, c.holder ? &holder : nullptr,
                                                 c.holder ? clientId : nullptr, c.holder ? clientInfo : nullptr,
                                                 request);
        // 33 + 499 = 532 bytes, the same size the broadcast test asserts.
        Bytes expected = header(16, 499);
        for (int i = 5; i < 29; i++)
            expected[i] = static_cast<uint8_t>(i);
        // Vendor 0x1234 and product 0xABCD are stored little-endian.
        expected[33] = 0x34, expected[34] = 0x12, expected[35] = 0xCD, expected[36] = 0xAB;
        putText(expected, 37, std::string(63, 'M'));
        putText(expected, 101, "Product");
        putU32(expected, 165, 112);
        expected[169] = 3;
        if (c.holder) {
            put(expected, 170, uuid, 16);
            if (c.v4Offset)
                put(expected, 186, c.family == AF_INET ? raw : raw + 12, 4);
            if (c.v6)
                put(expected, 323, raw, 16);
            put(expected, 259, clientId, 64);
            put(expected, 467, clientInfo, 64);
        }
        // 2 and 3 are the configuration and interface counts that descriptorBlock wrote into the
        // block.
        expected[254] = 2;
        expected[255] = 3;
        put(expected, 256, c.classBytes, 3);
        putText(expected, 339, "SER1");
        EXPECT_EQ(firstDifference(bytesOf(message), expected), "") << c.name;
        std::string text = log();
        bool logged = text.find("Empty descriptor for device at address 112!", logSeen) != std::string::npos;
        logSeen = text.size();
        EXPECT_EQ(logged, c.empty) << c.name;
        Message_free(message);
        Message_free(request);
    }
}

TEST_F(BuildersTest, DeviceInfoBroadcastHasNoEchoAndCarriesHideFlag)
{
    // Set before building; the flag is expected in the message's last byte.
    Server_getSettings()->hideClientInfo = true;
    Bytes block = descriptorBlock({9, 4, 0, 0, 1, 8, 6, 0x50, 0});
    // A null request leaves no header bytes to copy.
    Message *message = Message_newDeviceInfo(5, 1, 2, 1, "", "", "", block.data(), nullptr, nullptr, nullptr,
                                             nullptr, nullptr);
    Bytes b = bytesOf(message);
    ASSERT_EQ(b.size(), 532u);
    // Bytes 1 to 28, which a reply copies from its request, stay zero here.
    EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 29), Bytes(28, 0));
    // Byte 531 is the last of the 532 and is 1 with hideClientInfo set, while the layout test
    // expects it zero.
    EXPECT_EQ(b[531], 1);
    Message_free(message);
}

TEST_F(BuildersTest, SmallMessagesLayout)
{
    // Messages are built when the array is initialised, before the loop, which frees each one
    // after its comparison. Unbound puts the address at 25 and 1 or 2 in the payload depending on
    // the kick flag. Text "hi" has a 3-byte payload because the NUL counts. The password
    // acknowledgement has no payload, only a value at 25.
    struct {
        const char *name;
        Message *message;
        Bytes expected;
    } cases[] = {
        {"ping", Message_newPing(0x01020304), [] { Bytes b = header(12, 4); putU32(b, 33, 0x01020304); return b; }()},
        {"unbound", Message_newDeviceUnbound(112, false),
         [] { Bytes b = header(7, 4); putU32(b, 25, 112); putU32(b, 33, 1); return b; }()},
        {"unbound by kick", Message_newDeviceUnbound(112, true),
         [] { Bytes b = header(7, 4); putU32(b, 25, 112); putU32(b, 33, 2); return b; }()},
        {"text", Message_newText("hi"), [] { Bytes b = header(24, 3); putText(b, 33, "hi"); return b; }()},
        {"password ack", Message_newPasswordAck(0x0A0B0C0D), [] { Bytes b = header(67, 0); putU32(b, 25, 0x0A0B0C0D); return b; }()},
    };
    for (auto &c : cases) {
        EXPECT_EQ(firstDifference(bytesOf(c.message), c.expected), "") << c.name;
        Message_free(c.message);
    }
}

TEST_F(BuildersTest, BindResultLayout)
{
    // The values i*7 wrap modulo 256, so the block has varying bytes throughout and a misplaced
    // copy shows.
    Bytes block(USB_DESCRIPTOR_BLOCK_SIZE);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<uint8_t>(i * 7);
    // 200 characters against a field that keeps 127 plus a terminating zero.
    std::string longSerial(200, 'S');
    Message *message = Message_newBindResult(112, 2, block.data(), longSerial.c_str(), "The Product", -7);
    Bytes expected = header(39, 65878);
    putU32(expected, 25, 112);
    // The result -7 appears as its 32-bit two's-complement value F9 FF FF FF.
    putU32(expected, 33, static_cast<uint32_t>(-7));
    expected[37] = 2;
    put(expected, 38, block.data(), block.size());
    putText(expected, 65591, "The Product");
    putText(expected, 65719, std::string(127, 'S'));
    // The fixture's identifier closes the message; 65911 - 65847 leaves 64 bytes for it.
    putText(expected, 65847, ProtocolTest::kIdentifier);
    ASSERT_EQ(expected.size(), 65911u);
    EXPECT_EQ(firstDifference(bytesOf(message), expected), "");
    Message_free(message);
}

TEST_F(BuildersTest, ServerNameRule)
{
    // A limit of 127 keeps the last byte zero, so host stays terminated even if the name is cut.
    char host[128] = {0};
    ASSERT_EQ(gethostname(host, 127), 0);
    // $HOSTNAME$ becomes the machine's name, other text is taken literally, a 200-character name
    // is cut to 127, and no ServerName at all gives the platform default.
    struct {
        std::string config;
        std::string expected;
    } cases[] = {
        {"ServerName=$HOSTNAME$\n", host},
        {"ServerName=Lab Box\n", "Lab Box"},
        {"ServerName=" + std::string(200, 'n') + "\n", std::string(127, 'n')},
        {"", Platform_info()->defaultServerName},
    };
    for (auto &c : cases) {
        loadConfig(c.config);
        Message *message = Message_newServerRenamed();
        // The name field runs from 33 to 161, where the identifier begins, which is 128 bytes.
        Bytes expected = header(41, 169);
        putText(expected, 33, c.expected);
        putText(expected, 161, ProtocolTest::kIdentifier);
        EXPECT_EQ(firstDifference(bytesOf(message), expected), "") << c.config;
        Message_free(message);
    }
}

TEST_F(BuildersTest, ReverseClientsList)
{
    // Text is sent as configured: ${HOME} is not expanded, and an empty configuration gives an
    // empty string.
    struct {
        std::string config;
        std::string text;
    } cases[] = {{"", ""}, {"ReverseClients=10.0.0.1,host:7000\n", "10.0.0.1,host:7000"},
                 {"ReverseClients=${HOME}\n", "${HOME}"}};
    for (auto &c : cases) {
        loadConfig(c.config);
        Message *message = Message_newReverseClients();
        // The payload counts the terminating NUL, so the empty case still has a one-byte payload.
        Bytes expected = header(65, static_cast<uint32_t>(c.text.size() + 1));
        putText(expected, 33, c.text);
        EXPECT_EQ(firstDifference(bytesOf(message), expected), "") << c.config;
        Message_free(message);
    }
}

} // namespace
