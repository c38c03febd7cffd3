// The send path of a connection: a sender's own write of its frames, the send queue
// behind it, the sends a thread holds back to release together, and the send thread's
// bookkeeping of a frame begun by a sender.
#include "server/connection.h"
#include "server/tcp_server.h"

#include "runtime/log.h"
#include "server/message.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <vector>


namespace {

// The rest of a frame its sender began (all of it when the socket took nothing, written
// bytes of frame header and message are out) is the send thread's, queued whatever the
// limit. A failed write is left to it too: it meets the error again and ends the
// connection's sending as it does for its own writes. raw: message holds the rest of a
// compressed frame (see resumeRaw), and written is 0.
void queueFrameRest(Connection &c, Message *message, uint64_t written, bool raw)
{
    c.resumeMessage = message;
    c.resumeOffset = written;
    c.resumeRaw = raw;
    c.queuedBytes += Message_totalSize(message);
    c.unsent++;
    SyncList_append(c.sendQueue, message);
}

// Whether a sender may write on the connection itself now: nothing queued, no one
// writing, a plain socket.
bool writesDirectly(const Connection &c)
{
    return c.unsent == 0 && !c.writing && !c.tls && c.socket >= 0;
}

// Whether a message of size bytes may go to the socket as it is: one the limit leaves
// plain, or a large one the connection sends plain for now (which uses up a skip: call
// once per message).
bool writableAsItIs(uint64_t size, Connection &c)
{
    if (size > FRAME_LIMIT)
        return false;
    return !Frame_isCompressed(size, c.compressionLimit) || CompressionProbe_skips(&c.compressionProbe, size);
}

// The bytes of a compressed frame (header, then body) from `written` on, kept for the send
// thread as the payload of a block that has head's header otherwise; NULL when memory
// runs out.
Message *newFrameRest(const Message *head, const uint8_t *frameHeader, const uint8_t *body, uint32_t bodySize,
                      uint64_t written)
{
    uint64_t restLength = FRAME_HEADER_SIZE + static_cast<uint64_t>(bodySize) - written;
    auto *rest = static_cast<Message *>(malloc(static_cast<size_t>(MESSAGE_HEADER_SIZE + restLength)));
    if (!rest)
        return nullptr;
    memcpy(rest, head, MESSAGE_HEADER_SIZE);
    Message_putU32(rest, MESSAGE_LENGTH_OFFSET, static_cast<uint32_t>(restLength));
    uint8_t *out = Message_bytes(rest) + MESSAGE_HEADER_SIZE;
    if (written < FRAME_HEADER_SIZE) {
        memcpy(out, frameHeader + written, FRAME_HEADER_SIZE - written);
        memcpy(out + FRAME_HEADER_SIZE - written, body, bodySize);
    } else {
        memcpy(out, body + (written - FRAME_HEADER_SIZE), static_cast<size_t>(restLength));
    }
    return rest;
}

// How a sender's own write of one frame ended.
struct OwnWrite {
    enum { WRITTEN, IN_PART, LOST } end;
    bool headKept;      // IN_PART: the head itself went to the send thread
    bool removeClaimed; // LOST: the caller removes the connection
};

// A sender's write of the frame of the message made of head and tailLength bytes of tail
// behind it (its payload length counts the tail; no tail: head is the message), at most
// FRAME_LIMIT bytes. Called with the record's lock held while the connection lets the
// sender write (writesDirectly); returns with it held. The write never blocks and runs
// outside the lock, with `writing` set, so a receive on the same connection does not wait
// for it and other senders queue behind it.
//
// A message the limit offers to LZ4 (offered) is compressed here, in the connection's
// compress buffer, which the send thread does not use while nothing is queued, and leaves
// plain when that does not pay: the reply then leaves on the thread that completed it
// without waking the send thread, and a tail is compressed where it lies. What the socket
// does not take goes to the send thread, which writes it before anything queued: the
// rest of a compressed frame as its bytes, a plain frame as its whole message (a copy
// when there is a tail, else the head itself). LOST: that rest could not be kept.
OwnWrite writeOwnFrame(Connection &c, std::unique_lock<std::mutex> &held, Message *head, const uint8_t *tail,
                       uint32_t tailLength, bool offered)
{
    uint64_t headSize = Message_totalSize(head);
    uint64_t total = headSize + tailLength;
    // The head's own header says what the head holds; the one sent counts the tail too.
    uint8_t messageHeader[MESSAGE_HEADER_SIZE];
    memcpy(messageHeader, head, MESSAGE_HEADER_SIZE);
    Message_putU32(messageHeader, MESSAGE_LENGTH_OFFSET, static_cast<uint32_t>(total - MESSAGE_HEADER_SIZE));
    struct iovec front[2] = {{messageHeader, MESSAGE_HEADER_SIZE},
                             {Message_bytes(head) + MESSAGE_HEADER_SIZE, static_cast<size_t>(headSize - MESSAGE_HEADER_SIZE)}};
    uint64_t capacity = Frame_partsCapacity(headSize, tailLength);
    uint8_t *packed = offered && capacity <= UINT32_MAX
                          ? ConnectionRecord_growBuffer(c, BUFFER_COMPRESS, static_cast<uint32_t>(capacity))
                          : nullptr;
    c.writing = 1;
    int socket = c.socket;
    held.unlock();
    uint32_t packedSize = 0;
    uint64_t start = 0;
    struct iovec whole = {Message_bytes(head), static_cast<size_t>(headSize)};
    if (packed)
        packedSize = tailLength > 0 ? Frame_compressParts(front, 2, tail, tailLength, packed, capacity, &start)
                                    : Frame_compressParts(&whole, 1, nullptr, 0, packed, capacity, &start);
    bool pays = packed && Frame_compressionPays(total, static_cast<int>(packedSize));
    uint8_t frameHeader[FRAME_HEADER_SIZE];
    Message_putU32(frameHeader, 0, pays ? packedSize : 0);
    Message_putU32(frameHeader, 4, static_cast<uint32_t>(total));
    struct iovec parts[4] = {{frameHeader, FRAME_HEADER_SIZE}, front[0], front[1],
                             {const_cast<uint8_t *>(tail), tailLength}};
    int count = tailLength > 0 ? 4 : 3;
    uint64_t frame = FRAME_HEADER_SIZE + total;
    if (pays) {
        parts[1] = {packed + start, packedSize};
        count = 2;
        frame = FRAME_HEADER_SIZE + packedSize;
    }
    int64_t bytes = Frame_sendPartsNow(socket, parts, count);
    uint64_t written = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    OwnWrite result = {OwnWrite::WRITTEN, false, false};
    Message *rest = nullptr;
    if (written < frame) {
        // Still writing while the rest is kept: whoever sends meanwhile queues behind it,
        // and the send thread waits for it before it writes.
        if (pays)
            rest = newFrameRest(head, frameHeader, packed + start, packedSize, written);
        else if (tailLength > 0)
            rest = Message_withTail(head, tail, tailLength);
        else
            rest = head;
        result.end = rest ? OwnWrite::IN_PART : OwnWrite::LOST;
        result.headKept = rest == head;
    }
    held.lock();
    c.writing = 0;
    c.writeDone.notify_all();
    if (packed) {
        CompressionProbe_record(&c.compressionProbe, total, pays);
        ConnectionRecord_releaseLargeBuffer(c, BUFFER_COMPRESS);
    }
    if (rest) {
        queueFrameRest(c, rest, pays ? 0 : written, pays);
    } else if (result.end == OwnWrite::LOST) {
        // Part of the frame is out and the rest cannot be kept: the stream cannot go on.
        result.removeClaimed = !c.removing;
        c.removing = 1;
    }
    return result;
}

void logRestLost(uint16_t connId, bool removeClaimed)
{
    if (!removeClaimed)
        return;
    Log_print(LOG_ERR, "Error, no memory for the rest of a reply to connection %u", connId);
    Connection_removeForFullQueue(connId);
}

// Hands count messages (at most FRAME_RUN_LIMIT) for one connection, in order, to its
// socket or its send queue, and frees those written or refused.
//
// With nothing queued and no one writing on a plain socket, the sender writes the frames
// itself (writeOwnFrame): replies then leave on the thread that completed them instead of
// waking the send thread, and replies that completed together and stay plain leave in
// one call. A frame the socket did not take whole goes to the send thread, which
// finishes it before anything queued; the messages behind it are queued after it, and
// so is every message on a TLS connection, and any that would overtake a queued one.
void sendRun(uint16_t connId, Message *const *messages, uint32_t count)
{
    uint32_t written = 0;     // messages [0, written) are on the wire, whole or begun
    int64_t kept = -1;        // one of them that went to the send thread itself
    uint32_t queuedUntil = 0; // messages [written, queuedUntil) are the connection's now
    bool overflow = false, removeClaimed = false;
    withConnectionHeld(connId, [&](Connection &c, std::unique_lock<std::mutex> &held) {
        // Once the send thread has ended nothing would ever write the messages.
        if (!c.sendQueue || c.sendEnded || c.closing)
            return;
        while (written < count && writesDirectly(c) && Message_totalSize(messages[written]) <= FRAME_LIMIT) {
            uint32_t plain = written;
            while (plain < count && writableAsItIs(Message_totalSize(messages[plain]), c))
                plain++;
            if (plain == written) {
                OwnWrite own = writeOwnFrame(c, held, messages[written], nullptr, 0, true);
                if (own.headKept)
                    kept = written;
                removeClaimed = own.removeClaimed;
                written++;
                if (own.end != OwnWrite::WRITTEN)
                    break;
                continue;
            }
            c.writing = 1;
            int socket = c.socket;
            held.unlock();
            int64_t bytes = Frame_sendNow(socket, messages + written, plain - written);
            held.lock();
            c.writing = 0;
            c.writeDone.notify_all();
            uint64_t left = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
            while (written < plain && left >= FRAME_HEADER_SIZE + Message_totalSize(messages[written])) {
                left -= FRAME_HEADER_SIZE + Message_totalSize(messages[written]);
                written++;
            }
            if (written < plain) {
                queueFrameRest(c, messages[written], left, false);
                kept = written++;
                break;
            }
        }
        uint32_t next = written;
        for (; next < count && !removeClaimed; next++) {
            uint64_t size = Message_totalSize(messages[next]);
            if (c.queuedBytes + size > SEND_QUEUE_LIMIT) {
                if (!c.removing) {
                    c.removing = 1;
                    overflow = true;
                }
                break;
            }
            c.queuedBytes += size;
            c.unsent++;
            SyncList_append(c.sendQueue, messages[next]);
        }
        queuedUntil = next;
    });
    if (written > 0 && TCPServer_traceMessages())
        for (uint32_t i = 0; i < written; i++)
            Log_print(LOG_DEBUG, "tx:t=%d,a=%u,s=%u", Message_type(messages[i]), Message_address(messages[i]),
                      Message_payloadLength(messages[i]));
    for (uint32_t i = 0; i < count; i++)
        if ((i < written && i != kept) || i >= queuedUntil)
            free(messages[i]);
    logRestLost(connId, removeClaimed);
    if (overflow)
        Connection_removeForFullQueue(connId);
}

// What a thread sends while it holds its sends.
struct HeldSend {
    uint16_t connId;
    Message *message;
};
struct HeldSends {
    uint32_t depth = 0;
    std::vector<HeldSend> sends;
    uint64_t bytes = 0;         // of the messages in sends
    std::vector<Message *> run; // one connection's share while releasing
};
thread_local HeldSends heldSends;

// Holding replies saves a write per reply while they are small. Once this many bytes are
// held they leave at once: a large reply fills the socket's buffer on its own, and holding
// it only makes its client wait for the ones completed after it (with four 1 MiB transfers
// in flight that cost more in throughput than the writes it saved).
constexpr uint64_t kHeldBytesLimit = 64 * 1024;

void sendHeld(void);

}

