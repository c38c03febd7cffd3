// Device nicknames: the stored list, the lookup, the change rules, the onChangeNickname
// hook and the nickname worker, with the real device manager over the fake kernel (one
// device 1234:5678 with serial SN1 at address 11) and a recording connection server.
#include "devices/device_test_fixture.h"

#include "server/message.h"
#include "protocol/client_warnings.h"
#include "protocol/nickname.h"
#include "protocol/protocol.h"
#include "runtime/config.h"
#include "fakes/fake_tcp_server.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The address at which SetUp adds the device; the serial and broadcast cases expect it.
constexpr uint32_t kAddress = 11;

// A MSG_SET_NICKNAME of the given payload length; the nickname fills its 64-byte field
// (without a NUL when it is that long), the serial its field when the payload reaches it.
Bytes setNickname(uint16_t vendorId, uint16_t productId, uint32_t address, const std::string &nickname,
                  const std::string &serial = "", uint32_t payloadLength = SET_NICKNAME_FIXED_PAYLOAD)
{
    // Zero-filled, so a field's unused bytes are NUL; the serial is written only when the payload
    // is long enough to reach its field.
    Bytes bytes(MESSAGE_HEADER_SIZE + payloadLength, 0);
    bytes[0] = MSG_SET_NICKNAME;
    Message_putU32(bytes.data(), MESSAGE_LENGTH_OFFSET, payloadLength);
    Message_putU16(bytes.data(), SET_NICKNAME_VENDOR_OFFSET, vendorId);
    Message_putU16(bytes.data(), SET_NICKNAME_PRODUCT_OFFSET, productId);
    Message_putU32(bytes.data(), SET_NICKNAME_ADDRESS_OFFSET, address);
    // At most 64 bytes are copied, so the 70-character case sends 64 'L's and the 63 in its
    // expected text comes from the store.
    memcpy(bytes.data() + SET_NICKNAME_NICKNAME_OFFSET, nickname.data(), std::min<size_t>(nickname.size(), 64));
    if (payloadLength >= SET_NICKNAME_FULL_PAYLOAD)
        memcpy(bytes.data() + SET_NICKNAME_SERIAL_OFFSET, serial.data(), std::min<size_t>(serial.size(), 128));
    return bytes;
}

const Message *asMessage(const Bytes &bytes)
{
    // The Message view points into bytes and is valid only while that vector lives.
    return reinterpret_cast<const Message *>(bytes.data());
}

std::string lookup(uint32_t address, uint16_t vendorId, uint16_t productId, const char *serial)
{
    // Preset so that a lookup that finds nothing shows as "(none)".
    char out[64] = "(none)";
    Nickname_lookup(address, productId, vendorId, 0, serial, out);
    return out;
}

struct NicknameTest : DeviceHookTest {
    void SetUp() override
    {
        DeviceHookTest::SetUp();
        addDevice(kAddress);
        // Cleared after the device is added, so the records hold only what a test itself causes.
        FakeTcpServer_clear();
    }
    void TearDown() override
    {
        // Stopped before the base fixture tears the device manager and the fake kernel down.
        Nickname_stop();
        DeviceHookTest::TearDown();
    }
    // Starts the store from this stored value (NULL: the key unset).
    void start(const char *stored)
    {
        // Stopped first so the next start reads the key anew; NULL removes the key, which is
        // distinct from the empty text.
        Nickname_stop();
        if (stored)
            Config_setString("DeviceNicknames", stored);
        else
            Config_remove("DeviceNicknames");
        ASSERT_TRUE(Nickname_start());
    }
    std::string stored() const
    {
        // The default "(unset)" tells a missing key from an empty one; the returned copy is freed
        // here.
        char *value = Config_getString("DeviceNicknames", "(unset)", false);
        std::string text = value;
        free(value);
        return text;
    }
    // Reads and performs one change from connection 1 on this thread; true when applied.
    bool apply(const Bytes &bytes)
    {
        NicknameChange change;
        // The && skips Nickname_change when the message is refused; both steps run on this thread
        // rather than on the worker.
        return Nickname_readChange(1, asMessage(bytes), &change) && Nickname_change(&change);
    }
    // The nicknames of the device-info broadcasts made since the last clear.
    static std::vector<std::string> broadcastNicknames()
    {
        std::vector<std::string> names;
        // Only broadcast device-info messages count; the nickname is read as NUL-terminated text
        // at offset 190.
        for (const FakeMessage &m : FakeTcpServer_records())
            if (m.broadcast && m.bytes[0] == MSG_DEVICE_INFO)
                names.emplace_back(reinterpret_cast<const char *>(m.bytes.data() + 190));
        return names;
    }
};

