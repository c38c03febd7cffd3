// Frames sent: compression and its pauses, senders that write their own frames, held
// replies, and frames the socket takes only in part.
#include "server/framing_fixture.h"

#include <algorithm>
#include <cstring>
#include <lz4.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <random>
#include <string>
#include <thread>

namespace {

using testclient::Client;
using testclient::Frame;
using testclient::RecvResult;


struct CompressionCase {
    const char *limit;
    uint32_t payload;
    uint32_t repeated; // leading payload bytes that repeat; the rest, and the header words, are random
    bool compressed;
};

TEST_F(FramingTest, MessagesAboveTheLimitLeaveCompressedWhenThatPays)
{
    const CompressionCase cases[] = {
        {nullptr, 400, 400, true},     // default 384: 433 bytes compress
        {nullptr, 351, 351, false},    // exactly 384 bytes stay plain
        {nullptr, 1000, 0, false},     // incompressible: sent plain
        {nullptr, 20000, 200, false},  // LZ4 saves about 1 %: not worth it, sent plain
        {nullptr, 20000, 2000, true},  // saves about 10 %
        {"-1", 5000, 5000, false},     // compression off
        {"0", 0, 0, true},             // every message is offered: a bare header shrinks too
        {"-1", 0, 0, false},
    };
    std::mt19937 random(7);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.limit ? c.limit : "default") + " " + std::to_string(c.payload) + " " +
                     std::to_string(c.repeated));
        useCompressionLimit(c.limit);
        Client client;
        uint16_t id = start(client);
        Message *m = Message_alloc(MSG_TEXT, c.payload);
        for (uint32_t i = 0; i < c.payload; i++)
            Message_bytes(m)[33 + i] = i < c.repeated ? 'z' : static_cast<uint8_t>(random());
        if (c.repeated < c.payload)
            for (size_t i = 1; i < 29; i++)
                Message_bytes(m)[i] = static_cast<uint8_t>(random());
        std::vector<uint8_t> expected(Message_bytes(m), Message_bytes(m) + 33 + c.payload);
        TCPServer_send(id, m);
        Frame frame;
        ASSERT_EQ(client.recvFrame(frame, 5000), RecvResult::Ok);
        EXPECT_EQ(frame.compressedSize != 0, c.compressed) << frame.compressedSize;
        EXPECT_EQ(frame.uncompressedSize, 33 + c.payload);
        EXPECT_EQ(frame.message.bytes, expected);
        TCPServer_removeConnection(id, "server shutdown");
    }
}

// A message made of pieces compressed as one LZ4 block without joining them: the block
// decompresses to the pieces in order, whatever the length of the block's first literal
// run (below 15, at 15, past one and two extra length bytes), and is never larger than the
// message (0 then).
TEST(CompressPartsTest, TheBlockIsTheWholeMessageWhereverThePiecesLie)
{
    std::mt19937 random(5);
    auto bytes = [&random](uint32_t randomLead, uint32_t zeros) {
        std::vector<uint8_t> v(randomLead + zeros, 0);
        for (uint32_t i = 0; i < randomLead; i++)
            v[i] = static_cast<uint8_t>(random());
        return v;
    };
    const std::vector<uint8_t> tails[] = {bytes(1, 0),   bytes(12, 0),   bytes(0, 13),  bytes(0, 4096),
                                          bytes(5, 200), bytes(20, 500), bytes(285, 5000), bytes(700, 70000),
                                          bytes(70000, 0)};
    const uint32_t fronts[][2] = {{33, 0}, {33, 1}, {33, 14}, {33, 300}, {33, 600}};
    for (const auto &front : fronts) {
        std::vector<uint8_t> header = bytes(front[0], 0), fixed = bytes(front[1], 0);
        struct iovec pieces[2] = {{header.data(), header.size()}, {fixed.data(), fixed.size()}};
        for (const auto &tail : tails) {
            SCOPED_TRACE(std::to_string(front[1]) + " " + std::to_string(tail.size()));
            std::vector<uint8_t> whole = header;
            whole.insert(whole.end(), fixed.begin(), fixed.end());
            whole.insert(whole.end(), tail.begin(), tail.end());
            std::vector<uint8_t> out(Frame_partsCapacity(whole.size() - tail.size(), tail.size()));
            uint64_t start = 0;
            uint32_t size = Frame_compressParts(pieces, 2, tail.data(), static_cast<uint32_t>(tail.size()), out.data(),
                                                out.size(), &start);
            if (tail.size() > 100 && tail[tail.size() - 1] == 0) {
                EXPECT_GT(size, 0u) << "a tail of zeros compresses";
            }
            if (size == 0)
                continue;
            EXPECT_LE(size, whole.size());
            ASSERT_LE(start + size, out.size());
            std::vector<uint8_t> back(whole.size());
            int got = LZ4_decompress_safe(reinterpret_cast<const char *>(out.data() + start),
                                          reinterpret_cast<char *>(back.data()), static_cast<int>(size),
                                          static_cast<int>(back.size()));
            ASSERT_EQ(got, static_cast<int>(whole.size()));
            EXPECT_TRUE(back == whole);
        }
    }
    // Too little room: nothing. Without a tail, one piece is the whole message.
    uint8_t small[64], zeros[100] = {}, head[33] = {};
    struct iovec piece = {head, sizeof head};
    uint64_t start = 0;
    EXPECT_EQ(Frame_compressParts(&piece, 1, zeros, sizeof zeros, small, sizeof small, &start), 0u);
    struct iovec message = {zeros, sizeof zeros};
    uint8_t packed[sizeof zeros], back[sizeof zeros];
    uint32_t size = Frame_compressParts(&message, 1, nullptr, 0, packed, sizeof packed, &start);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char *>(packed), reinterpret_cast<char *>(back),
                                  static_cast<int>(size), sizeof back),
              static_cast<int>(sizeof zeros));
    EXPECT_EQ(memcmp(back, zeros, sizeof back), 0);
}

