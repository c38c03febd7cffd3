// Device hooks: which key's command runs, the commands the server performs itself, and the
// results and log lines of commands run through the shell.
#include "devices/device_test_fixture.h"

#include "devices/device_ops.h"
#include "devices/hooks.h"
#include "usb/usb_device.h"

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace {

// One row of the key-precedence table.
struct KeyCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> keys; // key, command ("X" is replaced by the output file)
    uint16_t vendorId;
    uint16_t productId;
    // The value Hook_runForDevice is expected to return.
    int result;
    const char *ran; // what the command wrote, or the log line of a command the server performed
};

// A model key beats a vendor key, which beats the bare hook name, and key names match in any case.
// An empty value still counts as configured: it ends the search and runs nothing. A built-in
// command beats both the vendor key and the bare name. Only its own replacement key replaces it:
// the vendor key for 05ac:0001, the model key for the others. With no device 900 added here,
// built-in configuration changes end in HOOK_FAILED, while the built-in power cycle returns
// HOOK_DONE.
TEST_F(DeviceHookTest, TheMostSpecificKeyOrBuiltInCommandRuns)
{
    const KeyCase cases[] = {
        {"onBind", {{"onBind.1234.5678", "echo model"}, {"onBind.1234", "echo vendor"}, {"onBind", "echo any"}},
         0x1234, 0x5678, HOOK_DONE, "model\n"},
        {"onBind", {{"onBind.1234", "echo vendor"}, {"onBind", "echo any"}}, 0x1234, 0x5678, HOOK_DONE, "vendor\n"},
        {"onBind", {{"onBind", "echo any"}}, 0x1234, 0x5678, HOOK_DONE, "any\n"},
        {"onBind", {{"OnBind.1234.5678", "echo case"}}, 0x1234, 0x5678, HOOK_DONE, "case\n"},
        {"onBind", {{"onBind.1234.5679", "echo other"}, {"onBind.1235", "echo other"}}, 0x1234, 0x5678,
         HOOK_NOT_CONFIGURED, ""},
        {"onReset", {{"onReset.1234.5678", ""}, {"onReset", "echo any"}}, 0x1234, 0x5678, HOOK_DONE, ""},
        // Apple devices: the highest configuration, instead of the hook name alone.
        {"onBind", {{"onBind", "echo any"}}, 0x05ac, 0x0001, HOOK_FAILED, "Call to syncSetConfig 0 Failed with err 19"},
        {"onEnumeration", {}, 0x05ac, 0x0001, HOOK_FAILED, "Call to syncSetConfig 0 Failed with err 19"},
        {"onBind", {{"onBind.05ac", ""}}, 0x05ac, 0x0001, HOOK_DONE, ""},
        {"onUnbind", {{"onUnbind", "echo any"}}, 0x05ac, 0x0001, HOOK_DONE, "any\n"},
        // Models with a command of their own: the vendor's key is not consulted.
        {"onBind", {{"onBind.05ac", "echo vendor"}}, 0x05ac, 0x1293, HOOK_FAILED,
         "Call to syncSetConfig 0 Failed with err 19"},
        {"ONBIND", {}, 0x05ac, 0x1293, HOOK_FAILED, "Call to syncSetConfig 0 Failed with err 19"},
        {"onBind", {{"onBind.05ac.1293", "echo model"}}, 0x05ac, 0x1293, HOOK_DONE, "model\n"},
        {"onEnumeration", {{"onEnumeration.04e8", "echo vendor"}}, 0x04e8, 0x6877, HOOK_FAILED,
         "Call to syncSetConfig 4 Failed with err 19"},
        {"onEnumeration", {{"onEnumeration.04e8", "echo vendor"}}, 0x04e8, 0x6878, HOOK_DONE, "vendor\n"},
        {"onUnbind", {{"onUnbind.088e", "echo vendor"}, {"onUnbind", "echo any"}}, 0x088e, 0x1234, HOOK_DONE, ""},
        {"onUnbind", {{"onUnbind.088e.1234", "echo model"}}, 0x088e, 0x1234, HOOK_DONE, "model\n"},
        {"onBind", {}, 0x088e, 0x1234, HOOK_NOT_CONFIGURED, ""},
    };
    for (const KeyCase &c : cases) {
        Config_load(path("config.ini").c_str(), false);
        for (auto &[key, command] : c.keys)
            Config_setString(key, *command ? (std::string(command) + " >> " + path("out")).c_str() : "");
        // Removing the file first makes a case whose command wrote nothing read as an empty
        // string.
        unlink(path("out").c_str());
        LogCapture log;
        // A zeroed block reads as a configuration count of 0, hence "syncSetConfig 0" in the
        // expected lines for 05ac:0001.
        std::vector<uint8_t> block(USB_DESCRIPTOR_BLOCK_SIZE, 0);
        int result = Hook_runForDevice(c.name, c.vendorId, c.productId, "/sys/devices/x/1-1", 900, block.data(),
                                       nullptr, 0, nullptr);
        std::string what = c.name + std::string(" ") + std::to_string(c.vendorId) + ":" + std::to_string(c.productId);
        EXPECT_EQ(result, c.result) << what;
        // Rows whose text starts with "Call" name a log line of a built-in command, which writes
        // no file.
        if (strncmp(c.ran, "Call", 4) == 0)
            EXPECT_TRUE(log.contains(c.ran)) << what << "\n" << log.text();
        else
            EXPECT_EQ(read("out"), c.ran) << what;
    }
}

