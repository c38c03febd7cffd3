// One client's load must not reach the others: a client that never reads, connections
// that sent the largest frames, and work held under one connection's record.
#include "client/log_capture.h"
#include "client/test_client.h"
#include "devices/passwords.h"
#include "server/message.h"
#include "server/server_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using testclient::Client;
using testclient::Frame;
using testclient::RecvResult;
using Clock = std::chrono::steady_clock;

// Resident memory is what the bounds are about; a sanitizer's shadow memory and
// quarantine make it say nothing about the server's own use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t residentBytes(void)
{
    FILE *file = fopen("/proc/self/statm", "r");
    if (!file)
        return 0;
    unsigned long pages = 0, resident = 0;
    int fields = fscanf(file, "%lu %lu", &pages, &resident);
    fclose(file);
    return fields == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using HostileLoadTest = ServerTableTest;

TEST_F(HostileLoadTest, AClientThatNeverReadsIsRemovedForAFullQueueWhileOthersAreServed)
{
    LogCapture log;
    Client flooder, other;
    uint16_t flooding = start(flooder);
    start(other);
    const std::string removed =
        "Connection " + std::to_string(flooding) + " successfully removed (reason:send queue full)";

    // Hellos as fast as the stream takes them, their 477-byte answers never read.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        auto hello = testclient::encodeFrame(testclient::makeMessage(MSG_HELLO), false);
        std::vector<uint8_t> burst;
        for (int i = 0; i < 256; i++)
            burst.insert(burst.end(), hello.begin(), hello.end());
        while (!stop && flooder.sendRaw(burst.data(), burst.size())) {
        }
    });

    // Meanwhile an echo every 100 ms on the other connection, each answered or not before
    // the flooder's removal (the loop ends at the first reply after it).
    uint64_t peakResident = 0;
    int echoes = 0, unanswered = 0, answeredWhileFlooding = 0;
    auto began = Clock::now();
    bool gone = false;
    while (millisecondsSince(began) < 120000) {
        uint32_t words[5] = {static_cast<uint32_t>(echoes), 1, 2, 3, 4};
        ASSERT_TRUE(other.send(testclient::makeMessage(MSG_ECHO, words, 9)));
        Frame reply;
        bool answered = other.waitReply(words, reply, 30000);
        unanswered += answered ? 0 : 1;
        echoes++;
        peakResident = std::max(peakResident, residentBytes());
        if (log.contains(removed)) {
            gone = true;
            break;
        }
        answeredWhileFlooding += answered ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    sender.join();
    EXPECT_TRUE(gone) << "after " << millisecondsSince(began) << " ms\n" << log.text().substr(0, 2000);
    EXPECT_FALSE(log.contains("reason:timeout"));
    EXPECT_EQ(unanswered, 0) << echoes << " echoes";
    // An echo stuck behind the flood would be answered only once the flooder had gone. The
    // figure that counts, how long an echo waits, is measured by the load benchmark.
    EXPECT_GE(answeredWhileFlooding, 1) << echoes << " echoes";
    if (kMeasuresMemory) {
        EXPECT_LT(peakResident, 300 * kMiB);
    }
    EXPECT_TRUE(flooder.waitClosed(5000));
}

// An echo whose 9 MiB of zeros travel as a 37 KB LZ4 block.
std::vector<uint8_t> hugeCompressedEcho(uint32_t word)
{
    uint32_t words[5] = {word, word, word, word, word};
    auto message = testclient::makeMessage(MSG_ECHO, words, 0, std::vector<uint8_t>(FRAME_LIMIT - 33, 0));
    return testclient::encodeFrame(message, true);
}

TEST_F(HostileLoadTest, BuffersGrownForTheLargestFramesAreReleasedOnceTheMessageIsHandled)
{
    const int kConnections = 32;
    auto frame = hugeCompressedEcho(7);
    ASSERT_LT(frame.size(), 64 * 1024u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t before = residentBytes();
    std::vector<Client> clients(kConnections);
    std::vector<uint16_t> ids;
    for (auto &client : clients)
        ids.push_back(start(client));
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (auto &client : clients)
        senders.emplace_back([&] {
            Frame reply;
            uint32_t words[5] = {7, 7, 7, 7, 7};
            if (client.sendRaw(frame.data(), frame.size()) && client.waitReply(words, reply, 60000))
                answered++;
        });
    for (auto &sender : senders)
        sender.join();
    ASSERT_EQ(answered.load(), kConnections);
    // The reply goes out from inside the handler: the buffers go once it has returned.
    auto released = [&] {
        for (uint16_t id : ids)
            if (Connection_getBuffer(id, BUFFER_DECOMPRESS) || !Connection_getBuffer(id, BUFFER_RECEIVE))
                return false;
        return true;
    };
    for (int i = 0; i < 300 && !released(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(released());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    uint64_t after = residentBytes();
    // All of them still connected, holding together what one 9 MiB buffer each held.
    EXPECT_EQ(ConnectionTable_count(), static_cast<uint32_t>(kConnections));
    if (kMeasuresMemory) {
        EXPECT_LT(after, before + 200 * kMiB) << before / kMiB << " MiB before, " << after / kMiB << " MiB after";
    }
}

int anyPasswordCb(const void *, const void *)
{
    return 1;
}

// Holds the record of the connection whose password is looked at until released (a
// minute at most, so that a test that fails still ends).
void holdRecordCb(void *, void *arg)
{
    auto *release = static_cast<std::atomic<bool> *>(arg);
    for (int i = 0; i < 6000 && !*release; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(HostileLoadTest, WorkOnOneConnectionsRecordDoesNotHoldUpAnother)
{
    int peer = -1;
    uint16_t busy = addSocketPairConnection(&peer);
    auto *entry = static_cast<DevicePassword *>(calloc(1, sizeof(DevicePassword)));
    entry->address = 1;
    TCPServer_replacePassword(busy, anyPasswordCb, entry);
    Client client;
    start(client);

    std::atomic<bool> release{false};
    std::thread holder([&] { TCPServer_forEachPassword(busy, nullptr, anyPasswordCb, holdRecordCb, &release); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(client.send(testclient::makeMessage(MSG_ECHO, nullptr, 3)));
    Frame reply;
    // Answered while the other record is still held: the hold lasts until released.
    EXPECT_EQ(client.recvFrame(reply, 30000), RecvResult::Ok);
    release = true;
    holder.join();
    EXPECT_EQ(reply.message.type(), MSG_ECHO_REPLY);
    close(peer);
}

} // namespace