TEST(CompressionProbeTest, FailedAttemptsPauseTheNextLargeMessagesLongerEachTimeUntilOneCompresses)
{
    // Outcomes of the attempts in order; after each, how many large messages go plain.
    struct Step {
        bool compressed;
        uint32_t skipsAfter;
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"compressing data never pauses", {{true, 0}, {true, 0}}},
        {"failures in a row double the pause", {{false, 2}, {false, 4}, {false, 8}, {false, 16}, {false, 32}}},
        {"the pause stops growing", {{false, 2}, {false, 4}, {false, 8}, {false, 16}, {false, 32}, {false, 64},
                                     {false, 64}, {false, 64}}},
        {"one that compresses starts over", {{false, 2}, {false, 4}, {true, 0}, {false, 2}}},
    };
    const uint64_t large = 64 * 1024;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CompressionProbe probe = {};
        for (size_t i = 0; i < c.steps.size(); i++) {
            ASSERT_FALSE(CompressionProbe_skips(&probe, large)) << "attempt " << i;
            CompressionProbe_record(&probe, large, c.steps[i].compressed);
            // Small messages are always offered and leave the pause as it is.
            EXPECT_FALSE(CompressionProbe_skips(&probe, COMPRESSION_PROBE_MINIMUM));
            CompressionProbe_record(&probe, COMPRESSION_PROBE_MINIMUM, true);
            uint32_t skipped = 0;
            while (skipped <= COMPRESSION_SKIP_MAX && CompressionProbe_skips(&probe, large))
                skipped++;
            EXPECT_EQ(skipped, c.steps[i].skipsAfter) << "attempt " << i;
        }
    }
}

TEST_F(FramingTest, AfterALargeMessageThatDidNotCompressTheNextTwoLeavePlainWithoutAnAttempt)
{
    // Each message is waited for before the next is sent, so that it is sent alike by the
    // send thread or by the sender itself. Every frame, plain or compressed, must carry the
    // message exactly.
    constexpr uint32_t kPayload = 64 * 1024;
    std::mt19937 random(11);
    struct Case {
        bool random;
        bool compressed;
    } cases[] = {
        {true, false},  // LZ4 tried and failed: two large messages skip it
        {false, false}, // skipped though it would compress
        {false, false}, // skipped
        {false, true},  // tried again, compresses
        {false, true},  // the pause has ended
        {true, false},  // fails again
        {false, false}, // skipped again: two, not four, as the last attempt compressed
        {false, false},
        {false, true},
    };
    Client client;
    uint16_t id = start(client);
    uint32_t index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(index++);
        Message *m = Message_alloc(MSG_TEXT, kPayload);
        for (uint32_t i = 0; i < kPayload; i++)
            Message_bytes(m)[33 + i] = c.random ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i / 64);
        std::vector<uint8_t> expected(Message_bytes(m), Message_bytes(m) + 33 + kPayload);
        TCPServer_send(id, m);
        Frame frame;
        ASSERT_EQ(client.recvFrame(frame, 20000), RecvResult::Ok);
        EXPECT_EQ(frame.compressedSize != 0, c.compressed) << frame.compressedSize;
        EXPECT_EQ(frame.uncompressedSize, 33 + kPayload);
        EXPECT_EQ(frame.message.bytes, expected);
    }
    TCPServer_removeConnection(id, "server shutdown");
}

