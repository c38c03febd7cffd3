#include "system/daemon_process.h"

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

const char kStartBanner[] = ">>> Starting Tarnwick USB Server v3.3.9 (Built: ";
const char kShutdownBanner[] = ">>> Shutdown <<<";

int countLines(const std::string &text)
{
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

size_t countOf(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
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
    const char line[] = "Error, TCPPort=\"99999\" is not a port number (0 to 65535)";
    EXPECT_NE(daemon.err().find(line), std::string::npos) << daemon.err();
    EXPECT_NE(DaemonProcess_readFile(log).find(line), std::string::npos);
    EXPECT_EQ(DaemonProcess_readFile(log).find("Listening on"), std::string::npos) << "it listened on another port";
}

// Only a regular file is read as the configuration: anything else ends the start at once
// with status 1 and one line that names the path and why (a FIFO would block the start,
// a device would be read until memory ran out).
TEST(StartupSystemTest, AConfigurationThatIsNoRegularFileExitsOne)
{
    DaemonProcess holder;
    std::string fifo = holder.dir + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A key named by mistake: refused before any of its lines is read or shown.
    std::string key = holder.writeFile("key.pem", "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49\n"
                                                  "-----END PRIVATE KEY-----\n");
    struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {holder.dir, "Is a directory"},
        {fifo, "not a regular file (a FIFO)"},
        {"/dev/zero", "not a regular file (a character device)"},
        {key, "line 1 begins a PEM block (a certificate or a key): it is no configuration file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        DaemonProcess daemon;
        std::string log = daemon.dir + "/log.txt";
        daemon.start({"-c", c.path, "-r", log});
        bool ended = daemon.wait(20);
        if (!ended)
            daemon.signal(SIGKILL);
        ASSERT_TRUE(ended) << "the start did not end";
        EXPECT_TRUE(exitedWith(daemon.status, 1)) << daemon.status;
        EXPECT_EQ(daemon.err(), "Failed to load configuration " + c.path + ", " + c.reason + "\n");
        EXPECT_EQ(DaemonProcess_readFile(log).find("MIGHAgEA"), std::string::npos) << DaemonProcess_readFile(log);
    }
}

// A port in use, an address that is not on the machine and a port that is no number each
// end the start with one line that says what and why, and exit status 5.
TEST(StartupSystemTest, ListenerMistakesNameTheAddressPortAndReason)
{
    ASSERT_EQ(geteuid(), 0u) << "the daemon needs root to reach the USB device nodes";
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<struct sockaddr *>(&address), &length), 0);
    std::string held = std::to_string(ntohs(address.sin_port));
    struct {
        std::string settings;
        std::string stderrText;
    } cases[] = {
        {"NetworkInterface=127.0.0.1\nTCPPort=" + held + "\n",
         "Error 98 listening on 127.0.0.1 port " + held + ", Address already in use\n"},
        // Only the IPv4 wildcard is asked for without -i: no IPv6 line beside its own.
        {"TCPPort=" + held + "\n", "Error 98 listening on 0.0.0.0 port " + held + ", Address already in use\n"},
        {"NetworkInterface=192.0.2.1\nTCPPort=7575\n",
         "Error 99 listening on 192.0.2.1 port 7575, Cannot assign requested address\n"},
        {"NetworkInterface=127.0.0.1\nTCPPort=abc\n", "Error, TCPPort=\"abc\" is not a port number (0 to 65535)\n"},
        {"NetworkInterface=127.0.0.1\nTCPPort=75x\n", "Error, TCPPort=\"75x\" is not a port number (0 to 65535)\n"},
        {"NetworkInterface=127.0.0.1\nTCPPort=0\nReverseClientsPort=abc\n",
         "Error, ReverseClientsPort=\"abc\" is not a port number (0 to 65535)\n"},
        {"TCPPort=0\n", "Error, TCPPort=0 needs NetworkInterface: the kernel chooses the port only on one address\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.settings);
        DaemonProcess daemon;
        std::string config = daemon.writeFile("config.ini", c.settings + "UseAVAHI=0\nAutoAttachToKernel=1\n");
        std::string log = daemon.dir + "/log.txt";
        daemon.start({"-r", log, "-c", config});
        ASSERT_TRUE(daemon.wait(20));
        EXPECT_TRUE(exitedWith(daemon.status, 5)) << daemon.status;
        EXPECT_EQ(daemon.err(), c.stderrText);
        std::string logged = DaemonProcess_readFile(log);
        EXPECT_NE(logged.find(c.stderrText), std::string::npos) << logged;
        EXPECT_EQ(logged.find("getaddrinfo"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("is not a number"), std::string::npos) << logged;
    }
    close(holder);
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

// Runs the daemon on this configuration until it has started, stops it with SIGTERM and
// returns its log file; a start or stop that goes wrong fails the test.
std::string logOfACleanRun(DaemonProcess &daemon, const std::string &config)
{
    std::string log = daemon.dir + "/log.txt";
    daemon.start({"-r", log, "-c", config});
    EXPECT_TRUE(DaemonProcess_waitForText(daemon.stdoutPath, "press CTRL-C to stop", 20)) << daemon.err();
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(20));
    EXPECT_TRUE(exitedWith(daemon.status, 0));
    return DaemonProcess_readFile(log);
}

// Mistakes that once passed without a word each get one warning at start, naming the line
// or the key; the server still starts.
TEST(StartupSystemTest, StartWarnsOnceAboutEachMistakeThatWouldPassSilently)
{
    ASSERT_EQ(geteuid(), 0u);
    DaemonProcess daemon;
    std::string config = daemon.writeFile("config.ini", "\xEF\xBB\xBF" + DaemonProcess_quietConfig() +
                                                            "TCPPort 7615\n"
                                                            "[general]\n"
                                                            "UseAVAHI=1\n"
                                                            "PingInterval=5\nPingTimeout=5\n"
                                                            "ControlTimeout=3x\n"
                                                            "IgnoredDevices=046d:c52b,1d6b/0002\n"
                                                            "AllowedDevices=1234\n");
    std::string logged = logOfACleanRun(daemon, config);
    const std::string expected[] = {
        "Warning, " + config + " starts with a UTF-8 byte-order mark, which is skipped\n",
        "Warning, line 5 of " + config + " has no \"=\" and is ignored\n",
        "Warning, line 6 of " + config + " has no \"=\" and is ignored\n",
        "Warning, UseAVAHI is set twice in " + config + ", in line 3 and in line 7; the value of line 3 is used\n",
        "Warning, PingTimeout 5 is not above PingInterval 5: a client that answers every ping is still dropped\n",
        "Warning, ControlTimeout=3x has text after its number and reads as 3\n",
        "Warning, item \"046d:c52b\" of IgnoredDevices names no device (a device is written vendor/product) and is "
        "skipped\n",
        "Warning, item \"1234\" of AllowedDevices names no device (a device is written vendor/product) and is "
        "skipped\n",
        "unknown setting \"NetworkInterface",
    };
    for (const std::string &line : expected)
        EXPECT_EQ(countOf(logged, line), line.find("unknown") == 0 ? 0u : 1u) << line << "\n" << logged;
}

TEST(StartupSystemTest, StartWarnsAboutSettingsItDoesNotReadAndSwitchesThatReadAsOff)
{
    ASSERT_EQ(geteuid(), 0u);
    DaemonProcess daemon;
    std::string config = daemon.writeFile("config.ini", DaemonProcess_quietConfig() +
                                                            "PingIntervall=3\npingintervall=4\nTraceMsgs =1\n"
                                                            "SSLUseClientCerts=yes\nonBind.1234.abcd=true\n"
                                                            "OnEnumeration.04B4=true\nonBind.12=true\n"
                                                            "kT9vQ2mX+7pLr4/Zs8wN1bYc==\n");
    std::string logged = logOfACleanRun(daemon, config);
    const std::string in = "\" in " + config;
    struct {
        std::string line;
        size_t count;
    } expected[] = {
        {"LOG_WARNING Warning, unknown setting \"PingIntervall" + in + " is ignored\n", 1},
        {"LOG_WARNING Warning, unknown setting \"pingintervall", 0},
        {"LOG_WARNING Warning, setting \"TraceMsgs " + in + " has a blank before \"=\" and is not read as TraceMsgs\n",
         1},
        {"LOG_WARNING Warning, SSLUseClientCerts=yes is neither 0 nor 1 and reads as off (0)\n", 1},
        {"LOG_WARNING Warning, unknown setting \"onBind.12" + in + " is ignored\n", 1},
        {"onBind.1234.abcd", 0},
        {"OnEnumeration.04B4", 0},
        {"NetworkInterface", 0},
        {"LOG_WARNING Warning, line " + std::to_string(countLines(DaemonProcess_quietConfig()) + 8) + " of " + config +
             " sets no setting the server reads and is ignored\n",
         1},
        {"kT9vQ2mX", 0},
    };
    for (auto &e : expected)
        EXPECT_EQ(countOf(logged, e.line), e.count) << e.line << "\n" << logged;
}

// TLS mistakes show when the server starts, not when the first client connects: the
// files are loaded once as a connection would load them, and a certificate, key or CA
// file that cannot be used ends the start with status 1 and its line, before anything
// listens (every client would be refused). With -b the starting command says so.
TEST(StartupSystemTest, TlsFilesThatCannotBeUsedEndTheStartWithStatusOne)
{
    ASSERT_EQ(geteuid(), 0u);
    ASSERT_TRUE(DaemonProcess_adoptDaemons());
    DaemonProcess keys;
    const std::string d = keys.dir;
    std::string make = "cd " + d +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key"
                       " -out a.crt -subj /CN=a -days 2 2>/dev/null"
                       " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out b.key 2>/dev/null"
                       " && openssl pkey -in a.key -aes256 -passout pass:secret -out a-encrypted.key"
                       " && cat a.crt a.key > good.pem && cat a.crt b.key > mismatched.pem"
                       " && cat a.crt a-encrypted.key > encrypted.pem && echo 'not a certificate' > text.pem";
    ASSERT_EQ(system(make.c_str()), 0);
    const std::string noFile = "error:80000002:system library::No such file or directory\n";
    struct {
        std::string settings;
        std::vector<std::string> lines; // none: the server starts
        bool daemonMode;
    } cases[] = {
        {"SSLCert=" + d + "/good.pem\n", {}, false},
        {"SSLCert=" + d + "/good.pem\nSSLCAFile=" + d + "/a.crt\n", {}, false},
        {"SSLCert=" + d + "/missing.pem\n",
         {"Error, the certificate of SSLCert " + d + "/missing.pem cannot be loaded, " + noFile}, false},
        {"SSLCert=" + d + "/missing.pem\n",
         {"Error, the certificate of SSLCert " + d + "/missing.pem cannot be loaded, " + noFile}, true},
        {"SSLCert=" + d + "/text.pem\n",
         {"Error, the certificate of SSLCert " + d + "/text.pem cannot be loaded, error:"}, false},
        {"SSLCert=" + d + "/mismatched.pem\n",
         {"Error, the private key of SSLCert " + d + "/mismatched.pem cannot be loaded, error:05800074:x509 "
                                                     "certificate routines::key values mismatch\n"},
         false},
        {"SSLCert=" + d + "/encrypted.pem\n",
         {"Error, the private key of SSLCert " + d + "/encrypted.pem cannot be loaded, error:1C800064:Provider "
                                                     "routines::bad decrypt\n"},
         false},
        {"SSLCert=" + d + "/good.pem\nSSLCAFile=" + d + "/missing-ca.pem\n",
         {"Error, SSLCAFile " + d + "/missing-ca.pem cannot be loaded, " + noFile}, false},
        // Both files missing: both are reported, not the first alone.
        {"SSLCert=" + d + "/missing.pem\nSSLCAFile=" + d + "/missing-ca.pem\n",
         {"Error, the certificate of SSLCert " + d + "/missing.pem cannot be loaded, " + noFile,
          "Error, SSLCAFile " + d + "/missing-ca.pem cannot be loaded, " + noFile},
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.settings + (c.daemonMode ? " with -b" : ""));
        DaemonProcess daemon;
        std::string config = daemon.writeFile("config.ini", "NetworkInterface=127.0.0.1\nSSLPort=0\nUseAVAHI=0\n"
                                                            "AutoAttachToKernel=1\n" + c.settings);
        if (c.lines.empty()) {
            std::string logged = logOfACleanRun(daemon, config);
            EXPECT_EQ(logged.find("cannot be loaded"), std::string::npos) << logged;
            continue;
        }
        std::string log = daemon.dir + "/log.txt";
        std::vector<std::string> args = {"-r", log, "-c", config};
        if (c.daemonMode)
            args.insert(args.begin(), "-b");
        daemon.start(args);
        ASSERT_TRUE(daemon.wait(30));
        EXPECT_TRUE(exitedWith(daemon.status, 1)) << daemon.status << " " << daemon.err();
        std::string logged = DaemonProcess_readFile(log);
        for (const std::string &line : c.lines) {
            EXPECT_EQ(countOf(daemon.err(), line), 1u) << daemon.err();
            EXPECT_EQ(countOf(logged, "LOG_ERR     " + line), 1u) << logged;
        }
        EXPECT_EQ(countOf(daemon.err(), "\n"), c.lines.size()) << "one line for each file:\n" << daemon.err();
        EXPECT_EQ(logged.find("Listening on"), std::string::npos) << logged;
        if (c.daemonMode) {
            pid_t pid = DaemonProcess_findAdoptedDaemon(1);
            if (pid > 0) {
                EXPECT_EQ(DaemonProcess_stopAdopted(pid, 10), 1) << "the daemon ends with the status it reported";
            }
        }
    }
}

// Client certificates asked for without a CA to verify them: every client is refused, and
// the start says so, but the files themselves load and the server runs.
TEST(StartupSystemTest, ClientCertificatesWithoutACaFileAreWarnedAboutAtStart)
{
    ASSERT_EQ(geteuid(), 0u);
    DaemonProcess daemon;
    std::string make = "cd " + daemon.dir +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key"
                       " -out a.crt -subj /CN=a -days 2 2>/dev/null && cat a.crt a.key > good.pem";
    ASSERT_EQ(system(make.c_str()), 0);
    std::string config = daemon.writeFile("config.ini", "NetworkInterface=127.0.0.1\nSSLPort=0\nUseAVAHI=0\n"
                                                        "AutoAttachToKernel=1\nSSLCert=" + daemon.dir +
                                                            "/good.pem\nSSLUseClientCerts=1\n");
    std::string logged = logOfACleanRun(daemon, config);
    EXPECT_EQ(countOf(logged, "LOG_WARNING Warning, SSLUseClientCerts=1 without SSLCAFile: no client certificate can "
                              "be verified, so every client is refused\n"),
              1u)
        << logged;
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
