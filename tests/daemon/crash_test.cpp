// The crash line as the crash path writes it without the C library's formatting: the log
// file's stamp, the log file's line and the syslog message.
#include "daemon/crash.h"

#include "runtime/platform.h"
#include "runtime/startup_options.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The stamp is strftime's "%c" in the C locale, worked out by arithmetic alone.
TEST(CrashTest, TheStampIsTheLoggersOwnForAnyDateAndZone)
{
    const time_t times[] = {
        0,          // the epoch, a Thursday
        951782400,  // 29 February 2000, a leap day of a year divisible by 400
        4107542400, // 1 March 2100, after a 28-day February
        1797432689, // a day of the month below 10 (space-padded)
        1797465599, // the last second of a day
        -86400,     // before 1970
    };
    const long offsets[] = {0, 3600, -5 * 3600 - 1800, 14 * 3600};
    for (time_t when : times) {
        for (long offset : offsets) {
            time_t shifted = when + offset;
            struct tm civil;
            ASSERT_TRUE(gmtime_r(&shifted, &civil));
            char expected[64];
            strftime(expected, sizeof expected, "%c", &civil);
            char stamp[40];
            size_t length = Crash_formatStamp(when, offset, stamp);
            EXPECT_EQ(std::string(stamp), expected) << when << " " << offset;
            EXPECT_EQ(length, strlen(expected));
        }
    }
}

struct CrashLineTest : ::testing::Test {
    char dir[64] = "/tmp/twusbd-crash-XXXXXX";

    void SetUp() override
    {
        ASSERT_TRUE(mkdtemp(dir));
        Platform_setRoot(dir);
    }
    void TearDown() override
    {
        Platform_setRoot(nullptr);
        Startup_options()->logFile = nullptr;
        ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }
};

constexpr char kLineText[] = "Tarnwick 3.3.9 caught signal 7 (Bus error) and must exit. Sorry for the "
                             "inconvenience, please contact twusbd-support@maintainers.example for help";

TEST_F(CrashLineTest, TheCrashLineGoesToTheLogFileInTheLoggersForm)
{
    std::string path = std::string(dir) + "/log.txt";
    Startup_options()->logFile = fopen(path.c_str(), "a");
    ASSERT_TRUE(Startup_options()->logFile);
    Crash_prepare();
    Crash_writeLine(SIGBUS);
    Crash_forgetLog();
    Crash_writeLine(SIGBUS);
    fclose(Startup_options()->logFile);
    FILE *file = fopen(path.c_str(), "r");
    ASSERT_TRUE(file);
    char line[512] = {0};
    ASSERT_TRUE(fgets(line, sizeof line, file));
    char more[8];
    EXPECT_FALSE(fgets(more, sizeof more, file)) << "written after the log was forgotten";
    fclose(file);
    // "Wed Dec 16 18:11:29 2026": 24 characters.
    std::string text(line);
    ASSERT_GT(text.size(), 25u) << text;
    EXPECT_EQ(text.substr(24), std::string(" LOG_ERR     ") + kLineText + "\n");
}

TEST_F(CrashLineTest, TheCrashLineGoesToSyslogThroughTheSocketOpenedAtStart)
{
    ASSERT_EQ(mkdir((std::string(dir) + "/dev").c_str(), 0755), 0);
    int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/dev/log", dir);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    Startup_options()->logFile = nullptr;
    Crash_prepare();
    Crash_writeLine(SIGBUS);
    char message[1024];
    ssize_t got = recv(receiver, message, sizeof message - 1, MSG_DONTWAIT);
    close(receiver);
    ASSERT_GT(got, 0) << "nothing reached the syslog socket";
    std::string text(message, static_cast<size_t>(got));
    // "<11>Dec 16 18:11:29 crash_test[PID]: ...": user facility, error level, then the
    // stamp (15 characters), as syslog(3) sends it.
    EXPECT_EQ(text.substr(0, 4), "<11>") << text;
    EXPECT_EQ(text.substr(19), " crash_test[" + std::to_string(getpid()) + "]: " + kLineText) << text;
}

} // namespace