// A message numbered by its sender: who sent it and its place in that sender's order.
Message *numberedMessage(uint32_t sender, uint32_t sequence, uint32_t payload)
{
    Message *m = Message_alloc(MSG_TEXT, payload);
    uint8_t *bytes = Message_bytes(m);
    testclient::putU32(bytes + 33, sender);
    testclient::putU32(bytes + 37, sequence);
    for (uint32_t i = 8; i < payload; i++)
        bytes[33 + i] = static_cast<uint8_t>(sequence + i);
    return m;
}

TEST_F(FramingTest, SendersWritingThemselvesNeverOvertakeQueuedFrames)
{
    // Small messages go straight onto the socket. Those above the compression limit are
    // compressed by their sender when nothing is queued, else by the send thread; with
    // compression off, large ones fill the socket, so their senders leave the rest to the
    // send thread while others queue behind them. From each sender every message must still
    // arrive whole and in order.
    struct Case {
        const char *limit;
        uint32_t large;
        bool compressed;
    } cases[] = {{nullptr, 4000, true}, {"-1", 300000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.large);
        useCompressionLimit(c.limit);
        Client client;
        uint16_t id = start(client);
        constexpr uint32_t kSenders = 3, kEach = 150;
        auto length = [&c](uint32_t sequence) { return sequence % 3 == 0 ? c.large : 8 + sequence % 50; };
        uint32_t next[kSenders] = {};
        uint32_t compressed = 0;
        {
            std::vector<std::jthread> senders; // joined even when an assertion ends the block
            for (uint32_t sender = 0; sender < kSenders; sender++)
                senders.emplace_back([id, sender, &length] {
                    for (uint32_t sequence = 0; sequence < kEach; sequence++)
                        TCPServer_send(id, numberedMessage(sender, sequence, length(sequence)));
                });
            for (uint32_t received = 0; received < kSenders * kEach; received++) {
                Frame frame;
                ASSERT_EQ(client.recvFrame(frame, 20000), RecvResult::Ok) << received;
                const uint8_t *payload = frame.message.payload();
                uint32_t sender = testclient::getU32(payload), sequence = testclient::getU32(payload + 4);
                ASSERT_LT(sender, kSenders);
                ASSERT_EQ(sequence, next[sender]) << "sender " << sender;
                ASSERT_EQ(frame.message.payloadLength(), length(sequence));
                bool intact = true;
                for (uint32_t i = 8; i < length(sequence) && intact; i++)
                    intact = payload[i] == static_cast<uint8_t>(sequence + i);
                ASSERT_TRUE(intact) << "sender " << sender << " message " << sequence;
                compressed += frame.compressedSize != 0;
                next[sender]++;
            }
        }
        EXPECT_EQ(compressed, c.compressed ? kSenders * kEach / 3 : 0u);
        TCPServer_removeConnection(id, "server shutdown");
    }
}

// The peer receives uncompressed numbered messages of these payload lengths, sequence
// numbers 0, 1, ... in order, each intact, and nothing after them.
void expectNumberedFrames(Client &client, const std::vector<uint32_t> &lengths)
{
    for (uint32_t sequence = 0; sequence < lengths.size(); sequence++) {
        Frame frame;
        ASSERT_EQ(client.recvFrame(frame, 20000), RecvResult::Ok);
        const uint8_t *payload = frame.message.payload();
        EXPECT_EQ(frame.compressedSize, 0u);
        ASSERT_EQ(frame.message.payloadLength(), lengths[sequence]);
        EXPECT_EQ(testclient::getU32(payload + 4), sequence);
        bool intact = true;
        for (uint32_t i = 8; i < lengths[sequence] && intact; i++)
            intact = payload[i] == static_cast<uint8_t>(sequence + i);
        EXPECT_TRUE(intact) << "frame " << sequence;
    }
    Frame none;
    EXPECT_EQ(client.recvFrame(none, 100), RecvResult::Timeout);
}

