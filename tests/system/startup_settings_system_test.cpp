// The start's checks of what it is given: a configuration that is no regular file, ports and
// addresses it cannot listen on, settings that would pass silently, and TLS files that
// cannot be used each end the start or get a warning, before any client connects.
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
// a device would be read until memory ran out). A key, a certificate or an archive is
// refused too, and left as it was: run on the defaults, the server would replace it with
// settings at the first change.
TEST(StartupSystemTest, AConfigurationThatIsNoRegularFileExitsOne)
{
    DaemonProcess holder;
    std::string fifo = holder.dir + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A key named by mistake: refused before any of its lines is read or shown.
    std::string key = holder.writeFile("key.pem", "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49\n"
                                                  "-----END PRIVATE KEY-----\n");
    std::string make = "cd " + holder.dir +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
                       " -out server.crt -subj /CN=box -days 2 2>/dev/null"
                       " && openssl pkey -in server.key -outform DER -out server.der"
                       " && openssl x509 -in server.crt -outform DER -out server-cert.der"
                       " && printf 'TCPPort=7000\\n' | gzip -9n > config.ini.gz";
    ASSERT_EQ(system(make.c_str()), 0);
    struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {holder.dir, "Is a directory"},
        {fifo, "not a regular file (a FIFO)"},
        {"/dev/zero", "not a regular file (a character device)"},
        {key, "line 1 begins a PEM block (a certificate or a key): it is no configuration file"},
        // A DER key begins with a SEQUENCE holding an INTEGER (tag 0x02); a certificate's
        // first control byte is in its length, which varies ("??").
        {holder.dir + "/server.der", "line 1 holds the control byte 0x02, which no configuration holds: it is no "
                                     "configuration file"},
        {holder.dir + "/server-cert.der", "line 1 holds the control byte 0x??, which no configuration holds: it is "
                                          "no configuration file"},
        {holder.dir + "/config.ini.gz", "line 1 holds the control byte 0x1F, which no configuration holds: it is no "
                                        "configuration file"},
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
        std::string err = daemon.err();
        std::string expected = "Failed to load configuration " + c.path + ", " + c.reason + "\n";
        if (size_t any = expected.find("??"); any != std::string::npos && err.size() == expected.size())
            expected.replace(any, 2, err.substr(any, 2));
        EXPECT_EQ(err, expected);
        EXPECT_EQ(DaemonProcess_readFile(log).find("MIGHAgEA"), std::string::npos) << DaemonProcess_readFile(log);
    }
    // Left byte for byte as they were.
    std::string same = "cd " + holder.dir +
                       " && openssl pkey -in server.key -outform DER | cmp - server.der"
                       " && openssl x509 -in server.crt -outform DER | cmp - server-cert.der"
                       " && gzip -dc config.ini.gz | grep -qx TCPPort=7000";
    EXPECT_EQ(system(same.c_str()), 0);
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
        // Refused without a prompt; OpenSSL's reason differs between its releases ("bad
        // decrypt" from an empty passphrase, or the decoder's "unsupported").
        {"SSLCert=" + d + "/encrypted.pem\n",
         {"Error, the private key of SSLCert " + d + "/encrypted.pem cannot be loaded, error:"}, false},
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

} // namespace
