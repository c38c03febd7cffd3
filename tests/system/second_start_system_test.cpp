// A second start beside a running daemon that has driver autoprobe off: it stops at once,
// names the running one and leaves its autoprobe, record and service file alone; a record
// whose owner is gone is still taken over.
#include "system/daemon_process.h"
#include "system/private_run_tree.h"
#include "system/startup_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using SecondStartSystemTest = PrivateRunTree;

// A loopback port nobody listens on now.
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool stillRuns(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// The running daemon is started with -b: the record is held by the daemon, not by the
// starting command that has exited.
TEST_F(SecondStartSystemTest, ASecondStartStopsAtOnceAndLeavesTheRunningDaemonAlone)
{
    ASSERT_TRUE(DaemonProcess_adoptDaemons());
    int port = freePort();
    ASSERT_GT(port, 0);
    const std::string settings = "NetworkInterface=127.0.0.1\nTCPPort=" + std::to_string(port) +
                                 "\nUseAVAHI=1\nUseAVAHIServiceFile=1\nAutoAttachToKernel=0\n";
    DaemonProcess first;
    std::string firstLog = first.dir + "/log.txt";
    first.start({"-b", "-r", firstLog, "-c", first.writeFile("config.ini", settings)});
    ASSERT_TRUE(first.wait(60));
    ASSERT_TRUE(exitedWith(first.status, 0)) << first.err();
    pid_t running = DaemonProcess_findAdoptedDaemon(5);
    ASSERT_GT(running, 0);
    ASSERT_EQ(autoprobe(), '0');
    const std::string record = DaemonProcess_readFile(kAutoprobeRecord);
    ASSERT_EQ(record.find("1 " + std::to_string(running) + " "), 0u) << record;
    const std::string serviceFile = DaemonProcess_readFile(kServiceFile);
    ASSERT_NE(serviceFile.find("<port>" + std::to_string(port) + "</port>"), std::string::npos) << serviceFile;

    const std::string refusal = "Error, twusbd already runs as process " + std::to_string(running) +
                                " with driver autoprobe off (/run/twusbd-autoprobe): this start stops and changes "
                                "nothing\n";
    struct Case {
        const char *name;
        std::string settings;
        bool daemonMode;
    } cases[] = {
        {"the same configuration", settings, false},
        {"the same configuration, with -b", settings, true},
        {"a default configuration", "", false},
        {"a port that is no number", "TCPPort=abc\nUseAVAHIServiceFile=1\nAutoAttachToKernel=1\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess second;
        std::string log = second.dir + "/log.txt";
        std::vector<std::string> args = {"-r", log, "-c", second.writeFile("config.ini", c.settings)};
        if (c.daemonMode)
            args.insert(args.begin(), "-b");
        second.start(args);
        ASSERT_TRUE(second.wait(60)) << "a second start that does not stop";
        EXPECT_TRUE(exitedWith(second.status, 5)) << second.status << " " << second.err();
        EXPECT_EQ(second.err(), refusal);
        // Neither the other run's leftovers recovered nor a listener tried.
        std::string text = DaemonProcess_readFile(log);
        EXPECT_EQ(text.find("the last run ended without its stop"), std::string::npos) << text;
        EXPECT_EQ(text.find("listening"), std::string::npos) << text;
        EXPECT_EQ(countOf(text, "LOG_ERR"), 1u) << text;

        EXPECT_EQ(autoprobe(), '0') << "autoprobe switched back on under the running daemon";
        EXPECT_EQ(DaemonProcess_readFile(kAutoprobeRecord), record);
        EXPECT_EQ(DaemonProcess_readFile(kServiceFile), serviceFile);
        if (c.daemonMode) {
            // The refused daemon, adopted here, ends with the status it reported.
            int status = 0;
            pid_t ended = 0;
            for (int tries = 0; tries < 3000 && ended == 0; tries++) {
                ended = waitpid(-1, &status, WNOHANG);
                if (ended == 0)
                    usleep(10000);
            }
            EXPECT_NE(ended, running);
            EXPECT_TRUE(exitedWith(status, 5)) << status;
        }
        ASSERT_TRUE(stillRuns(running));
    }

    EXPECT_EQ(DaemonProcess_stopAdopted(running, 30), 0);
    EXPECT_EQ(autoprobe(), '1');
    EXPECT_FALSE(exists(kAutoprobeRecord));
    EXPECT_FALSE(exists(kServiceFile));
    EXPECT_NE(DaemonProcess_readFile(firstLog).find(kShutdownBanner), std::string::npos);
}

// A record whose owner was killed is taken over: the next start puts back the value the
// killed run found, and its own stop leaves nothing.
TEST_F(SecondStartSystemTest, ARecordWhoseOwnerWasKilledIsTakenOver)
{
    const std::string settings = "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=1\nUseAVAHIServiceFile=1\n"
                                 "AutoAttachToKernel=0\n";
    DaemonProcess killed;
    killed.start({"-r", killed.dir + "/log.txt", "-c", killed.writeFile("config.ini", settings)});
    ASSERT_TRUE(DaemonProcess_waitForText(killed.stdoutPath, "press CTRL-C to stop", 20)) << killed.err();
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.wait(30));
    ASSERT_EQ(autoprobe(), '0');
    ASSERT_TRUE(exists(kAutoprobeRecord));

    DaemonProcess next;
    std::string log = logOfACleanRun(next, next.writeFile("config.ini", settings));
    EXPECT_NE(log.find("Warning, the last run ended without its stop: driver autoprobe goes back to 1"),
              std::string::npos)
        << log;
    EXPECT_EQ(autoprobe(), '1');
    EXPECT_FALSE(exists(kAutoprobeRecord));
    EXPECT_FALSE(exists(kServiceFile));
}

} // namespace