TEST_F(NicknameTest, StoredListsLoadWholeGroupsAndSkipMalformedOnesWithoutReadingPastThem)
{
    // Boundary lengths: a 63-character nickname and a 127-character serial are accepted, 64 and
    // 128 are not.
    const std::string nick63(63, 'n'), nick64(64, 'n'), serial127(127, 's'), serial128(128, 's');
    struct Case {
        std::string stored;
        std::string normalised; // the list written back
        int warnings;
    } cases[] = {
        {"", "", 0},
        {"Printer,04b8,0005,0", "Printer,04b8,0005,0", 0},
        {"Printer,4b8,5,0", "Printer,04b8,0005,0", 0},
        {",,A,04b8,0005,0,,,B,ffff,ffff,112,", "A,04b8,0005,0,B,ffff,ffff,112", 0},
        {"CamSN1,0000,0000,3", "CamSN1,0000,0000,3", 0},
        {nick63 + ",1,2,3", nick63 + ",0001,0002,3", 0},
        {nick63 + serial127 + ",0,0,127", nick63 + serial127 + ",0000,0000,127", 0},
        // A last group of fewer than four tokens.
        {"A,04b8,0005,0,B,04b8", "A,04b8,0005,0", 1},
        {"A", "", 1},
        // A serial longer than the first token, an empty or too long serial, a too long nickname.
        {"Cam,0000,0000,9,B,1,2,3", "B,0001,0002,3", 1},
        {"Cam,0000,0005,0,B,1,2,3", "B,0001,0002,3", 1},
        {"C" + serial128 + ",0,0,128,B,1,2,3", "B,0001,0002,3", 1},
        {nick64 + ",1,2,3,B,1,2,3", "B,0001,0002,3", 1},
        {nick64 + serial127 + ",0,0,127", "", 1},
        // Ids that are not hexadecimal or pass 16 bits, an address that is not a number.
        {"A,zz,0005,0,B,1,2,3", "B,0001,0002,3", 1},
        {"A,10000,0005,0,B,1,2,3", "B,0001,0002,3", 1},
        {"A,1,2,x,B,1,2,3", "B,0001,0002,3", 1},
        {"A,1,2,-1,B,1,2,3", "B,0001,0002,3", 1},
        {"A,1,2,99999999999,B,1,2,3", "B,0001,0002,3", 1},
    };
    // One LogCapture per case, so each case's warnings are counted alone.
    for (const Case &c : cases) {
        LogCapture log;
        start(c.stored.c_str());
        // Written back in normal form, with ids as four lowercase hex digits and empty tokens
        // dropped: "Printer,4b8,5,0" becomes "Printer,04b8,0005,0". In serial form the first token
        // is nickname plus serial, and the last number is the serial's length:
        // "CamSN1,0000,0000,3" is "Cam" for SN1.
        EXPECT_EQ(Nickname_storedText(nullptr), c.normalised) << c.stored;
        EXPECT_EQ(static_cast<int>(log.count("DeviceNicknames")), c.warnings) << c.stored << "\n" << log.text();
    }
    // An unset key loads as an empty list.
    start(nullptr);
    EXPECT_EQ(Nickname_storedText(nullptr), "");
}

TEST_F(NicknameTest, LookupsMatchBySerialByAddressAndByModelFirstEntryFirst)
{
    // Desk is 04b8:0005 at 112, Printer is that model at address 0 (any), Slot is any model
    // (ffff:ffff) at 113, and Cam is serial SN1.
    start("Desk,04b8,0005,112,Printer,04b8,0005,0,Slot,ffff,ffff,113,CamSN1,0000,0000,3");
    struct Case {
        uint32_t address;
        uint16_t vendorId, productId;
        const char *serial;
        const char *nickname;
    } cases[] = {
        {112, 0x04b8, 0x0005, "", "Desk"},
        {5, 0x04b8, 0x0005, "", "Printer"},
        {113, 0x04b8, 0x0005, "", "Printer"},
        {113, 0x1234, 0x5678, "", "Slot"},
        {114, 0x1234, 0x5678, "", "(none)"},
        {7, 0x1234, 0x5678, "SN1", "Cam"},
        {112, 0x04b8, 0x0005, "SN1", "Desk"},
        {7, 0x1234, 0x5678, "sn1", "(none)"},
        {112, 0x04b8, 0x0005, "SN2", "Desk"},
        {7, 0x1234, 0x5678, nullptr, "(none)"},
        {5, 0x04b8, 0x0006, "", "(none)"},
        {5, 0x04b9, 0x0005, "", "(none)"},
    };
    // The cases expect the first matching entry in list order to win. At 113, 04b8:0005 gets
    // Printer, not Slot. At 112 with SN1 it gets Desk rather than Cam. Serials compare
    // case-sensitively, and a NULL serial matches no serial entry.
    for (const Case &c : cases)
        EXPECT_EQ(lookup(c.address, c.vendorId, c.productId, c.serial), c.nickname)
            << c.address << " " << c.vendorId << ":" << c.productId << " " << (c.serial ? c.serial : "NULL");
}

