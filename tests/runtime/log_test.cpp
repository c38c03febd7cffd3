#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/startup_options.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> readLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct LogTest : ::testing::Test {
    char dir[64] = "/tmp/twusbd-log-XXXXXX";
    std::string path;
    void SetUp() override
    {
        ASSERT_TRUE(mkdtemp(dir));
        path = std::string(dir) + "/log.txt";
        Startup_options()->logFile = fopen(path.c_str(), "a");
        ASSERT_TRUE(Startup_options()->logFile);
        Log_init();
    }
    void TearDown() override
    {
        Log_closeFile();
        Log_shutdown();
        Startup_options()->logFile = nullptr;
        Platform_info()->code = PLATFORM_UNKNOWN;
        Platform_setRoot(nullptr);
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
};

TEST_F(LogTest, FileLinesCarryTheLevelTag)
{
    struct {
        int level;
        const char *tag;
    } cases[] = {{3, "LOG_ERR    "}, {4, "LOG_WARNING"}, {5, "LOG_       "}, {6, "LOG_INFO   "}, {7, "LOG_DEBUG  "}};
    for (auto &c : cases)
        Log_print(c.level, "message %d", c.level);
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); i++) {
        std::string expected = std::string(" ") + cases[i].tag + " message " + std::to_string(cases[i].level);
        ASSERT_GE(lines[i].size(), expected.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - expected.size()), expected) << lines[i];
    }
}

TEST_F(LogTest, LongMessageIsCutNotOverrun)
{
    std::string huge(10000, 'x');
    Log_print(6, "%s", huge.c_str());
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(2047, 'x')), std::string::npos);
    EXPECT_EQ(lines[0].find(std::string(2048, 'x')), std::string::npos);
}

// A line break or other control byte that reaches the logger unescaped is shown, never
// obeyed: one message is one line.
TEST_F(LogTest, ControlBytesInAMessageNeverSplitItsLine)
{
    Log_print(6, "%s", "one\nLOG_ERR     forged\r\x1b[2Jend\\x41");
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = " one\\x0aLOG_ERR     forged\\x0d\\x1b[2Jend\\x41";
    ASSERT_GE(lines[0].size(), expected.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - expected.size()), expected) << lines[0];
}

// A message of control bytes fills at most four times the formatting buffer when fenced.
TEST_F(LogTest, AMessageOfControlBytesIsCutNotOverrun)
{
    std::string huge(10000, '\x01');
    Log_print(6, "%s", huge.c_str());
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    std::string escaped;
    for (int i = 0; i < 2047; i++)
        escaped += "\\x01";
    EXPECT_NE(lines[0].find(escaped), std::string::npos);
    EXPECT_EQ(lines[0].find(escaped + "\\x01"), std::string::npos);
}