void TCPServer_send(uint16_t connId, Message *message)
{
    if (!message)
        return;
    if (heldSends.depth > 0) {
        heldSends.sends.push_back({connId, message});
        heldSends.bytes += Message_totalSize(message);
        if (heldSends.bytes >= kHeldBytesLimit)
            sendHeld();
        return;
    }
    sendRun(connId, &message, 1);
}

// The message is written by this thread (writeOwnFrame: plain from where its parts lie,
// or compressed from there) when the connection lets it write; otherwise it gets a whole
// copy, which goes the usual way. Replies this thread holds go first: they were completed
// before this one.
void TCPServer_sendWithTail(uint16_t connId, Message *head, const uint8_t *tail, uint32_t tailLength)
{
    if (!head)
        return;
    if (heldSends.depth > 0 && !heldSends.sends.empty())
        sendHeld();
    uint64_t total = Message_totalSize(head) + tailLength;
    enum { NOT_WRITTEN, WRITTEN, DROPPED } outcome = NOT_WRITTEN;
    bool removeClaimed = false;
    bool found = withConnectionHeld(connId, [&](Connection &c, std::unique_lock<std::mutex> &held) {
        if (!c.sendQueue || c.sendEnded || c.closing) {
            outcome = DROPPED;
            return;
        }
        if (!writesDirectly(c) || total > FRAME_LIMIT)
            return;
        bool offered = !writableAsItIs(total, c);
        OwnWrite own = writeOwnFrame(c, held, head, tail, tailLength, offered);
        removeClaimed = own.removeClaimed;
        outcome = own.end == OwnWrite::LOST ? DROPPED : WRITTEN;
    });
    if (!found)
        outcome = DROPPED;
    logRestLost(connId, removeClaimed);
    if (outcome == WRITTEN && TCPServer_traceMessages())
        Log_print(LOG_DEBUG, "tx:t=%d,a=%u,s=%u", Message_type(head), Message_address(head),
                  static_cast<uint32_t>(total - MESSAGE_HEADER_SIZE));
    if (outcome == NOT_WRITTEN) {
        Message *whole = Message_withTail(head, tail, tailLength);
        if (whole)
            sendRun(connId, &whole, 1);
        else
            Log_print(LOG_ERR, "Error, no memory for a reply of %llu bytes to connection %u",
                      static_cast<unsigned long long>(total), connId);
    }
    free(head);
}