TEST_F(NicknameTest, ChangesReplaceWhatTheirRuleMatchesAndAreStoredAtOnce)
{
    // Seventy characters, more than the 64 the message field holds.
    const std::string longName(70, 'L');
    struct Case {
        const char *what;
        const char *before;
        Bytes change;
        const char *after;
    } cases[] = {
        {"a new model nickname is appended", "A,0001,0002,0", setNickname(0x04b8, 5, 0, "Printer"),
         "A,0001,0002,0,Printer,04b8,0005,0"},
        {"the same model and address is replaced, at the end", "P,04b8,0005,0,A,0001,0002,0",
         setNickname(0x04b8, 5, 0, "Q"), "A,0001,0002,0,Q,04b8,0005,0"},
        {"address 0 leaves an entry for one address", "D,04b8,0005,112", setNickname(0x04b8, 5, 0, "P"),
         "D,04b8,0005,112,P,04b8,0005,0"},
        {"an address leaves the entry for every address", "P,04b8,0005,0", setNickname(0x04b8, 5, 112, "D"),
         "P,04b8,0005,0,D,04b8,0005,112"},
        {"an empty nickname removes and adds nothing", "P,04b8,0005,0,A,0001,0002,0", setNickname(0x04b8, 5, 0, ""),
         "A,0001,0002,0"},
        {"the last one removed leaves the empty text", "P,04b8,0005,0", setNickname(0x04b8, 5, 0, ""), ""},
        {"a nickname with a serial is stored in serial form", "",
         setNickname(0x1234, 0x5678, 11, "Cam", "SN1", SET_NICKNAME_FULL_PAYLOAD), "CamSN1,0000,0000,3"},
        {"a serial change replaces that serial's entry", "A,0001,0002,0,OldSN1,0000,0000,3",
         setNickname(0x1234, 0x5678, 11, "New", "SN1", SET_NICKNAME_FULL_PAYLOAD), "A,0001,0002,0,NewSN1,0000,0000,3"},
        {"a serial change replaces the any-model entry at its address", "Slot,ffff,ffff,11,P,1234,5678,11",
         setNickname(0x1234, 0x5678, 11, "Cam", "SN1", SET_NICKNAME_FULL_PAYLOAD),
         "P,1234,5678,11,CamSN1,0000,0000,3"},
        {"payload 201 matches by model and address and stores the serial", "P,1234,5678,11,OldSN1,0000,0000,3",
         setNickname(0x1234, 0x5678, 11, "Cam", "SN1", SET_NICKNAME_FULL_PAYLOAD + 1), "CamSN1,0000,0000,3"},
        {"payload 72 carries no serial", "", setNickname(0x1234, 0x5678, 11, "Cam", "SN1"), "Cam,1234,5678,11"},
        {"payload 199 carries no serial", "", setNickname(0x1234, 0x5678, 11, "Cam", "SN1", 199), "Cam,1234,5678,11"},
        {"an empty serial at full length is no serial", "",
         setNickname(0x1234, 0x5678, 11, "Cam", "", SET_NICKNAME_FULL_PAYLOAD), "Cam,1234,5678,11"},
        {"vendor 0 with a serial is a serial entry", "",
         setNickname(0, 0x5678, 11, "Cam", "SN1", SET_NICKNAME_FULL_PAYLOAD), "CamSN1,0000,0000,3"},
        {"a 70-character nickname is cut to 63", "", setNickname(1, 2, 0, longName), "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"
                                                                                     "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"
                                                                                     ",0001,0002,0"},
    };
    // The case names give the fixed payload as 72 and the full one as 200, so only 200 or more
    // carries a serial. A replaced entry is removed and the new one appended at the end.
    for (const Case &c : cases) {
        start(c.before);
        // Cleared after start so that only this change's broadcasts are counted.
        FakeTcpServer_clear();
        EXPECT_TRUE(apply(c.change)) << c.what;
        EXPECT_EQ(stored(), c.after) << c.what;
        EXPECT_EQ(Nickname_storedText(nullptr), c.after) << c.what;
        // One device is present, so an applied change yields one device-info broadcast.
        EXPECT_EQ(broadcastNicknames().size(), 1u) << c.what << ": every device's description to every client";
    }
}

