// The send path of a connection: a sender's own write of its frames, the send queue
// behind it, the sends a thread holds back to release together, and the send thread's
// bookkeeping of a frame begun by a sender.
#include "server/connection.h"
#include "server/tcp_server.h"

#include "runtime/log.h"
#include "server/message.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <syslog.h>
#include <vector>


namespace {

// The rest of a frame its sender began (all of it when the socket took nothing, written
// bytes of frame header and message are out) is the send thread's, queued whatever the
// limit. A failed write is left to it too: it meets the error again and ends the
// connection's sending as it does for its own writes.
void queueFrameRest(Connection &c, Message *message, uint64_t written)
{
    c.resumeMessage = message;
    c.resumeOffset = written;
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

// Hands count messages (at most FRAME_RUN_LIMIT) for one connection, in order, to its
// socket or its send queue, and frees those written or refused.
//
// With nothing queued and no one writing on a plain socket, the sender writes the frames
// itself: replies then leave on the thread that completed them instead of waking the send
// thread, and replies that completed together leave in one call. The write never blocks
// and runs outside the record's lock (with `writing` set), so a receive on the same
// connection does not wait for it. Messages that arrive meanwhile are queued, and a frame
// the socket did not take whole goes to the send thread, which finishes it before anything
// queued; the messages behind it are queued after it. A message to be offered to LZ4, one on a
// TLS connection and any that would overtake a queued one are queued too, and so is every
// message after such a one.
void sendRun(uint16_t connId, Message *const *messages, uint32_t count)
{
    uint32_t written = 0;     // messages [0, written) are on the wire whole
    uint32_t queuedUntil = 0; // messages [written, queuedUntil) are the connection's now
    bool overflow = false;
    withConnectionHeld(connId, [&](Connection &c, std::unique_lock<std::mutex> &held) {
        // Once the send thread has ended nothing would ever write the messages.
        if (!c.sendQueue || c.sendEnded || c.closing)
            return;
        uint32_t next = 0;
        if (writesDirectly(c)) {
            uint32_t direct = 0;
            while (direct < count && writableAsItIs(Message_totalSize(messages[direct]), c))
                direct++;
            if (direct > 0) {
                c.writing = 1;
                int socket = c.socket;
                held.unlock();
                int64_t bytes = Frame_sendNow(socket, messages, direct);
                held.lock();
                c.writing = 0;
                c.writeDone.notify_all();
                uint64_t left = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
                while (written < direct && left >= FRAME_HEADER_SIZE + Message_totalSize(messages[written])) {
                    left -= FRAME_HEADER_SIZE + Message_totalSize(messages[written]);
                    written++;
                }
                next = written;
                if (written < direct) {
                    queueFrameRest(c, messages[written], left);
                    next++;
                }
            }
        }
        for (; next < count; next++) {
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
        if (i < written || i >= queuedUntil)
            free(messages[i]);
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

// The message is written from where its parts lie when the connection lets this thread
// write it plain at once and the socket takes it whole; anything else (the socket takes
// part of it, a queue, a message to be offered to LZ4, TLS) gets a whole copy, which goes
// the usual way. Replies this thread holds go first: they were completed before this one.
void TCPServer_sendWithTail(uint16_t connId, Message *head, const uint8_t *tail, uint32_t tailLength)
{
    if (!head)
        return;
    if (heldSends.depth > 0 && !heldSends.sends.empty())
        sendHeld();
    uint64_t frame = FRAME_HEADER_SIZE + Message_totalSize(head) + tailLength;
    enum { NOT_WRITTEN, WRITTEN, DROPPED, IN_PART } outcome = NOT_WRITTEN;
    uint64_t written = 0;
    bool remove = false;
    bool found = withConnectionHeld(connId, [&](Connection &c, std::unique_lock<std::mutex> &held) {
        if (!c.sendQueue || c.sendEnded || c.closing) {
            outcome = DROPPED;
            return;
        }
        if (!writesDirectly(c) || !writableAsItIs(frame - FRAME_HEADER_SIZE, c))
            return;
        c.writing = 1;
        int socket = c.socket;
        held.unlock();
        int64_t bytes = Frame_sendWithTailNow(socket, head, tail, tailLength);
        written = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
        if (written == frame) {
            held.lock();
            c.writing = 0;
            c.writeDone.notify_all();
            outcome = WRITTEN;
            return;
        }
        // Still writing while the copy is made: whoever sends meanwhile queues behind it,
        // and the send thread waits for it before it writes.
        Message *whole = Message_withTail(head, tail, tailLength);
        held.lock();
        c.writing = 0;
        c.writeDone.notify_all();
        if (!whole) {
            // Part of the frame is out and the rest cannot be kept: the stream cannot go on.
            remove = !c.removing;
            c.removing = 1;
            outcome = DROPPED;
            return;
        }
        queueFrameRest(c, whole, written);
        outcome = IN_PART;
    });
    if (!found)
        outcome = DROPPED;
    if (remove) {
        Log_print(LOG_ERR, "Error, no memory for the rest of a reply to connection %u", connId);
        Connection_removeForFullQueue(connId);
    }
    if (outcome == WRITTEN && TCPServer_traceMessages())
        Log_print(LOG_DEBUG, "tx:t=%d,a=%u,s=%u", Message_type(head), Message_address(head),
                  static_cast<uint32_t>(Message_payloadLength(head) + tailLength));
    if (outcome == NOT_WRITTEN) {
        Message *whole = Message_withTail(head, tail, tailLength);
        if (whole)
            sendRun(connId, &whole, 1);
        else
            Log_print(LOG_ERR, "Error, no memory for a reply of %llu bytes to connection %u",
                      static_cast<unsigned long long>(frame - FRAME_HEADER_SIZE), connId);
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
                                 uint64_t *aheadOffset)
{
    bool write = true;
    *offset = 0;
    *ahead = nullptr;
    *aheadOffset = 0;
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
        c.resumeMessage = nullptr;
        c.resumeOffset = 0;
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