TEST_F(FramingTest, AFrameTheSocketTakesOnlyInPartIsFinishedBeforeTheNext)
{
    // Compression off, so the large message is written by its sender until the socket is
    // full; the send thread writes the rest, then the small one queued behind it. The
    // sender is never blocked by a peer that does not read.
    useCompressionLimit("-1");
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    ASSERT_NE(id, 0);
    Client client;
    client.adopt(peer);
    // No send thread yet: what the socket did not take waits in the queue.
    TCPServer_send(id, numberedMessage(0, 0, 3 * 1024 * 1024));
    TCPServer_send(id, numberedMessage(0, 1, 20));
    int written = 0;
    ASSERT_EQ(ioctl(peer, FIONREAD, &written), 0);
    EXPECT_GT(written, 0) << "the sender wrote the frame's beginning itself";
    EXPECT_LT(written, 3 * 1024 * 1024);
    EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), 2u);
    ASSERT_EQ(Connection_startThreads(id), 1);
    expectNumberedFrames(client, {3 * 1024 * 1024, 20});
}

// A reply whose data lies elsewhere (a device's mapped memory) leaves as one message,
// written by its sender from where its parts lie (plain, or compressed from there) when
// the connection lets it write; the rest of a frame the socket took in part, and a reply
// sent while others are queued, go the usual way. Replies the thread held go first.
TEST_F(FramingTest, AMessageSentWithATailArrivesWholeAndInOrderWhicheverWayItLeaves)
{
    constexpr uint32_t kHead = 12;
    struct Case {
        const char *name;
        const char *limit;
        uint32_t tail;
        bool held;           // a small reply held before it
        size_t queuedBefore; // frames the send thread has before it starts
        bool compressed;
    } cases[] = {
        {"written whole by the sender after the held reply", "-1", 20000, true, 0, false},
        {"the socket takes part: the rest and the next go to the send thread", "-1", 3 * 1024 * 1024, false, 2, false},
        {"offered to LZ4: compressed and written by the sender", nullptr, 64 * 1024, false, 0, true},
        {"offered to LZ4 after the held reply", nullptr, 64 * 1024, true, 0, true},
    };
    // To a connection that is gone: the head is freed (the sanitizer build sees a leak).
    const uint8_t nothing[16] = {};
    TCPServer_sendWithTail(999, numberedMessage(0, 0, kHead), nothing, sizeof nothing);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useCompressionLimit(c.limit);
        int peer = -1;
        uint16_t id = addSocketPairConnection(&peer);
        ASSERT_NE(id, 0);
        Client client;
        client.adopt(peer);
        uint32_t sequence = 0;
        std::vector<uint32_t> lengths;
        if (c.held) {
            TCPServer_holdSends();
            TCPServer_send(id, numberedMessage(0, sequence++, 20));
            lengths.push_back(20);
        }
        // The tail carries on the numbered pattern of its head's payload.
        uint32_t own = sequence++;
        std::vector<uint8_t> tail(c.tail);
        for (uint32_t j = 0; j < c.tail; j++)
            tail[j] = static_cast<uint8_t>(own + kHead + j);
        TCPServer_sendWithTail(id, numberedMessage(0, own, kHead), tail.data(), c.tail);
        std::fill(tail.begin(), tail.end(), 0); // read during the call only
        lengths.push_back(kHead + c.tail);
        TCPServer_send(id, numberedMessage(0, sequence++, 20));
        lengths.push_back(20);
        if (c.held)
            TCPServer_releaseSends();
        EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), c.queuedBefore);
        ASSERT_EQ(Connection_startThreads(id), 1);
        for (uint32_t n = 0; n < lengths.size(); n++) {
            Frame frame;
            ASSERT_EQ(client.recvFrame(frame, 20000), RecvResult::Ok);
            const uint8_t *payload = frame.message.payload();
            EXPECT_EQ(frame.compressedSize != 0, c.compressed && n == lengths.size() - 2) << n;
            EXPECT_EQ(frame.uncompressedSize, 33 + lengths[n]) << n;
            ASSERT_EQ(frame.message.payloadLength(), lengths[n]) << n;
            EXPECT_EQ(testclient::getU32(payload + 4), n);
            bool intact = true;
            for (uint32_t i = 8; i < lengths[n] && intact; i++)
                intact = payload[i] == static_cast<uint8_t>(n + i);
            EXPECT_TRUE(intact) << "frame " << n;
        }
        TCPServer_removeConnection(id, "server shutdown");
    }
}