// Each built-in command logs one line saying what it does and which key would replace it. In the
// second row a vendor key neither stops the 05ac:1293 line nor changes the key it names.
TEST_F(DeviceHookTest, BuiltInCommandsAreLoggedWithWhatTheyDoAndTheKeyThatReplacesThem)
{
    struct {
        const char *name;
        std::vector<std::pair<const char *, const char *>> keys;
        uint16_t vendorId;
        uint16_t productId;
        const char *line; // the built-in line expected, or "" for none
    } cases[] = {
        {"onBind", {}, 0x05ac, 0x1293,
         "Device 900 [05ac:1293]: the built-in onBind command unconfigures the device (\"echo '0' > "
         "$DEVPATH$/bConfigurationValue\"; set onBind.05ac.1293 to replace it)"},
        {"ONBIND", {{"onBind.05ac", "true"}}, 0x05ac, 0x1293, "set onBind.05ac.1293 to replace it"},
        {"onEnumeration", {}, 0x04e8, 0x6877,
         "Device 900 [04e8:6877]: the built-in onEnumeration command selects configuration 4"},
        {"onUnbind", {{"onUnbind", "true"}}, 0x088e, 0x0042,
         "Device 900 [088e:0042]: the built-in onUnbind command power-cycles the device's hub port "
         "(\"power_cycle_port\"; set onUnbind.088e.0042 to replace it)"},
        {"onBind", {{"onBind", "true"}}, 0x05ac, 0x0001,
         "Device 900 [05ac:0001]: the built-in onBind command selects the device's highest configuration "
         "(\"cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue\"; set onBind.05ac to replace it)"},
        {"onEnumeration", {}, 0x05ac, 0x0001, "the built-in onEnumeration command selects the device's highest"},
        // The administrator's own command, and devices without a built-in command: no line.
        {"onBind", {{"onBind.05ac.1293", "true"}}, 0x05ac, 0x1293, ""},
        {"onEnumeration", {{"onEnumeration.04e8.6877", "true"}}, 0x04e8, 0x6877, ""},
        {"onUnbind", {{"onUnbind.088e.0042", "true"}}, 0x088e, 0x0042, ""},
        {"onBind", {{"onBind.05ac", ""}}, 0x05ac, 0x0001, ""},
        {"onUnbind", {}, 0x05ac, 0x0001, ""},
        {"onBind", {{"onBind", "true"}}, 0x1234, 0x5678, ""},
    };
    for (auto &c : cases) {
        Config_load(path("config.ini").c_str(), false);
        for (auto &[key, command] : c.keys)
            Config_setString(key, command);
        LogCapture log;
        std::vector<uint8_t> block(USB_DESCRIPTOR_BLOCK_SIZE, 0);
        Hook_runForDevice(c.name, c.vendorId, c.productId, "/sys/devices/x/1-1", 900, block.data(), nullptr, 0,
                          nullptr);
        std::string what = c.name + std::string(" ") + std::to_string(c.vendorId) + ":" + std::to_string(c.productId);
        // Exactly one occurrence is required, so a line logged twice also fails the case.
        if (*c.line)
            EXPECT_EQ(log.count(c.line), 1u) << what << "\n" << log.text();
        else
            EXPECT_FALSE(log.contains("built-in")) << what << "\n" << log.text();
    }
}

