#include "system/daemon_process.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kStartBanner[] = ">>> Starting Tarnwick USB Server v3.3.9 (Built: ";
const char kShutdownBanner[] = ">>> Shutdown <<<";

int countLines(const std::string &text)
{
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

bool exitedWith(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST(StartupSystemTest, CommandLineErrorsAndHandledOptions)
{
    struct {
        std::vector<std::string> args;
        int status;
        const char *stderrText;
        int usageLines; // lines of usage on stdout, 0 for none
    } cases[] = {
        {{"-h"}, 0, "", 14},
        {{"-x"}, 6, "ERROR, Unrecognized option: -x\n\n", 14},
        {{"-c"}, 6, "ERROR, Option -c requires an operand\n\n", 14},
        {{"-r", "/nonexistent/dir/f"}, 6,
         "ERROR, Cannot write to log file /nonexistent/dir/f, error 2 (No such file or directory)\n\n", 14},
        {{"-l"}, 0, "", 0},
    };
    for (auto &c : cases) {
        DaemonProcess daemon;
        daemon.start(c.args);
        ASSERT_TRUE(daemon.wait(10)) << c.args[0];
        EXPECT_TRUE(exitedWith(daemon.status, c.status)) << c.args[0] << " status " << daemon.status;
        EXPECT_EQ(daemon.err(), c.stderrText) << c.args[0];
        if (c.usageLines) {
            EXPECT_EQ(countLines(daemon.out()), c.usageLines) << c.args[0];
            EXPECT_NE(daemon.out().find("usage: twusbd [-hlbiu] [-c <configuration file>] [-r <log file>]\n"),
                      std::string::npos);
        } else {
            EXPECT_FALSE(daemon.out().empty());
        }
    }
}

TEST(StartupSystemTest, UninstallLogsOnlyTheBanners)
{
    DaemonProcess daemon;
    daemon.start({"-u", "-r", "stdout"});
    ASSERT_TRUE(daemon.wait(10));
    EXPECT_TRUE(exitedWith(daemon.status, 0));
    std::string out = daemon.out();
    ASSERT_EQ(countLines(out), 2) << out;
    EXPECT_NE(out.find(kStartBanner), std::string::npos);
    EXPECT_NE(out.find(std::string(" LOG_INFO    ") + kShutdownBanner + "\n"), std::string::npos);
}

TEST(StartupSystemTest, OptionsAfterAFirstOperandAreIgnored)
{
    DaemonProcess daemon;
    daemon.start({"-u", "operand", "-x"});
    ASSERT_TRUE(daemon.wait(10));
    EXPECT_TRUE(exitedWith(daemon.status, 0));
    EXPECT_EQ(daemon.err(), "");
}

// A run in the foreground as root, stopped by any stop signal: SIGHUP (a closed
// terminal) runs the same stop sequence as SIGTERM and SIGINT.
TEST(StartupSystemTest, StopSignalsEndAForegroundRunCleanly)
{
    ASSERT_EQ(geteuid(), 0u) << "the daemon needs root to reach the USB device nodes";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        DaemonProcess daemon;
        std::string config = daemon.writeFile("config.ini", DaemonProcess_quietConfig());
        std::string log = daemon.dir + "/log.txt";
        daemon.start({"-r", log, "-c", config});
        ASSERT_TRUE(DaemonProcess_waitForText(daemon.stdoutPath, "press CTRL-C to stop", 10)) << daemon.err();
        daemon.signal(sig);
        ASSERT_TRUE(daemon.wait(10)) << "signal " << sig;
        EXPECT_TRUE(exitedWith(daemon.status, 0)) << "signal " << sig << " status " << daemon.status;
        EXPECT_NE(daemon.out().find("Stopping...\n"), std::string::npos);
        EXPECT_NE(DaemonProcess_readFile(log).find(kShutdownBanner), std::string::npos);
    }
}

// Whenever a SIGTERM arrives during start-up, the process ends and never hangs. The runs
// are spread over a few parallel lanes: each run mostly waits for the daemon's stop.
TEST(StartupSystemTest, EarlyStopSignalsNeverHang)
{
    ASSERT_EQ(geteuid(), 0u) << "the daemon needs root to reach the USB device nodes";
    constexpr int kRuns = 50;
    constexpr int kLanes = 8;
    struct Outcome {
        bool ended = false;
        int status = -1;
        int delayMs = 0;
    };
    std::vector<Outcome> outcomes(kRuns);
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; lane++) {
        lanes.emplace_back([lane, &outcomes] {
            std::mt19937 random(12345 + lane);
            std::uniform_int_distribution<int> delayMs(0, 200);
            for (int run = lane; run < kRuns; run += kLanes) {
                DaemonProcess daemon;
                std::string config = daemon.writeFile("config.ini", DaemonProcess_quietConfig());
                outcomes[run].delayMs = delayMs(random);
                daemon.start({"-r", daemon.dir + "/log.txt", "-c", config});
                std::this_thread::sleep_for(std::chrono::milliseconds(outcomes[run].delayMs));
                daemon.signal(SIGTERM);
                outcomes[run].ended = daemon.wait(20);
                outcomes[run].status = daemon.status;
            }
        });
    }
    for (auto &lane : lanes)
        lane.join();
    for (int run = 0; run < kRuns; run++) {
        const Outcome &o = outcomes[run];
        SCOPED_TRACE("run " + std::to_string(run) + " signalled after " + std::to_string(o.delayMs) + " ms");
        ASSERT_TRUE(o.ended) << "did not end";
        // Before the handlers are in place the default action ends it; afterwards a clean stop.
        EXPECT_TRUE(exitedWith(o.status, 0) || (WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGTERM))
            << "status " << o.status;
    }
}