// A message its sender compressed that the socket takes only in part: the send thread
// writes the rest of that compressed frame as it is, before the message queued behind it,
// whether the message had a tail or was whole.
TEST_F(FramingTest, ACompressedFrameTheSocketTakesOnlyInPartIsFinishedByTheSendThread)
{
    // Half random, half zeros: LZ4 halves it, more than the socket takes at once.
    constexpr uint32_t kData = 3 * 1024 * 1024, kHead = 12;
    std::vector<uint8_t> data(kData);
    std::mt19937 random(11);
    for (uint32_t i = 0; i < kData; i++)
        data[i] = (i / 64) % 2 ? 0 : static_cast<uint8_t>(random());
    for (bool withTail : {true, false}) {
        SCOPED_TRACE(withTail ? "tail" : "whole message");
        int peer = -1;
        uint16_t id = addSocketPairConnection(&peer);
        ASSERT_NE(id, 0);
        Client client;
        client.adopt(peer);
        Message *head = Message_alloc(MSG_TEXT, withTail ? kHead : kHead + kData);
        for (uint32_t i = 0; i < kHead; i++)
            Message_bytes(head)[33 + i] = static_cast<uint8_t>(i + 1);
        std::vector<uint8_t> expected(Message_bytes(head), Message_bytes(head) + 33 + kHead);
        expected.insert(expected.end(), data.begin(), data.end());
        testclient::putU32(expected.data() + 29, kHead + kData);
        if (withTail) {
            TCPServer_sendWithTail(id, head, data.data(), kData);
        } else {
            memcpy(Message_bytes(head) + 33 + kHead, data.data(), kData);
            TCPServer_send(id, head);
        }
        TCPServer_send(id, numberedMessage(0, 1, 20));
        int written = 0;
        ASSERT_EQ(ioctl(peer, FIONREAD, &written), 0);
        EXPECT_GT(written, 0) << "the sender wrote the frame's beginning itself";
        EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), 2u);
        ASSERT_EQ(Connection_startThreads(id), 1);
        Frame frame;
        ASSERT_EQ(client.recvFrame(frame, 20000), RecvResult::Ok);
        EXPECT_GT(frame.compressedSize, 0u);
        EXPECT_LT(frame.compressedSize, kData * 3 / 4);
        EXPECT_TRUE(frame.message.bytes == expected) << "the compressed message arrives whole";
        ASSERT_EQ(client.recvFrame(frame, 20000), RecvResult::Ok);
        EXPECT_EQ(frame.message.payloadLength(), 20u);
        EXPECT_EQ(testclient::getU32(frame.message.payload() + 4), 1u);
        TCPServer_removeConnection(id, "server shutdown");
    }
}

// The frames of a stream of bytes read from the peer, each message's sequence number in order.
std::vector<uint32_t> sequencesIn(const uint8_t *bytes, size_t length, uint32_t payload)
{
    std::vector<uint32_t> sequences;
    for (size_t at = 0; at + 8 <= length;) {
        uint32_t compressed = testclient::getU32(bytes + at), total = testclient::getU32(bytes + at + 4);
        if (compressed != 0 || total != 33 + payload || at + 8 + total > length)
            break;
        sequences.push_back(testclient::getU32(bytes + at + 8 + 37));
        at += 8 + total;
    }
    return sequences;
}

