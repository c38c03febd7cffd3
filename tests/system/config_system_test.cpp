// The daemon started with a relative configuration path and -b keeps writing to that file
// after it has daemonised (and changed its working directory to "/").
#include "system/daemon_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

struct ConfigSystemTest : ::testing::Test {
    char dir[64] = "/tmp/twusbd-configsys-XXXXXX";
    std::string logPath;

    void SetUp() override
    {
        ASSERT_TRUE(mkdtemp(dir));
        logPath = std::string(dir) + "/log.txt";
        // The daemon's own process is re-parented to this test when its parent exits, so
        // the test can wait for it and read its exit status.
        ASSERT_TRUE(DaemonProcess_adoptDaemons());
        ASSERT_NE(access("/relative.ini", F_OK), 0) << "/relative.ini exists before the test";
    }
    void TearDown() override
    {
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Runs "<binary> -c relative.ini -b -r <log>" in the temporary directory and returns
    // once the foreground process has exited (status 0 expected).
    void startDaemon(const char *binary)
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir) != 0)
                _exit(120);
            execl(binary, binary, "-c", "relative.ini", "-b", "-r", logPath.c_str(), static_cast<char *>(nullptr));
            _exit(121);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << DaemonProcess_readFile(logPath);
    }

    // The daemon: the one child of this test left after the foreground process exited.
    pid_t findDaemon() { return DaemonProcess_findAdoptedDaemon(10); }

    // Sends SIGTERM and waits, bounded, for the daemon's exit status.
    int stopDaemon(pid_t pid)
    {
        int status = DaemonProcess_stopAdopted(pid, 20);
        EXPECT_NE(status, -1) << "the daemon did not stop within 20 seconds";
        return status;
    }
};

// A change made while the daemon runs, and one made while it stops, reach relative.ini in
// the directory it was started from; the comment line is gone, which shows that the
// daemon rewrote that very file.
TEST_F(ConfigSystemTest, ChangesAfterDaemonisingReachTheRelativeConfigurationFile)
{
    std::string config = std::string(dir) + "/relative.ini";
    writeFile(config, "# written by the test\nA=1\nNetworkInterface=127.0.0.1\nTCPPort=0\n");
    startDaemon(TWUSBD_CONFIG_PROBE);
    std::string pidFile = std::string(dir) + "/probe.pid";
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (access(pidFile.c_str(), F_OK) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access(pidFile.c_str(), F_OK), 0) << "the probe daemon did not start: " << DaemonProcess_readFile(logPath);
    pid_t daemon = static_cast<pid_t>(atol(DaemonProcess_readFile(pidFile).c_str()));
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(stopDaemon(daemon), 0) << DaemonProcess_readFile(logPath);
    EXPECT_EQ(DaemonProcess_readFile(config), "A=1\nNetworkInterface=127.0.0.1\nTCPPort=0\nServerName=Renamed while running\nStoppedAt=shutdown\n") << DaemonProcess_readFile(logPath);
    EXPECT_NE(access("/relative.ini", F_OK), 0) << "the daemon wrote /relative.ini";
    unlink("/relative.ini");
}

// The daemon itself: it reports the absolute path it uses, stops on SIGTERM with status 0,
// and, with nothing changed, leaves the file as it was.
TEST_F(ConfigSystemTest, DaemonUsesTheAbsolutePathAndLeavesAnUnchangedFileAlone)
{
    std::string config = std::string(dir) + "/relative.ini";
    writeFile(config, "# written by the test\nUseAVAHI=0\nNetworkInterface=127.0.0.1\nTCPPort=0\n");
    startDaemon(TWUSBD_BINARY);
    pid_t daemon = findDaemon();
    ASSERT_GT(daemon, 0) << DaemonProcess_readFile(logPath);
    EXPECT_EQ(stopDaemon(daemon), 0) << DaemonProcess_readFile(logPath);
    std::string log = DaemonProcess_readFile(logPath);
    EXPECT_NE(log.find("Using configuration " + config + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(">>> Shutdown <<<"), std::string::npos) << log;
    EXPECT_EQ(DaemonProcess_readFile(config), "# written by the test\nUseAVAHI=0\nNetworkInterface=127.0.0.1\nTCPPort=0\n");
    EXPECT_NE(access("/relative.ini", F_OK), 0);
}

} // namespace