TEST_F(NicknameTest, ANicknameGivenWithASerialNamesTheSameDevicesBeforeAndAfterARestart)
{
    start("");
    ASSERT_TRUE(apply(setNickname(0x1234, 0x5678, 11, "Cam", "SN1", SET_NICKNAME_FULL_PAYLOAD)));
    auto both = [&] {
        // The serial entry names any device reporting SN1, whatever its model or address, such as
        // 12 with aaaa:bbbb. It names nothing for another serial or for none.
        return lookup(11, 0x1234, 0x5678, "SN1") + "|" + lookup(12, 0xaaaa, 0xbbbb, "SN1") + "|" +
               lookup(11, 0x1234, 0x5678, "SN2") + "|" + lookup(11, 0x1234, 0x5678, "");
    };
    std::string running = both();
    EXPECT_EQ(running, "Cam|Cam|(none)|(none)");
    Nickname_stop();
    // The restart rebuilds the lookups from the stored text alone; the answers must not change.
    ASSERT_TRUE(Nickname_start());
    EXPECT_EQ(both(), running);
}

TEST_F(NicknameTest, ChangesTheRulesRefuseLeaveEverythingAsItWas)
{
    struct Case {
        const char *what;
        Bytes change;
    } cases[] = {
        {"comma in the nickname", setNickname(1, 2, 0, "a,b")},
        {"equals sign in the nickname", setNickname(1, 2, 0, "a=b")},
        {"line feed in the nickname", setNickname(1, 2, 0, "a\nonBind=touch /tmp/x")},
        {"carriage return in the nickname", setNickname(1, 2, 0, "a\rb")},
        {"tab in the nickname", setNickname(1, 2, 0, "a\tb")},
        // Any other control character would make config.ini a file the next start refuses.
        {"escape in the nickname", setNickname(1, 2, 0, "a\x1b[2Jb")},
        {"delete in the nickname", setNickname(1, 2, 0, "a\x7f")},
        {"vertical tab in the serial", setNickname(1, 2, 0, "a", "S\x0b" "1", SET_NICKNAME_FULL_PAYLOAD)},
        {"comma in the serial", setNickname(1, 2, 0, "a", "S,1", SET_NICKNAME_FULL_PAYLOAD)},
        {"line feed in a stored serial", setNickname(1, 2, 0, "a", "S\n1", SET_NICKNAME_FULL_PAYLOAD + 1)},
        {"equals sign in the serial", setNickname(1, 2, 0, "a", "S=1", SET_NICKNAME_FULL_PAYLOAD)},
        {"vendor 0 without a serial", setNickname(0, 2, 0, "a")},
        {"vendor 0 with an empty serial", setNickname(0, 2, 0, "a", "", SET_NICKNAME_FULL_PAYLOAD)},
        {"vendor 0 removing without a serial", setNickname(0, 0, 3, "")},
    };
    for (const Case &c : cases) {
        // Every case starts from the same two entries, which must survive the refusal untouched.
        start("A,0001,0002,0,CamSN1,0000,0000,3");
        FakeTcpServer_clear();
        // Each case comes from a connection of its own: a connection's refusals are logged once.
        ClientWarnings_connectionEnded(1);
        LogCapture log;
        EXPECT_FALSE(apply(c.change)) << c.what;
        EXPECT_EQ(stored(), "A,0001,0002,0,CamSN1,0000,0000,3") << c.what;
        EXPECT_TRUE(broadcastNicknames().empty()) << c.what;
        // Exactly one "refused" line per refused change.
        EXPECT_EQ(log.count("refused"), 1u) << c.what;
    }
}