TEST_F(DeviceHookTest, PowerCyclePortIsPerformedByTheServerInAnyCase)
{
    // Device 900 is added so the server's own power cycle has a device to act on; the descriptor
    // itself is not used.
    int fd = addDevice(900);
    (void)fd;
    struct {
        const char *command;
        bool byServer;
    } cases[] = {{"power_cycle_port", true}, {"POWER_Cycle_Port", true}, {"power_cycle_port now", false}};
    for (auto &c : cases) {
        LogCapture log;
        int result = Hook_run(c.command, "onUnbind", "/sys/x", 900, 1, 2, nullptr, nullptr, 0, nullptr);
        EXPECT_EQ(result, HOOK_DONE) << c.command;
        // "Executed \"" is logged only for commands run through the shell. The name matches in any
        // case but must be the whole command, so "power_cycle_port now" goes to the shell and
        // still returns HOOK_DONE.
        EXPECT_EQ(log.contains("Executed \""), !c.byServer) << c.command << "\n" << log.text();
    }
}

TEST_F(DeviceHookTest, SetConfigurationCommandsAreRemappedToUsbfs)
{
    int fd = addDevice(900);
    std::vector<uint8_t> block(USB_DESCRIPTOR_BLOCK_SIZE, 0);
    // Byte 17 of the USB device descriptor is bNumConfigurations; the cat form copies this 3 into
    // the configuration.
    block[17] = 3;
    // Either kind of quote and tabs around ">" are accepted. echo 0 reaches the fake kernel as -1,
    // the unconfigured state. printf is not recognised, so that row fails without any call.
    struct {
        const char *command;
        int result;
        const char *setconfig; // the call the fake kernel saw, or "" for none
        const char *line;
    } cases[] = {
        {"echo '2' > $DEVPATH$/bConfigurationValue", HOOK_DONE, "setconfig 2",
         "Successfully remapped and executed \"echo '2' > /sys/d/1-1/bConfigurationValue\""},
        {"echo \"7\"\t>\t$DEVPATH$/bConfigurationValue", HOOK_DONE, "setconfig 7", "Successfully remapped"},
        {"echo 0 > $DEVPATH$/bConfigurationValue", HOOK_DONE, "setconfig -1", "Successfully remapped"},
        {"cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue", HOOK_DONE, "setconfig 3",
         "Successfully remapped"},
        {"printf 2 > $DEVPATH$/bConfigurationValue", HOOK_FAILED, "",
         "Failed to remap set config parse (cat/echo 'printf')"},
    };
    for (auto &c : cases) {
        LogCapture log;
        // Counting before each case separates its calls from those of earlier rows.
        size_t before = FakeKernel_callsStartingWith(fd, "setconfig").size();
        int result = Hook_run(c.command, "onBind", "/sys/d/1-1", 900, 1, 2, block.data(), nullptr, 0, nullptr);
        EXPECT_EQ(result, c.result) << c.command;
        auto calls = FakeKernel_callsStartingWith(fd, "setconfig");
        if (*c.setconfig) {
            ASSERT_EQ(calls.size(), before + 1) << c.command;
            EXPECT_EQ(calls.back(), c.setconfig) << c.command;
        } else {
            EXPECT_EQ(calls.size(), before) << c.command;
        }
        // The logged command shows $DEVPATH$ replaced by the path argument, as in
        // /sys/d/1-1/bConfigurationValue.
        EXPECT_TRUE(log.contains(c.line)) << c.command << "\n" << log.text();
    }
    // The same echo into another file is the shell's.
    std::string other = "echo 2 > " + path("bConfigurationValueX");
    EXPECT_EQ(Hook_run(other.c_str(), "onBind", "/sys/d/1-1", 900, 1, 2, block.data(), nullptr, 0, nullptr),
              HOOK_DONE);
    EXPECT_EQ(read("bConfigurationValueX"), "2\n");
    // "#continue" after the file name: no longer a set-configuration command.
    std::string cont = "echo 2 > " + path("bConfigurationValue") + " #continue";
    EXPECT_EQ(Hook_run(cont.c_str(), "onBind", "/sys/d/1-1", 900, 1, 2, block.data(), nullptr, 0, nullptr),
              HOOK_DONE_CONTINUE);
    // The shell wrote the file in dir, showing the command was passed through rather than
    // remapped.
    EXPECT_EQ(read("bConfigurationValue"), "2\n");
}

