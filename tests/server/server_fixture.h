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

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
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
    uint16_t start(testclient::Client &client)
    {
        int peer = -1;
        uint16_t id = addSocketPairConnection(&peer);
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