TEST_F(NicknameTest, AChangeThatWouldPassTheStoredLimitIsRefusedWholeEntriesOnly)
{
    start("");
    const std::string nickname(63, 'n');
    // Each entry is stored in 205 characters: 19 fit in 4095, a 20th does not.
    for (int i = 0; i < 20; ++i) {
        // A distinct serial per entry makes each change a new entry. 63 + 127 characters plus
        // ",0000,0000,127" plus a separating comma gives 205. That makes 19 × 205 − 1 = 3894
        // characters, while a 20th entry would reach 4099.
        std::string serial(127, 'a' + i % 26);
        bool applied = apply(setNickname(1, 2, 0, nickname, serial, SET_NICKNAME_FULL_PAYLOAD));
        EXPECT_EQ(applied, i < 19) << i;
    }
    std::string text = stored();
    EXPECT_EQ(text.size(), 19u * 205 - 1);
    // A removal still goes through.
    EXPECT_TRUE(apply(setNickname(1, 2, 0, "", std::string(127, 'a'), SET_NICKNAME_FULL_PAYLOAD)));
    EXPECT_EQ(stored().size(), 18u * 205 - 1);
}

TEST_F(NicknameTest, TheHookDecidesAndGetsBothNicknamesAsSingleWords)
{
    start("Old name,1234,5678,11");
    // Spaces, quotes, a backtick and $(…) test that the nickname reaches the hook as text and runs
    // nothing; the ".pwn" check below confirms it.
    const std::string evil = "x y;touch \"$OUT.pwn\"`id`$(id)'\"";
    std::string out = path("hook");
    // The key names vendor and product. The hook appends the device path, old nickname and new
    // nickname to a file, then exits 1 for names starting "veto", which refuses the change.
    Config_setString("onChangeNickname.1234.5678",
                     ("printf '%s|%s|%s\\n' \"$DEVPATH$\" $NICKNAME$ \"$NEW_NICKNAME$\" >> " + out +
                      "; case $NEW_NICKNAME$ in veto*) exit 1;; esac")
                         .c_str());
    EXPECT_TRUE(apply(setNickname(0x1234, 0x5678, 11, evil)));
    EXPECT_EQ(lookup(11, 0x1234, 0x5678, ""), evil);
    // The vetoed change keeps the previous nickname and sends no broadcast, so the only broadcast
    // is for evil.
    EXPECT_FALSE(apply(setNickname(0x1234, 0x5678, 11, "veto me")));
    EXPECT_EQ(lookup(11, 0x1234, 0x5678, ""), evil);
    EXPECT_EQ(broadcastNicknames(), (std::vector<std::string>{evil}));
    // A device that is not present: the hook runs with an empty path, the change is made.
    EXPECT_TRUE(apply(setNickname(0x1234, 0x5678, 99, "Elsewhere")));
    // $NICKNAME$ is unquoted yet "Old name" arrives as one field; the absent device at 99 gives an
    // empty path.
    EXPECT_EQ(read("hook"), "/sys/bus/usb/devices/1-1|Old name|" + evil + "\n/sys/bus/usb/devices/1-1|" + evil +
                                "|veto me\n||Elsewhere\n");
    // Exit status 0 from test ! -e means no ".pwn" file was created.
    EXPECT_EQ(system(("test ! -e " + path("hook") + ".pwn").c_str()), 0);

    // Exit statuses other than 0, and a command killed by a signal, refuse.
    for (const char *command : {"exit 3", "kill -TERM $$"}) {
        Config_setString("onChangeNickname.1234.5678", command);
        // Status 3, and the shell killing itself with SIGTERM, both refuse.
        EXPECT_FALSE(apply(setNickname(0x1234, 0x5678, 11, "no"))) << command;
    }
    Config_setString("onChangeNickname.1234.5678", "exit 0");
    EXPECT_TRUE(apply(setNickname(0x1234, 0x5678, 11, "yes")));
    EXPECT_EQ(lookup(11, 0x1234, 0x5678, ""), "yes");
}

TEST_F(NicknameTest, AHookWhoseShellCannotStartRefusesTheChange)
{
    start("");
    // A key without vendor and product, which the cases expect to apply to this device too.
    Config_setString("onChangeNickname", "true");
    // An environment string longer than the kernel takes makes every exec fail (E2BIG).
    setenv("TWUSBD_NICKNAME_TEST_HUGE", std::string(256 * 1024, 'x').c_str(), 1);
    LogCapture log;
    bool applied = apply(setNickname(0x1234, 0x5678, 11, "Cam"));
    // Removed at once so that later execs, and the retry below, can start.
    unsetenv("TWUSBD_NICKNAME_TEST_HUGE");
    EXPECT_FALSE(applied);
    EXPECT_TRUE(log.contains("executing hook \"true\" for onChangeNickname")) << log.text();
    EXPECT_EQ(stored(), "");
    // With the environment back to normal, the same change now goes through.
    EXPECT_TRUE(apply(setNickname(0x1234, 0x5678, 11, "Cam")));
}

