#include "runtime/command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TempDir {
    char path[64] = "/tmp/twusbd-cmd-XXXXXX";
    TempDir() { EXPECT_NE(mkdtemp(path), nullptr); }
    ~TempDir()
    {
        std::string rm = std::string("rm -rf ") + path;
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    std::string file(const char *name) const { return std::string(path) + "/" + name; }
};

TEST(CommandRun, ShellStatusesDecodeAsExitsAndSignals)
{
    struct Case {
        const char *text;
        CommandEnd end;
        int exitStatus;
        int signal;
    } cases[] = {
        {"exit 0", COMMAND_EXITED, 0, 0},
        {"exit 1", COMMAND_EXITED, 1, 0},
        {"exit 2", COMMAND_EXITED, 2, 0},
        {"exit 255", COMMAND_EXITED, 255, 0},
        {"", COMMAND_EXITED, 0, 0},
        {"kill -TERM $$", COMMAND_SIGNALLED, 0, SIGTERM},
        {"kill -KILL $$", COMMAND_SIGNALLED, 0, SIGKILL},
        {"kill -INT $$", COMMAND_SIGNALLED, 0, SIGINT},
    };
    for (const Case &c : cases) {
        int status = Command_runShell(c.text);
        ASSERT_NE(status, -1) << c.text;
        EXPECT_EQ(Command_decode(status), c.end) << c.text;
        if (c.end == COMMAND_EXITED)
            EXPECT_EQ(Command_exitStatus(status), c.exitStatus) << c.text;
        else
            EXPECT_EQ(Command_signal(status), c.signal) << c.text;
    }
}

TEST(CommandRun, AProgramThatCannotStartReportsMinusOneWithErrno)
{
    const char *argv[] = {"/nonexistent/twusbd-no-such-program", nullptr};
    errno = 0;
    int status = Command_run(argv);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Command_decode(status), COMMAND_NOT_STARTED);
}

// Runs argv with its standard output in path (the runner leaves descriptors 0-2 alone).
int runInto(const std::string &path, const char *const *argv)
{
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
    int status = Command_run(argv);
    dup2(saved, 1);
    close(saved);
    return status;
}

