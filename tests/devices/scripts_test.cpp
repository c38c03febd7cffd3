// Authorization scripts and device passwords: decisions from exit statuses, the values
// each script is given, and how passwords are kept.
#include "devices/device_test_fixture.h"

#include "devices/bindings.h"
#include "devices/hooks.h"
#include "devices/passwords.h"
#include "usb/usb_device.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

struct ScriptTest : DeviceHookTest {
    void addBinding(uint16_t id, uint16_t connId, uint32_t address)
    {
        // calloc leaves every other Binding field zero; connId is the holding connection and
        // address the device's.
        auto *binding = static_cast<Binding *>(calloc(1, sizeof(Binding)));
        binding->id = id;
        binding->connId = connId;
        binding->address = address;
        SyncList_append(DeviceManager_bindingList(), binding);
    }
};

TEST_F(ScriptTest, ExitStatusesDecideBindsKicksAndIgnores)
{
    // Connection 7 asks, and device 11 is held through binding 40 by connection 8.
    FakeConnections_add(7, "asker", "10.0.0.7");
    addDevice(11);
    addBinding(40, 8, 11);
    // Status 1 allows, kicks and ignores; 0 refuses, and an empty command acts like exit 0. Status
    // 2 asks for a password in authorization but is unknown to kick and ignore. Status 9 is
    // unknown to all three, and a killed shell is an unhandled signal for all four.
    struct {
        const char *command;
        int authorization;
        int kick;
        int ignore;
        std::vector<const char *> lines;
    } cases[] = {
        {"exit 1", AUTH_ALLOW, 1, 1, {}},
        {"exit 0", AUTH_REFUSE, 0, 0, {}},
        {"", AUTH_REFUSE, 0, 0, {}},
        {"exit 2", AUTH_PASSWORD_REQUIRED, 0, 0,
         {"Unknown return value 2 from OnDeviceKick", "Unknown return value 2 from OnDeviceIgnore"}},
        {"exit 9", AUTH_ERROR, 0, 0,
         {"Unknown return value 9 from clientAuthorization", "Unknown return value 9 from OnDeviceKick",
          "Unknown return value 9 from OnDeviceIgnore"}},
        {"kill -KILL $$", AUTH_ERROR, 0, 0,
         {"unhandled signal 0:9 running client authorization, ", "unhandled signal 0:9 running OnDeviceKick, ",
          "unhandled signal 0:9 running OnDeviceIgnore, ", "unhandled signal 0:9 running client deauthorization, "}},
    };
    for (auto &c : cases) {
        // A fresh capture per row, so the LOG_ERR count belongs to that row alone.
        LogCapture log;
        EXPECT_EQ(Hook_runClientAuthorization(c.command, 11, 7), c.authorization) << c.command;
        EXPECT_EQ(Hook_runOnDeviceKick(c.command, 40, 7), c.kick) << c.command;
        EXPECT_EQ(Hook_runOnDeviceIgnore(c.command, 7, 1, 2), c.ignore) << c.command;
        // Run only for its log; the exact LOG_ERR count requires that it add no error line for
        // statuses 1, 2 and 9.
        Hook_runClientDeauthorization(c.command, 11, 7);
        for (const char *line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.command << "\n" << log.text();
        EXPECT_EQ(log.count("LOG_ERR"), c.lines.size()) << c.command << "\n" << log.text();
    }
}

// ClientDeauthorization's status decides nothing, so any other than 0 is a failure worth a
// warning; what a script writes to standard error is logged, a device password never.
TEST_F(ScriptTest, ScriptFailuresAndTheirStandardErrorReachTheLogWithoutThePassword)
{
    FakeConnections_add(7, "asker", "10.0.0.7");
    addDevice(11);
    LogCapture log;
    // A status other than 0 gives a warning naming it, and standard error is logged line by line
    // as written.
    Hook_runClientDeauthorization("echo gone >&2; exit 4", 11, 7);
    EXPECT_TRUE(log.contains("LOG_WARNING Warning, ClientDeauthorization exited with status 4\n")) << log.text();
    EXPECT_TRUE(log.contains("LOG_WARNING ClientDeauthorization wrote: gone\n")) << log.text();

    // A 9-byte password, yet the mask below is eight asterisks: the mask's length does not follow
    // the password's.
    DeviceManager_setPassword(7, 11, 9, "s3cr3t-pw");
    EXPECT_EQ(Hook_runClientAuthorization("echo \"bad password $PASSWORD$ given\" >&2; exit 0", 11, 7), AUTH_REFUSE);
    EXPECT_TRUE(log.contains("LOG_INFO    ClientAuthorization wrote: bad password ******** given\n")) << log.text();
    EXPECT_FALSE(log.contains("s3cr3t")) << log.text();
    // Status 0 is a refusal given as an answer, so no "exited" line appears.
    EXPECT_FALSE(log.contains("ClientAuthorization exited")) << "0 is an answer: " << log.text();
}

// The runner cuts each line of standard error at 300 bytes, keeps the first 64 KiB and shows
// control characters as '?': the password is hidden in what the script wrote before any of
// that, so neither a tab or a line break in it nor a cut through it lets a piece reach the log.
TEST_F(ScriptTest, APasswordNeverReachesTheLogWhateverTheRunnerCutsOrReplaces)
{
    FakeConnections_add(7, "asker", "10.0.0.7");
    addDevice(11);
    const std::string zeros(230, '0');
    // A tab or line break in the password would otherwise become '?' or split the line. 295 zeros
    // plus eight password bytes pass the 300-byte cut, which lands inside the mask and leaves five
    // asterisks. Two adjacent placeholders give sixteen. In the last row, 65300 spaces, a newline
    // and 230 zeros put 65531 bytes before the password, so the 64 KiB limit falls after its fifth
    // byte, yet a full mask is shown.
    struct {
        const char *what;
        std::string password;
        const char *script;
        std::vector<std::string> lines; // what follows "ClientAuthorization wrote: "
    } cases[] = {
        {"plain", "Qz7kVw9p", "echo \"bad $PASSWORD$ given\" >&2", {"bad ******** given"}},
        {"holding a tab", "Qz7k\tVw9p", "echo \"bad $PASSWORD$ given\" >&2", {"bad ******** given"}},
        {"holding a line break", "Qz7k\nVw9p", "echo \"bad $PASSWORD$ given\" >&2", {"bad ******** given"}},
        {"across the 300-byte cut of a line", "Qz7kVw9p",
         "printf '%0295d%s\\n' 0 \"$PASSWORD$\" >&2", {std::string(295, '0') + "*****"}},
        {"repeated, on one line and on the next", "Qz7kVw9p",
         "echo \"$PASSWORD$$PASSWORD$ and $PASSWORD$\" >&2; echo \"again $PASSWORD$\" >&2",
         {"**************** and ********", "again ********"}},
        {"cut off by the end of what is kept", "Qz7kVw9p",
         "printf '%65300s\\n%0230d%s\\n' '' 0 \"$PASSWORD$\" >&2", {zeros + "********"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the previous row's password for connection 7 on device 11.
        DeviceManager_setPassword(7, 11, static_cast<uint32_t>(c.password.size()), c.password.c_str());
        LogCapture log;
        // Every script ends with exit 0, so each row is a refusal and only standard error matters.
        std::string command = std::string(c.script) + "; exit 0";
        EXPECT_EQ(Hook_runClientAuthorization(command.c_str(), 11, 7), AUTH_REFUSE);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(log.contains("LOG_INFO    ClientAuthorization wrote: " + line + "\n")) << log.text();
        // An exact count, so a line split by a raw line break in the password would show up as an
        // extra entry.
        EXPECT_EQ(log.count("ClientAuthorization wrote: "), c.lines.size()) << log.text();
        // Fragments from the start, middle and end, so a partly hidden password fails too.
        for (const char *piece : {"Qz7", "Vw9", "w9p"})
            EXPECT_FALSE(log.contains(piece)) << log.text();
    }
}

TEST_F(ScriptTest, EachScriptIsGivenItsPlaceholdersInOnePass)
{
    // The client name holds a placeholder, and the address is v4-mapped; the output shows the name
    // untouched and the address as 10.0.0.7.
    FakeConnections_add(7, "asker $DEVPATH$", "::ffff:10.0.0.7");
    FakeConnections_add(8, "holder", "fe80::1");
    addDevice(11, "/sys/bus/usb/devices/1-1");
    addBinding(40, 8, 11);
    DeviceManager_setPassword(7, 11, 6, "secret");
    // Single quotes keep a placeholder a script does not know from the shell.
    std::string all = "'$VENDOR_ID$' '$PRODUCT_ID$' '$KICKER_ID$' '$CLIENT_ID$' '$CLIENT_IP$' '$PRODUCT_SERIAL$' "
                      "'$PASSWORD$' '$DEVPATH$' '$NICKNAME$' '$NUM_BINDINGS$' '$SURPRISE_UNBOUND$'";
    // Exit 1 makes every hook allow; each value ends with '|', so an empty one shows as "||".
    std::string command = "printf '%s|' " + all + " > " + path("out") + "; exit 1";

    // No kicker is filled in, the password is, and NUM_BINDINGS is 0 because connection 7 holds no
    // binding.
    EXPECT_EQ(Hook_runClientAuthorization(command.c_str(), 11, 7), AUTH_ALLOW);
    EXPECT_EQ(read("out"), "1234|5678|$KICKER_ID$|asker $DEVPATH$|10.0.0.7|SN1|secret|/sys/bus/usb/devices/1-1||0|"
                           "$SURPRISE_UNBOUND$|");
    // For connection 8 neither its password nor its binding count is filled in.
    Hook_runClientDeauthorization(command.c_str(), 11, 8);
    EXPECT_EQ(read("out"), "1234|5678|$KICKER_ID$|holder|fe80::1|SN1|$PASSWORD$|/sys/bus/usb/devices/1-1||"
                           "$NUM_BINDINGS$|$SURPRISE_UNBOUND$|");
    // The kicker is connection 7's name, and the client fields come from the holder, connection 8.
    EXPECT_EQ(Hook_runOnDeviceKick(command.c_str(), 40, 7), 1);
    EXPECT_EQ(read("out"), "1234|5678|asker $DEVPATH$|holder|fe80::1|SN1|$PASSWORD$|/sys/bus/usb/devices/1-1||"
                           "$NUM_BINDINGS$|$SURPRISE_UNBOUND$|");
    // With no device, vendor and product come from the arguments as four lowercase hex digits,
    // 0xab giving 00ab, and the device fields stay as written.
    EXPECT_EQ(Hook_runOnDeviceIgnore(command.c_str(), 7, 0xab, 0xcdef), 1);
    EXPECT_EQ(read("out"), "00ab|cdef|$KICKER_ID$|asker $DEVPATH$|10.0.0.7|$PRODUCT_SERIAL$|$PASSWORD$|$DEVPATH$|"
                           "$NICKNAME$|$NUM_BINDINGS$|$SURPRISE_UNBOUND$|");
    // Nothing is known of a connection or device that is gone: the script still runs.
    EXPECT_EQ(Hook_runClientAuthorization(command.c_str(), 99, 99), AUTH_ALLOW);
    // Unknown ids give zero ids, empty texts and "::" as the address, and NUM_BINDINGS is still 0.
    EXPECT_EQ(read("out"), "0000|0000|$KICKER_ID$||::|||||0|$SURPRISE_UNBOUND$|");
}

// A connection holding more than 255 devices is not seen as holding few.
TEST_F(ScriptTest, BindingsAreCountedBeyond255)
{
    FakeConnections_add(7, "asker", "10.0.0.7");
    // 300 bindings for connection 7 and one for connection 8, which must not be added to 7's
    // count.
    for (uint16_t id = 1; id <= 300; id++)
        addBinding(id, 7, 1000u + id);
    addBinding(301, 8, 5000);
    EXPECT_EQ(Hook_runClientAuthorization("test $NUM_BINDINGS$ = 300 && exit 1", 11, 7), AUTH_ALLOW);
}

TEST_F(ScriptTest, ClientValuesReachScriptsAsOneArgumentAndNothingInThemRuns)
{
    // Spaces, a command separator, backquotes, $(...) and both kinds of quote: if any reached the
    // shell as syntax, touch would create $OUT.pwn or the argument count would change.
    const std::string hostile = "x y;touch \"$OUT.pwn\"`id`$(id)'\"";
    FakeConnections_add(7, hostile.c_str(), "10.0.0.7");
    addDevice(11);
    addBinding(40, 7, 11);
    DeviceManager_setPassword(7, 11, static_cast<uint32_t>(hostile.size()), hostile.c_str());
    std::string script = path("args.sh"), out = path("args");
    {
        std::ofstream s(script);
        // The script records its argument count and first argument, so a value split into words or
        // altered in any way shows.
        s << "printf '%s\\n' \"$#\" > " << out << "\nprintf '%s' \"$1\" >> " << out << "\n";
    }
    // OUT points into the test directory, so an executed touch would create o.pwn there.
    setenv("OUT", path("o").c_str(), 1);
    for (const char *placeholder : {"$CLIENT_ID$", "$PASSWORD$", "$KICKER_ID$"}) {
        // Unquoted, double-quoted and single-quoted: each form must arrive as one argument equal
        // to the raw value.
        for (const char *form : {"sh %s %s; exit 1", "sh %s \"%s\"; exit 1", "sh %s '%s'; exit 1"}) {
            char command[512];
            snprintf(command, sizeof command, form, script.c_str(), placeholder);
            // Removed before each run, so a file from the previous form cannot pass.
            unlink(out.c_str());
            // KICKER_ID is filled in only by the kick hook; binding 40 is held by connection 7
            // here.
            if (strcmp(placeholder, "$KICKER_ID$") == 0)
                EXPECT_EQ(Hook_runOnDeviceKick(command, 40, 7), 1) << command;
            else
                EXPECT_EQ(Hook_runClientAuthorization(command, 11, 7), AUTH_ALLOW) << command;
            EXPECT_EQ(read("args"), "1\n" + hostile) << command;
            EXPECT_NE(access(path("o.pwn").c_str(), F_OK), 0) << command;
        }
    }
    unsetenv("OUT");
}

TEST_F(ScriptTest, PasswordsAreKeptPerConnectionAndDevice)
{
    FakeConnections_add(7, "a", "10.0.0.7");
    FakeConnections_add(8, "b", "10.0.0.8");
    // Copies the returned text before freeing it with DevicePassword_freeText.
    auto password = [](uint16_t connId, uint32_t address) {
        char *text = DeviceManager_getPassword(connId, address);
        std::string copy = text;
        DevicePassword_freeText(text);
        return copy;
    };
    // An unset password reads as an empty string.
    EXPECT_EQ(password(7, 11), "");
    DeviceManager_setPassword(7, 11, 5, "first");
    DeviceManager_setPassword(7, 12, 5, "other");
    // Setting again for the same connection and device replaces the value and leaves device 12
    // alone.
    DeviceManager_setPassword(7, 11, 6, "second");
    EXPECT_EQ(password(7, 11), "second");
    EXPECT_EQ(password(7, 12), "other");
    // Keyed by connection as well: connection 8 and unknown connection 9 see nothing for device
    // 11.
    EXPECT_EQ(password(8, 11), "");
    EXPECT_EQ(password(9, 11), "");

    // A length of 0 stores nothing.
    DeviceManager_setPassword(7, 13, 0, "ignored");
    EXPECT_EQ(password(7, 13), "");
    // The length covers 9 bytes, but the stored text ends at the embedded NUL.
    DeviceManager_setPassword(7, 14, 9, "abc\0defgh");
    EXPECT_EQ(password(7, 14), "abc");
    std::string longest(64, 'p');
    DeviceManager_setPassword(7, 15, 64, longest.c_str());
    EXPECT_EQ(password(7, 15), longest);

    // Too long, even when the 65th byte is the terminating NUL: refused, the old one stays,
    // and the log does not show it.
    LogCapture log;
    std::string tooLong = "hunter2" + std::string(57, 'q');
    DeviceManager_setPassword(7, 11, 65, tooLong.c_str());
    EXPECT_EQ(password(7, 11), "second");
    EXPECT_TRUE(log.contains("LOG_ERR     Device password of 65 bytes for device 11 refused")) << log.text();
    EXPECT_FALSE(log.contains("hunter2")) << log.text();
    // The largest 32-bit length is refused too, leaving connection 8 without a password.
    DeviceManager_setPassword(8, 11, 0xffffffffu, tooLong.c_str());
    EXPECT_EQ(password(8, 11), "");
}

} // namespace
