// Helpers shared by the connection server's tests: records on socket pairs and the
// thread count of the process.
#pragma once

#include "client/test_config.h"
#include "client/test_client.h"
#include "protocol/protocol.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "server/connection.h"
#include "server/fake_device_manager.h"
#include "server/tcp_server.h"

#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Appends a record for one end of a socket pair and returns its id; the other end goes
// to *peer. The record's threads are not started.
inline uint16_t addSocketPairConnection(int *peer, uint8_t addressByte = 0, int type = SOCK_STREAM)
{
    int fds[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    struct sockaddr_storage address = {};
    address.ss_family = AF_INET;
    reinterpret_cast<uint8_t *>(&address)[4] = addressByte;
    Connection *record = Connection_create(nullptr, fds[0], &address);
    if (!record)
        return 0;
    uint16_t id = record->id;
    ConnectionTable_append(record);
    *peer = fds[1];
    return id;
}

// Appends a record for the daemon's end of a loopback TCP connection and returns its id
// (0 when it could not be made); the client's end goes to *peer, the daemon's to
// *daemonEnd when asked. The record's threads are not started.
inline uint16_t addTcpConnection(int *peer, int *daemonEnd = nullptr)
{
    int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int client = -1, daemon = -1;
    if (listening >= 0 && bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        listen(listening, 1) == 0 && getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            daemon = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (listening >= 0)
        close(listening);
    struct sockaddr_storage peerAddress = {};
    peerAddress.ss_family = AF_INET;
    Connection *record = daemon >= 0 ? Connection_create(nullptr, daemon, &peerAddress) : nullptr;
    if (!record) {
        if (client >= 0)
            close(client);
        if (daemon >= 0)
            close(daemon);
        return 0;
    }
    ConnectionTable_append(record);
    *peer = client;
    if (daemonEnd)
        *daemonEnd = daemon;
    return record->id;
}

inline int threadCount(void)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count;
}

// The thread count once the threads just joined have left: a thread wakes its joiner as it
// exits, a moment before its task leaves /proc (longer on a loaded machine), so the count
// is read again for a while until it is expected. A thread that runs on stays counted.
inline int threadCountAfterJoins(int expected)
{
    int count = threadCount();
    for (int i = 0; i < 200 && count != expected; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = threadCount();
    }
    return count;
}

// The thread count to compare with later: read again until two reads 20 ms apart agree,
// so that threads joined just before (an earlier test's) are no longer counted.
inline int threadCountAtRest(void)
{
    int count = threadCount();
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int again = threadCount();
        if (again == count)
            break;
        count = again;
    }
    return count;
}

// The connection server's state between tests: table and protocol up, no listener.
class ServerTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log_init();
        TestConfig_useTemporaryStore();
        // No pings and no timeouts unless a test asks for them: a slow machine must not
        // put a ping between a request and its reply, nor time a connection out.
        Config_setString("PingInterval", "3600");
        Config_setString("PingTimeout", "3600");
        FakeDeviceManager_reset();
        ASSERT_EQ(TCPServer_init(), 1);
    }
    // A connection with running threads; the test holds the other end in client.
    // tcp: a loopback TCP connection (its daemon end to *daemonEnd when asked) in place of
    // a socket pair.
    uint16_t start(testclient::Client &client, bool tcp = false, int *daemonEnd = nullptr)
    {
        int peer = -1;
        uint16_t id = tcp ? addTcpConnection(&peer, daemonEnd) : addSocketPairConnection(&peer);
        EXPECT_NE(id, 0);
        client.adopt(peer);
        EXPECT_EQ(Connection_startThreads(id), 1);
        return id;
    }
    void TearDown() override
    {
        while (uint16_t id = ConnectionTable_firstUnclaimed())
            TCPServer_removeConnection(id, "server shutdown");
        // Removals started elsewhere (a full send queue) finish on their own thread.
        for (int i = 0; i < 500 && ConnectionTable_count() != 0; i++)
            usleep(10000);
        EXPECT_EQ(ConnectionTable_count(), 0u);
        TCPServer_cleanup();
    }
};
