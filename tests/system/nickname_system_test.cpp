// Nickname changes through the real daemon: a client's burst of MSG_SET_NICKNAME messages
// is performed one change at a time, in order, without new threads, and what is applied
// reaches config.ini. (With devices, the names in their descriptions are proved in the
// test guest.)
#include "client/test_client.h"
#include "server/message.h"
#include "system/daemon_process.h"
#include "system/loopback_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr size_t kFullPayload = 200;

std::vector<uint8_t> setNicknameFrame(uint16_t vendorId, uint16_t productId, uint32_t address,
                                      const std::string &nickname)
{
    std::vector<uint8_t> payload(kFullPayload, 0);
    payload[0] = static_cast<uint8_t>(vendorId);
    payload[1] = static_cast<uint8_t>(vendorId >> 8);
    payload[2] = static_cast<uint8_t>(productId);
    payload[3] = static_cast<uint8_t>(productId >> 8);
    testclient::putU32(payload.data() + 4, address);
    memcpy(payload.data() + 8, nickname.data(), std::min<size_t>(nickname.size(), 63));
    return testclient::encodeFrame(testclient::makeMessage(MSG_SET_NICKNAME, nullptr, 0, payload), false);
}

int threadsOf(pid_t pid)
{
    int n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Connects to the daemon and sends the client's greeting; true once the server's greeting came back.
bool connectGreeted(testclient::Client &client, uint16_t port)
{
    testclient::Frame frame;
    return client.connect("127.0.0.1", port) && client.send(testclient::makeMessage(0)) &&
           client.waitFor([](const testclient::Frame &f) { return f.message.type() == 1; }, frame, 10000);
}

TEST(NicknameSystemTest, ABurstOfAThousandChangesIsAppliedOrRefusedInOrderWithoutNewThreads)
{
    Daemon daemon;
    // The hook records each change it is asked about and refuses the odd ones.
    std::string order = daemon.dir() + "/order";
    ASSERT_TRUE(daemon.start("NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nCompressionLimit=-1\n"
                             "PingInterval=3600\nPingTimeout=3600\n"
                             "onChangeNickname=echo $NICKNAME$'>'$NEW_NICKNAME$ >> " +
                             order + "; case $NEW_NICKNAME$ in *[13579]) exit 1;; esac\n"))
        << daemon.output();
    testclient::Client client;
    ASSERT_TRUE(connectGreeted(client, daemon.port()));

    int before = threadsOf(daemon.pid());
    std::vector<uint8_t> burst;
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> one = setNicknameFrame(0x1234, 0x5678, 11, "n" + std::to_string(i));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(client.sendRaw(burst.data(), burst.size()));
    int most = before;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(12);
    while (DaemonProcess_readFile(order).find(">n999\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        most = std::max(most, threadsOf(daemon.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(most, before) << "threads before the burst " << before << ", most during it " << most;

    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += (i == 0 ? std::string() : "n" + std::to_string((i - 1) / 2 * 2)) + ">n" + std::to_string(i) + "\n";
    EXPECT_EQ(DaemonProcess_readFile(order), expected);

    client.close();
    int elapsedMs = 0;
    EXPECT_EQ(daemon.stop(30000, &elapsedMs), 0) << daemon.output();
    std::string config = DaemonProcess_readFile(daemon.dir() + "/config.ini");
    EXPECT_NE(config.find("\nDeviceNicknames=n998,1234,5678,11\n"), std::string::npos) << config;
    EXPECT_EQ(countOf(daemon.log(), "refused"), 0u) << daemon.log();
}

// Any client can make the daemon rewrite config.ini by naming a device. A file that holds
// text the rewrite drops (here comments and a line without "=") is kept whole as
// config.ini.bak, with its mode, before that first rewrite.
TEST(NicknameSystemTest, TheFirstNicknameKeepsAFileWithTextTheRewriteDrops)
{
    Daemon daemon;
    const std::string original = "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\n"
                                 "# the lab's server, see the wiki\n[general]\n# keep UseAVAHI off\n";
    ASSERT_TRUE(daemon.start(original)) << daemon.output();
    const std::string config = daemon.dir() + "/config.ini";
    ASSERT_EQ(chmod(config.c_str(), 0640), 0);
    testclient::Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", daemon.port()));
    std::vector<uint8_t> frame = setNicknameFrame(0x1234, 0x5678, 11, "Printer");
    ASSERT_TRUE(client.sendRaw(frame.data(), frame.size()));
    EXPECT_TRUE(daemon.waitLog("that file is kept as " + config + ".bak before the server rewrites " + config, 20000))
        << daemon.log();
    client.close();
    int elapsedMs = 0;
    EXPECT_EQ(daemon.stop(30000, &elapsedMs), 0) << daemon.output();
    EXPECT_EQ(DaemonProcess_readFile(config + ".bak"), original);
    struct stat st;
    ASSERT_EQ(stat((config + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(DaemonProcess_readFile(config).find("DeviceNicknames=Printer,1234,5678,11\n"), std::string::npos)
        << DaemonProcess_readFile(config);
}

// Waits until the process id in the file (written by a hook) is gone or a zombie; 0 when
// the file never held one.
bool processInFileEnds(const std::string &path, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    pid_t pid = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!pid)
            pid = static_cast<pid_t>(atoi(DaemonProcess_readFile(path).c_str()));
        if (pid) {
            std::string stat = DaemonProcess_readFile("/proc/" + std::to_string(pid) + "/stat");
            size_t close = stat.rfind(')');
            if (stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z'))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Any client can start onChangeNickname, and a trusted one OnServerRename: commands that
// never end are ended (with what they started) a few seconds into the stop, which then
// completes with status 0 instead of running into the service manager's stop timeout.
TEST(NicknameSystemTest, HooksThatNeverEndAreEndedAtStopAndTheStopCompletes)
{
    Daemon daemon;
    std::string dir = daemon.dir();
    ASSERT_TRUE(daemon.start("NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nCompressionLimit=-1\n"
                             "PingInterval=3600\nPingTimeout=3600\nRemoteAdmin=1\n"
                             "onChangeNickname=sleep 1000 & echo $! > " + dir + "/nick.pid; wait\n"
                             "OnServerRename=sleep 1000 & echo $! > " + dir + "/rename.pid; wait\n"))
        << daemon.output();
    testclient::Client client;
    ASSERT_TRUE(connectGreeted(client, daemon.port()));
    std::vector<uint8_t> nickname = setNicknameFrame(0x1234, 0x5678, 11, "stuck");
    ASSERT_TRUE(client.sendRaw(nickname.data(), nickname.size()));
    std::string name = "stuck";
    ASSERT_TRUE(client.send(
        testclient::makeMessage(MSG_RENAME_SERVER, nullptr, 0, std::vector<uint8_t>(name.begin(), name.end()))));
    ASSERT_TRUE(DaemonProcess_waitForText(dir + "/nick.pid", "\n", 10));
    ASSERT_TRUE(DaemonProcess_waitForText(dir + "/rename.pid", "\n", 10));

    int elapsedMs = 0;
    EXPECT_EQ(daemon.stop(20000, &elapsedMs), 0) << daemon.log();
    std::string log = daemon.log();
    EXPECT_NE(log.find("LOG_WARNING Warning, hook \"sleep 1000 & echo $! > " + dir +
                       "/nick.pid; wait\" for onChangeNickname was still running when the stop's grace ran out, "
                       "its process group was ended with SIGTERM\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(countOf(log, "LOG_WARNING Warning, OnServerRename \"sleep 1000 & echo $! > " + dir +
                               "/rename.pid; wait\" was still running when the stop's grace ran out"),
              1u)
        << log;
    EXPECT_NE(log.find(">>> Shutdown <<<"), std::string::npos) << log;
    EXPECT_TRUE(processInFileEnds(dir + "/nick.pid", 10)) << "the hook's sleep was left running";
    EXPECT_TRUE(processInFileEnds(dir + "/rename.pid", 10)) << "the rename command's sleep was left running";
}

} // namespace
