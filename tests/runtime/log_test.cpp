#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/startup.h"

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