void TCPServer_holdSends(void)
{
    heldSends.depth++;
}

void TCPServer_releaseSends(void)
{
    if (heldSends.depth == 0 || --heldSends.depth > 0)
        return;
    sendHeld();
}

namespace {

// Sends what this thread holds, each connection's share as one run.
void sendHeld(void)
{
    std::vector<HeldSend> &sends = heldSends.sends;
    std::vector<Message *> &run = heldSends.run;
    // Each connection's messages in the order sent; connections in order of their first.
    for (size_t first = 0; first < sends.size(); first++) {
        if (!sends[first].message)
            continue;
        uint16_t connId = sends[first].connId;
        run.clear();
        for (size_t i = first; i < sends.size(); i++) {
            if (sends[i].message && sends[i].connId == connId) {
                run.push_back(sends[i].message);
                sends[i].message = nullptr;
            }
        }
        for (size_t done = 0; done < run.size(); done += FRAME_RUN_LIMIT)
            sendRun(connId, run.data() + done,
                    static_cast<uint32_t>(std::min<size_t>(FRAME_RUN_LIMIT, run.size() - done)));
    }
    sends.clear();
    run.clear();
    heldSends.bytes = 0;
}

}

void Connection_dequeued(uint16_t connId, uint64_t bytes)
{
    withConnection(connId, [&](Connection &c) {
        c.queuedBytes = c.queuedBytes > bytes ? c.queuedBytes - bytes : 0;
        if (c.unsent > 0)
            c.unsent--;
    });
}