TEST_F(FramingTest, RepliesSentWhileHeldLeaveTogetherInOneWriteInOrder)
{
    // A packet socket keeps each write one record, so one read shows what one write sent.
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer, 0, SOCK_SEQPACKET);
    ASSERT_NE(id, 0);
    constexpr uint32_t kHeld = 4, kPayload = 20;
    TCPServer_holdSends();
    for (uint32_t sequence = 0; sequence < kHeld; sequence++)
        TCPServer_send(id, numberedMessage(0, sequence, kPayload));
    struct pollfd waiting = {peer, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "nothing leaves while the sends are held";
    TCPServer_releaseSends();
    std::vector<uint8_t> record(64 * 1024);
    ssize_t got = recv(peer, record.data(), record.size(), MSG_DONTWAIT);
    ASSERT_EQ(got, static_cast<ssize_t>(kHeld * (8 + 33 + kPayload))) << "all four frames in one write";
    EXPECT_EQ(sequencesIn(record.data(), static_cast<size_t>(got), kPayload), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), 0u) << "the send thread is not needed";
    close(peer);
}

TEST_F(FramingTest, HeldRepliesLeaveAtOnceWhenTheyReach64KiB)
{
    // A large reply is not kept back for the ones completed after it: it leaves with
    // those held before it, in one write, and holding starts afresh behind it.
    // Compression off, so that the large frame may be written as it is.
    useCompressionLimit("-1");
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer, 0, SOCK_SEQPACKET);
    ASSERT_NE(id, 0);
    constexpr uint32_t kSmall = 20, kLarge = 64 * 1024;
    std::vector<uint8_t> record(256 * 1024);
    struct pollfd waiting = {peer, POLLIN, 0};
    TCPServer_holdSends();
    TCPServer_send(id, numberedMessage(0, 0, kSmall));
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a small reply is held";
    TCPServer_send(id, numberedMessage(0, 1, kLarge));
    ssize_t got = recv(peer, record.data(), record.size(), MSG_DONTWAIT);
    EXPECT_EQ(got, static_cast<ssize_t>((8 + 33 + kSmall) + (8 + 33 + kLarge))) << "both left in one write";
    TCPServer_send(id, numberedMessage(0, 2, kSmall));
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the next small reply is held again";
    TCPServer_releaseSends();
    got = recv(peer, record.data(), record.size(), MSG_DONTWAIT);
    ASSERT_EQ(got, static_cast<ssize_t>(8 + 33 + kSmall));
    EXPECT_EQ(sequencesIn(record.data(), static_cast<size_t>(got), kSmall), (std::vector<uint32_t>{2}));
    close(peer);
}

TEST_F(FramingTest, AHeldRunTheSocketTakesOnlyInPartIsFinishedInOrderByTheSendThread)
{
    // Compression off: the large frame fills the socket, so its rest and the small frame
    // behind it go to the send thread, which writes them after what the sender wrote.
    useCompressionLimit("-1");
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    ASSERT_NE(id, 0);
    Client client;
    client.adopt(peer);
    const uint32_t lengths[3] = {20, 3 * 1024 * 1024, 20};
    TCPServer_holdSends();
    for (uint32_t sequence = 0; sequence < 3; sequence++)
        TCPServer_send(id, numberedMessage(0, sequence, lengths[sequence]));
    TCPServer_releaseSends();
    int written = 0;
    ASSERT_EQ(ioctl(peer, FIONREAD, &written), 0);
    EXPECT_GT(written, static_cast<int>(8 + 33 + lengths[0])) << "the sender wrote into the large frame itself";
    EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), 2u);
    ASSERT_EQ(Connection_startThreads(id), 1);
    expectNumberedFrames(client, {lengths[0], lengths[1], lengths[2]});
}

TEST_F(FramingTest, AMessageTooBigToSendEndsTheSendThread)
{
    LogCapture log;
    Client client;
    uint16_t id = start(client);
    TCPServer_send(id, Message_alloc(MSG_TEXT, kLimit - 33 + 1));
    EXPECT_TRUE(log.waitFor("Error processing message (type 24). It is too big (9437185 bytes) to transmit"));
    EXPECT_TRUE(waitFlag(id, FLAG_SEND_ENDED));
    TCPServer_send(id, Message_alloc(MSG_TEXT, 0));
    EXPECT_EQ(SyncList_count(Connection_getSendQueue(id)), 0u);
    Frame frame;
    EXPECT_EQ(client.recvFrame(frame, 100), RecvResult::Timeout);
}

} // namespace
