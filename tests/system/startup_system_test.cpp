// The daemon as a process: its command line, stop signals in the foreground and in daemon
// mode, the starting command of -b, and a crash.
#include "system/daemon_process.h"
#include "system/startup_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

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

// The daemon's standard streams lead to /dev/null once it runs: its log would end after
// the first lines.
TEST(StartupSystemTest, DaemonModeRefusesToLogToItsOwnStandardStreams)
{
    for (const char *stream : {"stdout", "stderr"}) {
        for (bool daemonFirst : {true, false}) {
            DaemonProcess daemon;
            std::vector<std::string> args = {"-r", stream};
            args.insert(daemonFirst ? args.begin() : args.end(), "-b");
            daemon.start(args);
            ASSERT_TRUE(daemon.wait(10)) << stream;
            EXPECT_TRUE(exitedWith(daemon.status, 6)) << stream << " status " << daemon.status;
            std::string line = std::string("ERROR, -r ") + stream + " cannot be used with -b: the daemon has no " +
                               stream + ", give -r a file\n\n";
            EXPECT_EQ(daemon.err().find(line), 0u) << daemon.err();
            EXPECT_NE(daemon.out().find("usage: twusbd"), std::string::npos) << daemon.out();
            // Nothing started: neither banner is logged.
            EXPECT_EQ((daemon.out() + daemon.err()).find(">>> "), std::string::npos) << daemon.out() << daemon.err();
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

// Words after the options are not read, but never silently: a configuration file named
// without -c would leave the server on the defaults.
TEST(StartupSystemTest, WordsAfterTheOptionsAreIgnoredWithAWarning)
{
    DaemonProcess daemon;
    std::string log = daemon.dir + "/log.txt";
    daemon.start({"-r", log, "-u", "/etc/twusbd/config.ini", "-x"});
    ASSERT_TRUE(daemon.wait(10));
    EXPECT_TRUE(exitedWith(daemon.status, 0));
    const std::string warning =
        "Warning, ignoring the words after the options: /etc/twusbd/config.ini -x (a configuration file is named "
        "with -c)";
    EXPECT_EQ(daemon.err(), warning + "\n");
    EXPECT_EQ(countOf(DaemonProcess_readFile(log), "LOG_WARNING " + warning + "\n"), 1u) << DaemonProcess_readFile(log);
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

// -b returns what the daemon's start came to, with its error on standard error, instead
// of 0 as soon as the fork succeeded.
TEST(StartupSystemTest, DaemonModeReturnsTheStatusOfTheStart)
{
    ASSERT_EQ(geteuid(), 0u);
    ASSERT_TRUE(DaemonProcess_adoptDaemons());
    DaemonProcess daemon;
    std::string config = daemon.writeFile("config.ini", "NetworkInterface=127.0.0.1\nTCPPort=99999\nUseAVAHI=0\n"
                                                        "AutoAttachToKernel=1\n");
    daemon.start({"-b", "-r", daemon.dir + "/log.txt", "-c", config});
    ASSERT_TRUE(daemon.wait(60));
    EXPECT_TRUE(exitedWith(daemon.status, 5)) << daemon.status;
    EXPECT_EQ(daemon.err(), "Error, TCPPort=\"99999\" is not a port number (0 to 65535)\n");
    pid_t pid = DaemonProcess_findAdoptedDaemon(1);
    if (pid > 0) {
        EXPECT_EQ(DaemonProcess_stopAdopted(pid, 10), 5) << "the daemon ends with the status it reported";
    }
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

// Runs the command in a mount namespace of its own where the machine's identity files read
// empty, so the server identifier comes from the file beside the configuration. setup is
// more shell to run there first.
std::vector<std::string> withoutMachineId(const std::string &setup)
{
    return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            "mount --bind /dev/null /etc/machine-id && "
            "{ [ ! -e /var/lib/dbus/machine-id ] || mount --bind /dev/null /var/lib/dbus/machine-id; } && " +
                setup + " exec \"$@\"",
            "sh"};
}

// Every error that ends a -b start reaches the starting command's standard error, not only
// the listener's: a server identifier that cannot be had (status 9) and driver autoprobe that
// cannot be switched off (status 5).
TEST(StartupSystemTest, DaemonModeShowsEveryStartErrorOnStandardError)
{
    ASSERT_EQ(geteuid(), 0u);
    ASSERT_TRUE(DaemonProcess_adoptDaemons());
    struct {
        std::string settings;
        std::string setup; // %s: the configuration's directory
        int status;
        std::string stderrText;
    } cases[] = {
        // The identity file cannot be made beside a configuration on a read-only mount.
        {DaemonProcess_quietConfig(), "mount --bind %s %s && mount -o remount,bind,ro %s && ", 9,
         "Error, cannot obtain a server identifier\n"},
        // Without USB support the switch is missing; where it exists it reads empty here.
        {"NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nAutoAttachToKernel=0\n",
         "{ [ ! -e /sys/bus/usb/drivers_autoprobe ] || mount --bind %s/empty /sys/bus/usb/drivers_autoprobe; } && ", 5,
         "auto_probe"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.stderrText);
        DaemonProcess daemon;
        std::string conf = daemon.dir + "/conf";
        ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
        std::ofstream(conf + "/config.ini") << c.settings;
        std::ofstream(conf + "/empty").close();
        std::string setup = c.setup;
        for (size_t at; (at = setup.find("%s")) != std::string::npos;)
            setup.replace(at, 2, conf);
        daemon.start({"-b", "-r", daemon.dir + "/log.txt", "-c", conf + "/config.ini"}, withoutMachineId(setup));
        ASSERT_TRUE(daemon.wait(60));
        EXPECT_TRUE(exitedWith(daemon.status, c.status)) << daemon.status << " " << daemon.err();
        EXPECT_NE(daemon.err().find(c.stderrText), std::string::npos) << daemon.err();
        pid_t pid = DaemonProcess_findAdoptedDaemon(1);
        if (pid > 0)
            DaemonProcess_stopAdopted(pid, 10);
    }
}

bool catchesSignal(pid_t pid, int sig)
{
    std::string status = DaemonProcess_readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigCgt:\t");
    return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (sig - 1)) & 1;
}

// Ctrl-C to a starting command that waits for the daemon ends that command, never the
// daemon: it exits 128 + the signal and says the daemon still starts; the daemon then
// starts, runs and stops cleanly on its own SIGTERM.
TEST(StartupSystemTest, AnInterruptedDaemonModeStartLeavesTheDaemonRunning)
{
    ASSERT_EQ(geteuid(), 0u);
    ASSERT_TRUE(DaemonProcess_adoptDaemons());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        DaemonProcess daemon;
        std::string conf = daemon.dir + "/conf";
        ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
        std::ofstream(conf + "/config.ini") << DaemonProcess_quietConfig();
        // The daemon's start waits on this pipe for its identity: the starting command is
        // then surely waiting for the report.
        std::string identity = conf + "/twusbd-machine-id";
        ASSERT_EQ(mkfifo(identity.c_str(), 0600), 0);
        std::string log = daemon.dir + "/log.txt";
        daemon.start({"-b", "-r", log, "-c", conf + "/config.ini"}, withoutMachineId(""));
        int writer = -1;
        for (int tries = 0; tries < 1000 && writer < 0; tries++) {
            writer = open(identity.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(writer, 0) << "the daemon never read its identity: " << daemon.err();
        for (int tries = 0; tries < 500 && !catchesSignal(daemon.pid, sig); tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        daemon.signal(sig);
        ASSERT_TRUE(daemon.wait(10));
        EXPECT_TRUE(exitedWith(daemon.status, 128 + sig)) << daemon.status << " " << daemon.err();
        EXPECT_NE(daemon.err().find("is still starting and runs on\n"), std::string::npos) << daemon.err();

        pid_t pid = DaemonProcess_findAdoptedDaemon(5);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(write(writer, "3d1219c7c4c5404aaa1f6d2a48adfda4\n", 33), 33);
        close(writer);
        EXPECT_TRUE(DaemonProcess_waitForText(log, "Listening on 127.0.0.1", 20)) << DaemonProcess_readFile(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(DaemonProcess_readFile(log).find(kShutdownBanner), std::string::npos)
            << "the starting command's signal stopped the daemon";
        EXPECT_EQ(DaemonProcess_stopAdopted(pid, 20), 0);
    }
}

} // namespace