TEST_F(NicknameTest, TheBroadcastDescribesTheDeviceWithItsNewNickname)
{
    start("");
    // Address 0 names the model everywhere; the broadcast reports the present device at kAddress,
    // read at offset 165.
    ASSERT_TRUE(apply(setNickname(0x1234, 0x5678, 0, "Bench meter")));
    std::vector<FakeMessage> infos;
    for (const FakeMessage &m : FakeTcpServer_records())
        if (m.bytes[0] == MSG_DEVICE_INFO)
            infos.push_back(m);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].broadcast);
    EXPECT_EQ(Message_getU32(infos[0].bytes.data(), 165), kAddress);
    EXPECT_STREQ(reinterpret_cast<const char *>(infos[0].bytes.data() + 190), "Bench meter");
    // No reply to the requester in any case.
    EXPECT_TRUE(FakeTcpServer_messages().empty());
}

int threadCount()
{
    // Each entry under /proc/self/task is a thread; "." and ".." are skipped, and 0 is returned if
    // the directory cannot be opened.
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST_F(NicknameTest, HandledMessagesRunOnOneWorkerInArrivalOrderAndStopWaitsForTheRunningOne)
{
    // Registers the handlers so that Protocol_dispatch hands each change to the nickname worker.
    Protocol_registerHandlers();
    start("");
    std::string out = path("order");
    // The hook refuses any new nickname ending in an odd digit, so only even-numbered changes
    // apply.
    Config_setString("onChangeNickname",
                     ("echo $NICKNAME$'>'$NEW_NICKNAME$ >> " + out + "; case $NEW_NICKNAME$ in *[13579]) exit 1;; esac")
                         .c_str());
    int threadsBefore = threadCount();
    int threadsMost = threadsBefore;
    for (int i = 0; i < 200; ++i) {
        Bytes bytes = setNickname(0x1234, 0x5678, 11, "n" + std::to_string(i));
        Protocol_dispatch(7, asMessage(bytes));
        // Sampled after every dispatch, so any thread started per message would raise the maximum.
        threadsMost = std::max(threadsMost, threadCount());
    }
    // A short message is dropped by the dispatcher before the handler.
    Bytes shortMessage = setNickname(0x1234, 0x5678, 11, "short");
    // Stated one byte under the fixed payload; no hook line may appear for it.
    Message_putU32(shortMessage.data(), MESSAGE_LENGTH_OFFSET, SET_NICKNAME_FIXED_PAYLOAD - 1);
    Protocol_dispatch(7, asMessage(shortMessage));
    // Waits up to 60 s in 20 ms steps for the last change's line.
    for (int waited = 0; waited < 60000 && read("order").find(">n199") == std::string::npos; waited += 20) {
        threadsMost = std::max(threadsMost, threadCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(threadsMost, threadsBefore);
    // Every change reached the hook in order, and saw the nickname the last allowed one set.
    std::string expected;
    for (int i = 0; i < 200; ++i)
        expected += (i == 0 ? std::string() : "n" + std::to_string((i - 1) / 2 * 2)) + ">n" + std::to_string(i) + "\n";
    EXPECT_EQ(read("order"), expected);
    // 100 even changes applied, each with one broadcast; n198 was the last.
    EXPECT_EQ(broadcastNicknames().size(), 100u);
    EXPECT_EQ(stored(), "n198,1234,5678,11");

    // The stop waits for the change in progress, and drops the ones still waiting.
    Config_setString("onChangeNickname",
                     ("echo started >> " + path("started") + "; sleep 0.5; echo ran >> " + path("slow")).c_str());
    for (int i = 0; i < 3; ++i) {
        Bytes bytes = setNickname(0x1234, 0x5678, 11, "slow" + std::to_string(i));
        Protocol_dispatch(7, asMessage(bytes));
    }
    // Waits until the worker has begun slow0's hook, which takes 0.5 s.
    for (int waited = 0; waited < 30000 && read("started").empty(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Returns only after slow0's hook ran; slow1 and slow2 never start, so the file shows one
    // start and one run, and slow0 is stored.
    Nickname_stop();
    EXPECT_EQ(read("started"), "started\n");
    EXPECT_EQ(read("slow"), "ran\n");
    EXPECT_EQ(stored(), "slow0,1234,5678,11");
}

} // namespace