TEST_F(DeviceHookTest, FailedSetConfigurationAndMissingDescriptorsFailTheHook)
{
    int fd = addDevice(900);
    // The next setconfig on this device fails, so the remapped echo 5 returns HOOK_FAILED and the
    // failed call is logged.
    FakeKernel_failNext(fd, "setconfig", EINVAL);
    LogCapture log;
    EXPECT_EQ(Hook_run("echo 5 > /x/bConfigurationValue", "onBind", "/x", 900, 1, 2, nullptr, nullptr, 0, nullptr),
              HOOK_FAILED);
    EXPECT_TRUE(log.contains("Call to syncSetConfig 5 Failed with err 1 (Operation not permitted)")) << log.text();

    // onPassToKernel runs without a descriptor block: the count cannot be read.
    size_t before = FakeKernel_callsStartingWith(fd, "setconfig").size();
    const char *command = "cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue";
    // With a null block the cat form has no count to read, so the hook fails before any call
    // reaches the kernel.
    EXPECT_EQ(Hook_run(command, "onPassToKernel", "/x", 900, 1, 2, nullptr, nullptr, 0, nullptr), HOOK_FAILED);
    EXPECT_TRUE(log.contains("LOG_ERR     Failed to remap set config parse (cat /x/bNumConfigurations > "
                             "/x/bConfigurationValue)"))
        << log.text();
    EXPECT_EQ(FakeKernel_callsStartingWith(fd, "setconfig").size(), before);
}

TEST_F(DeviceHookTest, ShellCommandsReportTheirRunAndExitStatus)
{
    struct {
        const char *command;
        int result;
        int exitStatus; // after a preset of 100
        const char *line;
    } cases[] = {
        {"exit 3", HOOK_DONE, 3, "LOG_INFO    Executed \"exit 3\" for onChangeNickname.1234.5678"},
        {"true", HOOK_DONE, 0, "Executed \"true\" for onChangeNickname.1234.5678"},
        {"kill -KILL $$", HOOK_DONE, -1, "unhandled signal 0:9 running hook"},
        {"exit 3 #continue", HOOK_DONE_CONTINUE, 100, "Executed \"exit 3 #continue\" for onChangeNickname.1234.5678, continuing"},
        // Only the device path is filled in the line.
        {"test $ADDRESS$ = 900 && test $DEVPATH$ = /sys/p #continue", HOOK_DONE_CONTINUE, 100,
         "Executed \"test $ADDRESS$ = 900 && test /sys/p = /sys/p #continue\" for"},
    };
    for (auto &c : cases) {
        LogCapture log;
        // Preset to 100 to show which runs write the status: #continue runs leave it unchanged,
        // and a killing signal sets -1.
        int exitStatus = 100;
        int result = Hook_run(c.command, "onChangeNickname.1234.5678", "/sys/p", 900, 0x1234, 0x5678, nullptr,
                              nullptr, 0, &exitStatus);
        EXPECT_EQ(result, c.result) << c.command;
        EXPECT_EQ(exitStatus, c.exitStatus) << c.command;
        EXPECT_TRUE(log.contains(c.line)) << c.command << "\n" << log.text();
    }
}