TEST(StartupSystemTest, PortBeyondSixteenBitsIsAConfigurationErrorWithStatusFive)
{
    ASSERT_EQ(geteuid(), 0u) << "the daemon needs root to reach the USB device nodes";
    DaemonProcess daemon;
    std::string config =
        daemon.writeFile("config.ini", "NetworkInterface=127.0.0.1\nTCPPort=99999\nUseAVAHI=0\nAutoAttachToKernel=1\n");
    std::string log = daemon.dir + "/log.txt";
    daemon.start({"-r", log, "-c", config});
    ASSERT_TRUE(daemon.wait(10));
    EXPECT_TRUE(exitedWith(daemon.status, 5)) << daemon.status;
    const char line[] = "Error, TCPPort=99999 is not a port number (0 to 65535)";
    EXPECT_NE(daemon.err().find(line), std::string::npos) << daemon.err();
    EXPECT_NE(DaemonProcess_readFile(log).find(line), std::string::npos);
    EXPECT_EQ(DaemonProcess_readFile(log).find("Listening on"), std::string::npos) << "it listened on another port";
}

TEST(StartupSystemTest, UnprivilegedUserWithoutDeviceNodesIsRefused)
{
    struct stat st;
    bool nodeOpen = stat("/dev/bus/usb/001/001", &st) == 0 && (st.st_mode & S_IROTH) && (st.st_mode & S_IWOTH);
    ASSERT_FALSE(nodeOpen) << "this host's bus 1 root hub node is open to everybody";
    ASSERT_EQ(geteuid(), 0u) << "switching to another user needs root";
    DaemonProcess daemon;
    ASSERT_EQ(chmod(daemon.dir.c_str(), 0777), 0);
    std::string config = daemon.writeFile("config.ini", DaemonProcess_quietConfig());
    daemon.start({"-c", config}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(daemon.wait(10));
    EXPECT_TRUE(exitedWith(daemon.status, 2)) << daemon.status << " " << daemon.err();
    EXPECT_EQ(daemon.err(), "Permission denied, did you run with sudo?\n");
}

TEST(StartupSystemTest, CrashSignalEndsByThatSignalWithTheCrashText)
{
    ASSERT_EQ(geteuid(), 0u);
    DaemonProcess daemon;
    std::string config = daemon.writeFile("config.ini", DaemonProcess_quietConfig());
    daemon.start({"-r", daemon.dir + "/log.txt", "-c", config});
    ASSERT_TRUE(DaemonProcess_waitForText(daemon.stdoutPath, "press CTRL-C to stop", 10));
    daemon.signal(SIGSEGV);
    ASSERT_TRUE(daemon.wait(10));
    ASSERT_TRUE(WIFSIGNALED(daemon.status)) << daemon.status;
    EXPECT_EQ(WTERMSIG(daemon.status), SIGSEGV);
    EXPECT_NE(daemon.err().find("Tarnwick 3.3.9 caught signal 11 (Segmentation fault) and must exit. Sorry for the "
                                "inconvenience, please contact "),
              std::string::npos)
        << daemon.err();
    EXPECT_NE(DaemonProcess_readFile(daemon.dir + "/log.txt").find("caught signal 11"), std::string::npos);
}

std::string linkTarget(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t length = readlink(path.c_str(), buf, sizeof buf);
    return length < 0 ? "" : std::string(buf, length);
}

TEST(StartupSystemTest, DaemonModeDetachesAndStopsOnSigterm)
{
    ASSERT_EQ(geteuid(), 0u);
    ASSERT_TRUE(DaemonProcess_adoptDaemons());
    DaemonProcess daemon;
    std::string config = daemon.writeFile("config.ini", DaemonProcess_quietConfig());
    std::string log = daemon.dir + "/log.txt";
    daemon.start({"-b", "-r", log, "-c", config});
    ASSERT_TRUE(daemon.wait(5));
    EXPECT_TRUE(exitedWith(daemon.status, 0));
    EXPECT_EQ(daemon.out(), "") << "the foreground messages are not printed";

    pid_t pid = DaemonProcess_findAdoptedDaemon(5);
    ASSERT_GT(pid, 0);
    std::string procDir = "/proc/" + std::to_string(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(getsid(pid), pid);
    EXPECT_EQ(linkTarget(procDir + "/cwd"), "/");
    EXPECT_NE(DaemonProcess_readFile(procDir + "/status").find("Umask:\t0022"), std::string::npos);
    for (int fd = 0; fd < 3; fd++)
        EXPECT_EQ(linkTarget(procDir + "/fd/" + std::to_string(fd)), "/dev/null") << fd;

    EXPECT_EQ(DaemonProcess_stopAdopted(pid, 10), 0);
    EXPECT_TRUE(DaemonProcess_waitForText(log, kShutdownBanner, 5));
}

} // namespace