// The daemon blocks its stop signals in most threads and ignores SIGPIPE; a command must
// start clean anyway, and must not inherit sockets or device nodes. The programs run
// without a shell in between, since the shell clears its mask itself.
TEST(CommandRun, ChildStartsWithEmptyMaskDefaultDispositionsAndOnlyStandardDescriptors)
{
    TempDir dir;
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
    struct sigaction ignore {}, oldInt {}, oldTerm {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGTERM, &ignore, &oldTerm);
    sigaction(SIGPIPE, &ignore, &oldPipe);
    int leaked = open("/dev/null", O_RDONLY); // no O_CLOEXEC: a plain descriptor of the daemon
    ASSERT_GE(leaked, 3);

    const char *grep[] = {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status", nullptr};
    int grepStatus = runInto(dir.file("status"), grep);
    const char *ls[] = {"/bin/ls", "/proc/self/fd", nullptr};
    int lsStatus = runInto(dir.file("fds"), ls);
    // And what a script starts: ls as the shell's child.
    std::string text = "ls /proc/self/fd > " + dir.file("script-fds") + "; true";
    int shellStatus = Command_runShell(text.c_str());

    close(leaked);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    ASSERT_EQ(Command_decode(grepStatus), COMMAND_EXITED);
    ASSERT_EQ(Command_decode(lsStatus), COMMAND_EXITED);
    ASSERT_EQ(Command_decode(shellStatus), COMMAND_EXITED);
    EXPECT_EQ(readFile(dir.file("status")), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    // 3 is ls's own handle on the directory it lists.
    EXPECT_EQ(readFile(dir.file("fds")), "0\n1\n2\n3\n");
    EXPECT_EQ(readFile(dir.file("script-fds")), "0\n1\n2\n3\n");
}

TEST(CommandRun, ExtraEnvironmentReachesTheChildAndReplacesADaemonVariable)
{
    TempDir dir;
    ASSERT_EQ(setenv("HOOK_CLIENT_ID", "from the daemon", 1), 0);
    std::string out = dir.file("env");
    std::string text = "printf '%s|%s' \"$HOOK_CLIENT_ID\" \"$HOOK_OTHER\" > " + out;
    int status = Command_runShell(text.c_str(), {"HOOK_CLIENT_ID=client", "HOOK_OTHER=a=b"});
    unsetenv("HOOK_CLIENT_ID");
    ASSERT_EQ(Command_decode(status), COMMAND_EXITED);
    EXPECT_EQ(readFile(out), "client|a=b");
}

TEST(CommandSubstitute, TrustedValuesAreInsertedAsWrittenInOnePass)
{
    const CommandValue values[] = {
        {"$DEVPATH$", "/sys/devices/usb1/1-1 $ADDRESS$"},
        {"$ADDRESS$", "11"},
        {"$VENDOR_ID$", "05ac"},
    };
    struct Case {
        const char *templateText;
        const char *expected;
    } cases[] = {
        {"echo $ADDRESS$ $VENDOR_ID$", "echo 11 05ac"},
        {"$ADDRESS$$ADDRESS$", "1111"},
        {"x $DEVPATH$ y", "x /sys/devices/usb1/1-1 $ADDRESS$ y"}, // an inserted value is not searched again
        {"$UNKNOWN$ $ADDRESS", "$UNKNOWN$ $ADDRESS"},
        {"'$ADDRESS$' \"$ADDRESS$\"", "'11' \"11\""},
        {"", ""},
        {"$", "$"},
    };
    for (const Case &c : cases) {
        CommandText out = Command_substitute(c.templateText, values, std::size(values));
        EXPECT_EQ(out.text, c.expected) << c.templateText;
        EXPECT_TRUE(out.environment.empty()) << c.templateText;
    }
}

TEST(CommandSubstitute, ClientValuesBecomeVariableReferencesSuitedToTheirQuoting)
{
    const CommandValue values[] = {
        {"$CLIENT_ID$", "x'\"$(id)"},
        {"$ADDRESS$", "7"},
        {"$NICKNAME$", "$ADDRESS$"},
    };
    struct Case {
        const char *templateText;
        const char *expected;
    } cases[] = {
        {"s $CLIENT_ID$", "s \"${HOOK_CLIENT_ID}\""},
        {"s \"id=$CLIENT_ID$\"", "s \"id=${HOOK_CLIENT_ID}\""},
        {"s 'id=$CLIENT_ID$'", "s 'id='\"${HOOK_CLIENT_ID}\"''"},
        {"s \"it's $CLIENT_ID$\" '\"$CLIENT_ID$'", "s \"it's ${HOOK_CLIENT_ID}\" '\"'\"${HOOK_CLIENT_ID}\"''"},
        {"s \\\"$CLIENT_ID$", "s \\\"\"${HOOK_CLIENT_ID}\""}, // an escaped quote opens nothing
        {"s $NICKNAME$ $ADDRESS$", "s \"${HOOK_NICKNAME}\" 7"},
    };
    for (const Case &c : cases) {
        CommandText out = Command_substitute(c.templateText, values, std::size(values));
        EXPECT_EQ(out.text, c.expected) << c.templateText;
        EXPECT_EQ(out.text.find("$(id)"), std::string::npos) << c.templateText;
    }
    CommandText both = Command_substitute("$CLIENT_ID$ $NICKNAME$ $CLIENT_ID$", values, std::size(values));
    std::vector<std::string> expected = {"HOOK_CLIENT_ID=x'\"$(id)", "HOOK_NICKNAME=$ADDRESS$"};
    EXPECT_EQ(both.environment, expected);
}

// Whatever a client sends, the script gets it byte for byte as one argument and none of
// it runs: each client placeholder unquoted, in double quotes and in single quotes.
TEST(CommandSubstitute, ClientValuesReachTheScriptAsOneArgumentAndNothingInThemRuns)
{
    TempDir dir;
    const std::string hostile = "x y;touch \"$OUT.pwn\"`id`$(id)'\"";
    std::string script = dir.file("args.sh"), out = dir.file("args");
    {
        std::ofstream s(script);
        s << "printf '%s\\n' \"$#\" > " << out << "\nprintf '%s' \"$1\" >> " << out << "\n";
    }
    const char *placeholders[] = {"$CLIENT_ID$", "$KICKER_ID$", "$PASSWORD$",      "$NICKNAME$",
                                  "$NEW_NICKNAME$", "$PRODUCT_SERIAL$", "$NEW_NAME$"};
    const char *forms[] = {"sh %s %s", "sh %s \"%s\"", "sh %s '%s'"};
    std::string pwnBase = dir.file("o");
    for (const char *placeholder : placeholders) {
        EXPECT_TRUE(Command_isClientPlaceholder(placeholder)) << placeholder;
        for (const char *form : forms) {
            char templateText[512];
            snprintf(templateText, sizeof templateText, form, script.c_str(), placeholder);
            CommandValue value = {placeholder, hostile.c_str()};
            CommandText command = Command_substitute(templateText, &value, 1);
            EXPECT_EQ(command.text.find(hostile), std::string::npos) << templateText;
            std::vector<std::string> env = command.environment;
            env.push_back("OUT=" + pwnBase);
            unlink(out.c_str());
            int status = Command_runShell(command.text.c_str(), env);
            ASSERT_EQ(Command_decode(status), COMMAND_EXITED) << templateText;
            EXPECT_EQ(Command_exitStatus(status), 0) << templateText;
            EXPECT_EQ(readFile(out), "1\n" + hostile) << templateText;
            EXPECT_NE(access((pwnBase + ".pwn").c_str(), F_OK), 0) << templateText;
        }
    }
}

// The substitution protects the first shell only: a template that hands its text to a
// second shell has the value read again as code there. The form the administrator's guide
// gives instead (the inner command reads the variable, the placeholder named as an
// argument so the variable is set) receives the value whole and runs none of it.
TEST(CommandSubstitute, AnInnerShellReadsAValueAsCodeUnlessItReadsTheVariableItself)
{
    TempDir dir;
    std::string out = dir.file("name"), pwn = dir.file("pwn");
    const std::string hostile = "x; touch " + pwn;
    enum Received { RECEIVED_UNCHECKED, RECEIVED_WHOLE, RECEIVED_NOTHING };
    struct Case {
        std::string templateText;
        bool valueRuns;
        Received received; // what the inner command wrote
    } cases[] = {
        {"sh -c \"printf '%s' $NEW_NAME$ > " + out + "\"", true, RECEIVED_UNCHECKED},
        {"sh -c 'printf \"%s\" \"$HOOK_NEW_NAME\" > " + out + "' sh $NEW_NAME$", false, RECEIVED_WHOLE},
        {"sh -c 'printf \"%s\" \"$1\" > " + out + "' sh $NEW_NAME$", false, RECEIVED_WHOLE},
        // Without the placeholder in the template the server sets no variable at all.
        {"sh -c 'printf \"%s\" \"$HOOK_NEW_NAME\" > " + out + "'", false, RECEIVED_NOTHING},
    };
    for (const Case &c : cases) {
        unlink(out.c_str());
        unlink(pwn.c_str());
        CommandValue value = {"$NEW_NAME$", hostile.c_str()};
        CommandText command = Command_substitute(c.templateText.c_str(), &value, 1);
        int status = Command_runShell(command.text.c_str(), command.environment);
        ASSERT_EQ(Command_decode(status), COMMAND_EXITED) << c.templateText;
        EXPECT_EQ(access(pwn.c_str(), F_OK) == 0, c.valueRuns) << c.templateText;
        if (c.received != RECEIVED_UNCHECKED) {
            EXPECT_EQ(readFile(out), c.received == RECEIVED_WHOLE ? hostile : "") << c.templateText;
        }
    }
}

TEST(CommandSubstitute, VariableNamesCarryTheHookPrefix)
{
    EXPECT_EQ(Command_variableName("$CLIENT_ID$"), "HOOK_CLIENT_ID");
    EXPECT_EQ(Command_variableName("$NEW_NAME$"), "HOOK_NEW_NAME");
    EXPECT_FALSE(Command_isClientPlaceholder("$DEVPATH$"));
    EXPECT_FALSE(Command_isClientPlaceholder("$CLIENT_IP$"));
    EXPECT_FALSE(Command_isClientPlaceholder("$NUM_BINDINGS$"));
}


// The stop's limit is process-wide: each case below ends the stop it began.
struct CommandStopTest : ::testing::Test {
    void TearDown() override { Command_endStop(); }
};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits until the process is gone or a zombie (a reparented one waits for init to reap it).
bool processEnds(pid_t pid, double seconds)
{
    auto start = Clock::now();
    while (secondsSince(start) < seconds) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

pid_t pidIn(const std::string &path, double seconds)
{
    auto start = Clock::now();
    while (secondsSince(start) < seconds) {
        std::string text = readFile(path);
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(atoi(text.c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// A command that never ends, or a shell's child that never does, is ended once the stop's
// grace has passed: SIGTERM to the whole group, SIGKILL for a group that ignores it.
TEST_F(CommandStopTest, CommandsStillRunningAtStopAreEndedWithTheirWholeGroup)
{
    struct {
        const char *script; // %s: a file for the grandchild's process id
        int stopSignal;
    } cases[] = {
        {"sleep 1000 & echo $! > %s; wait", SIGTERM},
        {"trap '' TERM; sleep 1000 & echo $! > %s; while :; do wait; done", SIGKILL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.script);
        TempDir dir;
        char text[256];
        snprintf(text, sizeof text, c.script, dir.file("pid").c_str());
        CommandOutput output;
        int status = -2;
        std::thread runner([&] { status = Command_runShell(text, {}, &output); });
        pid_t grandchild = pidIn(dir.file("pid"), 10);
        ASSERT_GT(grandchild, 0);
        auto begun = Clock::now();
        Command_beginStop(200, 300);
        runner.join();
        // Left to itself the command would run 1000 s: this guards against that hang only;
        // the signal that ended it shows the stop did.
        EXPECT_LT(secondsSince(begun), 60.0);
        EXPECT_EQ(output.stopSignal, c.stopSignal);
        EXPECT_EQ(Command_decode(status), COMMAND_SIGNALLED) << status;
        EXPECT_TRUE(processEnds(grandchild, 5)) << "the shell's child was left running";
        Command_endStop();
    }
}

// The server runs on without a limit until the stop; the stop's grace is one for all
// commands: a quick one started within it ends by itself with its own status, one started
// once it has passed is ended at once.
TEST_F(CommandStopTest, OnlyTheStopLimitsCommandsAndOneGraceServesThemAll)
{
    CommandOutput output;
    int status = Command_runShell("sleep 0.3; exit 4", {}, &output);
    EXPECT_EQ(Command_exitStatus(status), 4);
    EXPECT_EQ(output.stopSignal, 0);

    constexpr int kGraceMs = 3000;
    auto stopBegun = Clock::now();
    Command_beginStop(kGraceMs, 2000);
    status = Command_runShell("sleep 0.3; exit 3", {}, &output);
    EXPECT_EQ(Command_decode(status), COMMAND_EXITED);
    EXPECT_EQ(Command_exitStatus(status), 3);
    EXPECT_EQ(output.stopSignal, 0);

    std::this_thread::sleep_until(stopBegun + std::chrono::milliseconds(kGraceMs + 100));
    // Started after the grace: ended at once. With a grace of its own it would get the
    // whole of one, its SIGTERM coming only then; what is left of the shared one is none.
    auto started = Clock::now();
    status = Command_runShell("sleep 100; exit 6", {}, &output);
    EXPECT_EQ(Command_decode(status), COMMAND_SIGNALLED) << status;
    EXPECT_NE(output.stopSignal, 0);
    EXPECT_LT(secondsSince(started), kGraceMs / 1000.0);

    Command_endStop();
    status = Command_runShell("sleep 0.3; exit 5", {}, &output);
    EXPECT_EQ(Command_exitStatus(status), 5);
}

// Hung commands the stop runs one after another (an unbind hook per bound device) share
// the stop's grace: together they take about one grace, not one each.
TEST_F(CommandStopTest, HungCommandsRunByTheStopDoNotAddTheirGracesUp)
{
    // Enough of them that graces of their own would take far longer than the one shared.
    constexpr int kCommands = 12;
    constexpr double kGraceSeconds = 1.0;
    auto begun = Clock::now();
    Command_beginStop(static_cast<int>(kGraceSeconds * 1000), 1000);
    for (int i = 0; i < kCommands; i++) {
        CommandOutput output;
        int status = Command_runShell("sleep 100", {}, &output);
        EXPECT_EQ(Command_decode(status), COMMAND_SIGNALLED) << status;
        EXPECT_EQ(output.stopSignal, SIGTERM);
    }
    // Their own graces would add up to kCommands of them.
    EXPECT_LT(secondsSince(begun), kCommands / 2 * kGraceSeconds);
}

// A command whose shell ends at once but leaves a child in its group (`sleep 999 &`) is
// not done at the stop until its group is: the child gets the grace, then SIGTERM.
TEST_F(CommandStopTest, WhatACommandLeftInItsGroupIsEndedAtTheStop)
{
    TempDir dir;
    std::string text = "sleep 999 & echo $! > " + dir.file("pid");
    Command_beginStop(300, 300);
    CommandOutput output;
    int status = Command_runShell(text.c_str(), {}, &output);
    EXPECT_EQ(Command_decode(status), COMMAND_EXITED) << status;
    EXPECT_EQ(Command_exitStatus(status), 0);
    EXPECT_EQ(output.stopSignal, SIGTERM);
    pid_t child = pidIn(dir.file("pid"), 5);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(processEnds(child, 5)) << "the command's background child was left running";
}

// While the server runs a command is done when its shell ends; what it left in its group
// runs on until the stop, which ends it within its grace.
TEST_F(CommandStopTest, WhatACommandLeftWhileTheServerRanIsEndedAtTheStop)
{
    TempDir dir;
    std::string text = "sleep 999 & echo $! > " + dir.file("pid") + "; exit 3";
    auto started = Clock::now();
    int status = Command_runShell(text.c_str());
    EXPECT_EQ(Command_exitStatus(status), 3);
    // Waiting for its background child would take 999 s.
    EXPECT_LT(secondsSince(started), 60.0) << "the command waited for its background child";
    pid_t child = pidIn(dir.file("pid"), 5);
    ASSERT_GT(child, 0);
    // Another command meanwhile changes nothing for it.
    EXPECT_EQ(Command_exitStatus(Command_runShell("exit 0")), 0);
    EXPECT_FALSE(processEnds(child, 0.3));
    Command_beginStop(300, 300);
    Command_endLeftGroups();
    EXPECT_TRUE(processEnds(child, 5)) << "the command's background child was left running";
}

TEST(CommandRun, TheFirstLinesOfStandardErrorAreKeptReadable)
{
    struct {
        const char *script;
        std::string lines;
    } cases[] = {
        {"echo out; echo one >&2; echo two >&2; exit 3", "one\ntwo\n"},
        {"echo via-dev-stderr > /dev/stderr", "via-dev-stderr\n"},
        {"printf 'red \\033[31m\\ttab\\n\\n  \\nlast' >&2", "red ?[31m?tab\nlast\n"},
        {"for i in 1 2 3 4 5 6 7; do echo line $i >&2; done", "line 1\nline 2\nline 3\nline 4\nline 5\n"},
        {"head -c 400 /dev/zero | tr '\\0' x >&2", std::string(COMMAND_ERROR_LINE_LENGTH, 'x') + "\n"},
        {"/nonexistent/twusbd-tool", "/bin/sh: 1: /nonexistent/twusbd-tool: not found\n"},
        {"true", ""},
    };
    for (auto &c : cases) {
        CommandOutput output;
        output.errorLines = "stale";
        Command_runShell(c.script, {}, &output);
        EXPECT_EQ(output.errorLines, c.lines) << c.script;
    }
}

// What a command leaves in the background may go on writing to standard error after the
// command ended: it is neither killed by SIGPIPE nor blocked.
TEST(CommandRun, ABackgroundProcessOutlivesTheCommandAndMayStillWriteToStandardError)
{
    TempDir dir;
    std::string text = "(sleep 0.3; head -c 200000 /dev/zero >&2 && touch " + dir.file("done") + ") & exit 0";
    CommandOutput output;
    int status = Command_runShell(text.c_str(), {}, &output);
    EXPECT_EQ(Command_exitStatus(status), 0);
    auto start = Clock::now();
    while (access(dir.file("done").c_str(), F_OK) != 0 && secondsSince(start) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(access(dir.file("done").c_str(), F_OK), 0);
}

} // namespace