// A hook that fails says so at warning level with its status, and what it wrote to standard
// error reaches the log (under -b that stream leads nowhere). A hook whose exit status is
// its answer (onChangeNickname) is warned about only when it could not run at all.
TEST_F(DeviceHookTest, FailedHooksAreWarnedAboutWithTheirStatusAndStandardError)
{
    struct {
        const char *command;
        // Whether the exit status is handed back through exitStatus, which makes it the hook's
        // answer rather than a failure.
        bool answer;
        std::vector<const char *> lines;
        std::vector<const char *> absent;
    } cases[] = {
        {"echo cannot reach the printer >&2; exit 3", false,
         {"LOG_WARNING Warning, hook \"echo cannot reach the printer >&2; exit 3\" for onBind exited with status 3\n",
          "LOG_WARNING hook \"echo cannot reach the printer >&2; exit 3\" for onBind wrote: "
          "cannot reach the printer\n"},
         {}},
        {"/usr/local/sbin/twusbd-missing-tool", false,
         {"LOG_WARNING Warning, hook \"/usr/local/sbin/twusbd-missing-tool\" for onBind exited with status 127 "
          "(command not found)\n",
          "LOG_WARNING hook \"/usr/local/sbin/twusbd-missing-tool\" for onBind wrote: /bin/sh: 1: "
          "/usr/local/sbin/twusbd-missing-tool: not found\n"},
         {}},
        {"echo note >&2", false, {"LOG_INFO    hook \"echo note >&2\" for onBind wrote: note\n"}, {"Warning"}},
        {"exit 1", true, {}, {"Warning"}},
        {"twusbd-missing-tool", true, {"exited with status 127 (command not found)"}, {}},
    };
    for (auto &c : cases) {
        LogCapture log;
        int exitStatus = 0;
        // With a status pointer, exit 1 draws no warning, while status 127 (command not found) is
        // still logged. Standard error is logged at warning level for failing commands and at info
        // level for succeeding ones, as "echo note >&2" shows.
        Hook_run(c.command, "onBind", "/sys/p", 900, 0x1234, 0x5678, nullptr, nullptr, 0,
                 c.answer ? &exitStatus : nullptr);
        for (const char *line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.command << "\n" << log.text();
        for (const char *text : c.absent)
            EXPECT_FALSE(log.contains(text)) << c.command << "\n" << log.text();
    }
}

TEST_F(DeviceHookTest, PlaceholdersAndExtrasAreFilledAndNicknamesArriveAsOneArgument)
{
    // Shell metacharacters, quotes and command substitutions in the nickname must reach printf
    // unchanged as one argument, whether or not the placeholder is quoted in the command.
    const std::string nickname = "x y;touch \"$OUT.pwn\"`id`$(id)'\"";
    // Placeholder and value pairs; the count of 6 passed below counts strings, so this is three
    // pairs.
    const char *extras[] = {"$NICKNAME$", "old", "$NEW_NICKNAME$", nickname.c_str(), "$SURPRISE_UNBOUND$", "1"};
    std::string command = "printf '%s|' '$DEVPATH$' $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ $NICKNAME$ '$NEW_NICKNAME$' "
                          "$SURPRISE_UNBOUND$ > " + path("out");
    int exitStatus = 100;
    // No key is set yet, so this call returns HOOK_NOT_CONFIGURED without running anything.
    EXPECT_EQ(Hook_runForDevice("onChangeNickname", 0xab, 0x5, "/sys/$ADDRESS$", 4294967295u, nullptr, extras, 6,
                                &exitStatus),
              HOOK_NOT_CONFIGURED);
    Config_setString("onChangeNickname", command.c_str());
    EXPECT_EQ(Hook_runForDevice("onChangeNickname", 0xab, 0x5, "/sys/$ADDRESS$", 2147483647u, nullptr, extras, 6,
                                &exitStatus),
              HOOK_DONE);
    EXPECT_EQ(exitStatus, 0);
    // The device path is not expanded a second time, so /sys/$ADDRESS$ comes out literally. The
    // address prints in decimal. Vendor and product print as four lowercase hex digits, so 0xab
    // gives 00ab.
    EXPECT_EQ(read("out"), "/sys/$ADDRESS$|2147483647|00ab|0005|old|" + nickname + "|1|");
}

TEST_F(DeviceHookTest, CommandKeysAreTheHooksAndScripts)
{
    struct {
        const char *key;
        bool command;
    } cases[] = {
        {"onBind", true},           {"ONBIND.1234", true},          {"onBind.1234.5678", true},
        {"onEnumeration", true},    {"onUnbind.088e", true},        {"onPassToKernel", true},
        {"onReset", true},          {"onClearHalt.1.2", true},      {"onResetEp", true},
        {"onChangeNickname", true}, {"ClientAuthorization", true},  {"clientdeauthorization", true},
        {"OnDeviceKick", true},     {"OnDeviceIgnore", true},       {"OnServerRename", true},
        {"onBinder", false},        {"ServerName", false},          {"IgnoredDevices", false},
        {"ClientAuthorizationX", false}, {"", false},               {"Nickname.1", false},
    };
    // Hook names and script keys match in any case, and hook names may carry dotted vendor and
    // model parts. A longer name such as onBinder or ClientAuthorizationX is not a command key.
    // Neither are the empty key and Nickname.1.
    for (auto &c : cases)
        EXPECT_EQ(Hook_isCommandKey(c.key), c.command) << c.key;
}

TEST_F(DeviceHookTest, DeviceOperationHooksReplaceOrPrecedeTheRequest)
{
    int fd = addDevice(900);
    // An empty onClearHalt completes the request itself, so no clearhalt reaches the kernel.
    Config_setString("onClearHalt", "");
    // A vendor-level key with #continue: the hook runs, and then the request is still made.
    Config_setString("onResetEp.1234", ("echo resetep >> " + path("out") + " #continue").c_str());
    Config_setString("onReset.1234.5678", ("echo reset >> " + path("out")).c_str());
    DeviceManager_clearHalt(900, 0x81, Completions::opCb, ctx(1), 0);
    DeviceManager_resetEndpoint(900, 0x81, Completions::opCb, ctx(2), 0);
    DeviceManager_reset(900, Completions::opCb, ctx(3), 0);
    ASSERT_TRUE(completions.waitFor(3));
    EXPECT_EQ(completions.of(1).status, 1); // done by the hook: no request
    EXPECT_EQ(completions.of(2).status, 0); // continue: the request is made
    EXPECT_EQ(completions.of(3).status, 1);
    EXPECT_TRUE(FakeKernel_callsStartingWith(fd, "clearhalt").empty());
    EXPECT_EQ(FakeKernel_callsStartingWith(fd, "resetep").size(), 1u);
    auto calls = FakeKernel_calls(fd);
    // Counted by exact match, because a prefix search for "reset" would also find the resetep
    // call.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "reset"), 0);
    // Both shell hooks ran: resetep first, then reset.
    EXPECT_EQ(read("out"), "resetep\nreset\n");
}

TEST_F(DeviceHookTest, OnEnumerationSelectsAConfigurationWithoutAShell)
{
    Config_setString("onEnumeration.1234.5678", "echo '2' > $DEVPATH$/bConfigurationValue");
    // The capture starts before addDevice because adding the device runs onEnumeration.
    LogCapture log;
    int fd = addDevice(900, "/sys/bus/usb/devices/1-1");
    auto calls = FakeKernel_callsStartingWith(fd, "setconfig");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "setconfig 2");
    // The logged path is the sysfs path passed to addDevice, and the configuration was set through
    // the fake kernel instead of a shell.
    EXPECT_TRUE(log.contains("Successfully remapped and executed \"echo '2' > "
                             "/sys/bus/usb/devices/1-1/bConfigurationValue\""))
        << log.text();
}

} // namespace