TEST(LogEscape, ShowsControlsAndMalformedUtf8AsEscapesAndKeepsTheRest)
{
    struct {
        const char *what;
        std::string in;
        std::string out;
    } cases[] = {
        {"printable ASCII", "TCPPort=1 ~!\"'", "TCPPort=1 ~!\"'"},
        {"empty", "", ""},
        {"vertical tab, line feed, carriage return", "TCPPort\x0b\n\r", "TCPPort\\x0b\\x0a\\x0d"},
        {"NUL and the ends of the C0 range", std::string("a\0\x01\x1f b", 6), "a\\x00\\x01\\x1f b"},
        {"tab and escape", "\t\x1b[31m", "\\x09\\x1b[31m"},
        {"DEL", "x\x7f", "x\\x7f"},
        {"a backslash is doubled, so no escape can be forged", "a\\x0b\\", "a\\\\x0b\\\\"},
        {"two-, three- and four-byte characters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"the ends of the well-formed ranges", "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
        {"C1 controls, the first, CSI and the last", "\xc2\x80\xc2\x9b\xc2\x9f",
         "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
        {"stray continuation bytes", "a\x80\xbf" "b", "a\\x80\\xbfb"},
        {"bytes that never start a character", "\xc0\xc1\xf5\xff", "\\xc0\\xc1\\xf5\\xff"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong four-byte form", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut short by the end", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"a sequence cut short by ASCII", "\xf0\x9f\x98" "A", "\\xf0\\x9f\\x98A"},
        {"a lead byte followed by another lead byte", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Log_escape(c.in), c.out);
    }
}

// A client text cannot make a viewer show its line in another order ("nick" U+202E
// "gnp.exe" read as "nickexe.png") or break it in two: the bidirectional controls and the
// line and paragraph separators are escaped byte by byte; their neighbours are not.
TEST(LogEscape, CharactersThatReorderOrSplitALineAreEscaped)
{
    struct {
        const char *what;
        std::string in;
        std::string out;
    } cases[] = {
        {"right-to-left override in a nickname", "nick\xe2\x80\xaegnp.exe", "nick\\xe2\\x80\\xaegnp.exe"},
        {"U+202A left-to-right embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
        {"U+202B right-to-left embedding", "\xe2\x80\xab", "\\xe2\\x80\\xab"},
        {"U+202C pop directional formatting", "\xe2\x80\xac", "\\xe2\\x80\\xac"},
        {"U+202D left-to-right override", "\xe2\x80\xad", "\\xe2\\x80\\xad"},
        {"U+2066 left-to-right isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
        {"U+2067 right-to-left isolate", "\xe2\x81\xa7", "\\xe2\\x81\\xa7"},
        {"U+2068 first strong isolate", "\xe2\x81\xa8", "\\xe2\\x81\\xa8"},
        {"U+2069 pop directional isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
        {"U+2028 line separator", "one\xe2\x80\xa8two", "one\\xe2\\x80\\xa8two"},
        {"U+2029 paragraph separator", "one\xe2\x80\xa9two", "one\\xe2\\x80\\xa9two"},
        {"U+200E left-to-right mark", "\xe2\x80\x8e", "\\xe2\\x80\\x8e"},
        {"U+200F right-to-left mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f"},
        {"U+061C Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
        {"neighbours that change no layout stay: U+200D joiner, U+2027, U+202F, U+2065, U+206A, U+061B",
         "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
         "\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
        {"Arabic and Hebrew letters stay", "\xd8\xa8\xd7\x90", "\xd8\xa8\xd7\x90"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Log_escape(c.in), c.out);
    }
}

// The fence behind the escape: a text that reached the logger unescaped cannot reorder or
// split its line either.
TEST_F(LogTest, CharactersThatReorderOrSplitALineAreFencedInAMessage)
{
    Log_print(6, "%s", "nick\xe2\x80\xaegnp.exe \xe2\x80\xa8LOG_ERR forged \xc2\x9b caf\xc3\xa9");
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = " nick\\xe2\\x80\\xaegnp.exe \\xe2\\x80\\xa8LOG_ERR forged \\xc2\\x9b caf\xc3\xa9";
    ASSERT_GE(lines[0].size(), expected.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - expected.size()), expected) << lines[0];
}

// No field outgrows a message, and a cut never leaves half an escape or half a character.
TEST(LogEscape, OutputIsBoundedAndCutBetweenWholeEscapes)
{
    std::string controls = Log_escape(std::string(1000, '\x0b'));
    EXPECT_EQ(controls.size(), 2044u); // 511 escapes of 4 bytes
    EXPECT_EQ(controls.substr(controls.size() - 4), "\\x0b");
    std::string euros;
    for (int i = 0; i < 1000; i++)
        euros += "\xe2\x82\xac";
    std::string kept = Log_escape(euros);
    EXPECT_EQ(kept.size(), 2046u); // 682 characters of 3 bytes
    EXPECT_EQ(kept, euros.substr(0, 2046));
    EXPECT_EQ(Log_escape(std::string(5000, 'a')), std::string(LOG_MESSAGE_SIZE - 1, 'a'));
}

TEST_F(LogTest, NothingIsWrittenAfterCloseOrShutdown)
{
    Log_print(6, "before");
    Log_closeFile();
    Log_print(6, "after close");
    Log_shutdown();
    Log_print(6, "after shutdown");
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("before"), std::string::npos);
}

TEST_F(LogTest, ConcurrentThreadsWriteWholeLines)
{
    constexpr int kThreads = 8, kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; i++)
                Log_print(6, "thread %d line %d end", t, i);
        });
    for (auto &thread : threads)
        thread.join();
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    for (auto &line : lines)
        EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
}

// On QNAP the platform's log command receives error messages as one argument of its own,
// however they are quoted; other levels are dropped.
TEST_F(LogTest, QnapToolGetsTheMessageAsOneArgument)
{
    Log_closeFile();
    Startup_options()->logFile = nullptr;
    Platform_setRoot(dir);
    std::string sbin = std::string(dir) + "/sbin";
    ASSERT_EQ(mkdir(sbin.c_str(), 0755), 0);
    std::string tool = sbin + "/log_tool", out = std::string(dir) + "/args";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out << "\n";
    }
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    Platform_info()->code = PLATFORM_QNAP;
    const char *hostile = "it's \"quoted\" $(touch pwned) `id`; rm -rf x";
    Log_print(4, "a warning is dropped");
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    Log_print(3, "%s", hostile);
    auto args = readLines(out);
    std::vector<std::string> expected = {"-t2", "-uSystem", "-p127.0.0.1", "-mlocalhost", "-a",
                                         std::string("[tarnwick] ") + hostile};
    EXPECT_EQ(args, expected);
    EXPECT_NE(access("pwned", F_OK), 0);
}

// The log tool is started like every command of the daemon: nothing blocked or ignored
// (the daemon ignores SIGPIPE and blocks its stop signals), no descriptor but 0-2.
TEST_F(LogTest, QnapToolStartsWithEmptyMaskDefaultDispositionsAndOnlyStandardDescriptors)
{
    Log_closeFile();
    Startup_options()->logFile = nullptr;
    Platform_setRoot(dir);
    std::string sbin = std::string(dir) + "/sbin";
    ASSERT_EQ(mkdir(sbin.c_str(), 0755), 0);
    std::string tool = sbin + "/log_tool", out = std::string(dir) + "/state";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\ngrep -E '^Sig(Blk|Ign)' /proc/self/status > " << out << "\nls /proc/self/fd >> " << out
               << "\ntrue\n";
    }
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    Platform_info()->code = PLATFORM_QNAP;
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
    sighandler_t oldInt = signal(SIGINT, SIG_IGN), oldPipe = signal(SIGPIPE, SIG_IGN);
    int leaked = open("/dev/null", O_RDONLY);
    Log_print(3, "an error");
    close(leaked);
    signal(SIGINT, oldInt);
    signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    std::vector<std::string> expected = {"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000", "0", "1", "2",
                                         "3"}; // ls's own directory
    EXPECT_EQ(readLines(out), expected);
}

} // namespace
