// The reverse-client thread against local listeners: how often its passes start, what a
// period of 0 or below does, and how soon a stop ends a pass whose connects hang.
#include "client/log_capture.h"
#include "runtime/server_settings.h"
#include "server/server_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuSeconds(void)
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A client machine on loopback: a listener that accepts nothing by itself, so every
// connection the server makes waits in its queue to be counted.
class Machine {
public:
    explicit Machine(int backlog)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd, backlog) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Machine()
    {
        for (int filler : fillers)
            close(filler);
        close(fd);
    }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port); }
    // Connections waiting to be accepted; each is accepted and closed.
    int drain()
    {
        int count = 0;
        pollfd entry = {fd, POLLIN, 0};
        while (poll(&entry, 1, 0) == 1) {
            int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                break;
            close(client);
            count++;
        }
        return count;
    }
    // Connects until the accept queue is full: the kernel then drops every further SYN,
    // and a connect to this machine hangs until its time limit.
    bool fill()
    {
        for (int attempt = 0; attempt < 16; attempt++) {
            int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
            fillers.push_back(client);
            pollfd entry = {client, POLLOUT, 0};
            if (poll(&entry, 1, 500) == 0)
                return true;
        }
        return false;
    }

    int fd = -1;
    uint16_t port = 0;

private:
    std::vector<int> fillers;
};

class ReverseClientsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log_init();
        TestConfig_useTemporaryStore();
        FakeDeviceManager_reset();
        Config_setString("NetworkInterface", "127.0.0.1");
        Config_setString("TCPPort", "0");
        Config_setString("SSLPort", "0");
        Config_setString("PingInterval", "3600");
        Config_setString("PingTimeout", "3600");
    }
    void TearDown() override
    {
        if (running)
            stop();
        for (const char *key : {"NetworkInterface", "TCPPort", "SSLPort", "ReverseClients", "ReverseClientsRetryPeriod"})
            Config_remove(key);
        free(Server_getSettings()->sslCert);
        Server_getSettings()->sslCert = nullptr;
    }
    bool startServer()
    {
        if (!TCPServer_init())
            return false;
        running = true;
        return TCPServer_connect() == 1;
    }
    // Seconds the stop took.
    double stop()
    {
        Clock::time_point start = Clock::now();
        TCPServer_disconnect();
        double took = secondsSince(start);
        TCPServer_cleanup();
        running = false;
        return took;
    }

    bool running = false;
};

// Each case runs the thread for a few seconds against one machine whose connections
// always fail (the TLS set-up fails at once: its certificate is missing), so every pass
// connects again, and counts the connections it saw.
TEST_F(ReverseClientsTest, PassesStartAtMostOnceASecondAndNeverSpinOnAnEmptyList)
{
    constexpr double kWindowSeconds = 3.5;
    const struct {
        const char *period;
        bool listed;
        int fewest;
        int most;
    } cases[] = {
        // Without pause, but one attempt per entry per second at most.
        {"0", true, 2, 5},
        // One pass only.
        {"-1", true, 1, 1},
        {"-5", true, 1, 1},
        // Nothing to connect to: the thread waits.
        {"0", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("period ") + c.period + (c.listed ? ", one entry" : ", empty list"));
        Machine machine(128);
        ASSERT_NE(machine.port, 0);
        Server_getSettings()->sslCert = strdup("/nonexistent/twusbd-reverse-test.pem");
        Config_setString("ReverseClientsRetryPeriod", c.period);
        Config_setString("ReverseClients", c.listed ? machine.entry().c_str() : "");
        LogCapture log;
        double cpuBefore = cpuSeconds();
        ASSERT_TRUE(startServer());
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
        stop();
        double cpu = cpuSeconds() - cpuBefore;
        int connections = machine.drain();
        EXPECT_GE(connections, c.fewest);
        EXPECT_LE(connections, c.most);
        // A thread that loops without pause would use the whole window.
        EXPECT_LT(cpu, kWindowSeconds / 3) << connections << " connections";
        free(Server_getSettings()->sslCert);
        Server_getSettings()->sslCert = nullptr;
    }
}

// Every connect of this list hangs for its whole time limit (4 seconds each): the stop
// must not wait for the pass.
TEST_F(ReverseClientsTest, AStopEndsAPassOfHangingConnectsWithinAboutASecond)
{
    Machine machine(0);
    ASSERT_NE(machine.port, 0);
    ASSERT_TRUE(machine.fill()) << "the listener's queue never filled";
    std::string list;
    for (int i = 0; i < 12; i++)
        list += machine.entry() + ",";
    Config_setString("ReverseClients", list.c_str());
    ASSERT_TRUE(startServer());
    // Well into the first connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(stop(), 3.0);
}

} // namespace