bool Connection_claimQueuedWrite(uint16_t connId, const Message *message, uint64_t *offset, Message **ahead,
                                 uint64_t *aheadOffset, bool *raw)
{
    bool write = true;
    *offset = 0;
    *ahead = nullptr;
    *aheadOffset = 0;
    *raw = false;
    withConnectionHeld(connId, [&](Connection &c, std::unique_lock<std::mutex> &held) {
        c.writeDone.wait(held, [&c] { return !c.writing; });
        if (c.sentAhead == message) {
            c.sentAhead = nullptr;
            write = false;
            return;
        }
        if (!c.resumeMessage)
            return;
        if (c.resumeMessage == message) {
            *offset = c.resumeOffset;
        } else {
            *ahead = c.resumeMessage;
            *aheadOffset = c.resumeOffset;
            c.sentAhead = c.resumeMessage;
        }
        *raw = c.resumeRaw != 0;
        c.resumeMessage = nullptr;
        c.resumeOffset = 0;
        c.resumeRaw = 0;
    });
    return write;
}

int32_t Connection_getCompressionLimit(uint16_t connId)
{
    int32_t limit = -1;
    withConnection(connId, [&](Connection &c) { limit = c.compressionLimit; });
    return limit;
}

bool Connection_skipsCompression(uint16_t connId, uint64_t total)
{
    bool skips = false;
    withConnection(connId, [&](Connection &c) { skips = CompressionProbe_skips(&c.compressionProbe, total); });
    return skips;
}

void Connection_recordCompression(uint16_t connId, uint64_t total, bool compressed)
{
    withConnection(connId, [&](Connection &c) { CompressionProbe_record(&c.compressionProbe, total, compressed); });
}
