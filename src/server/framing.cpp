// The frames a connection sends: its send thread compresses and writes what is queued, and
// a sender writes, and compresses, its own frames when nothing is queued (Frame_sendNow,
// Frame_sendPartsNow, Frame_compressParts; connection_send.cpp). A frame is an
// 8-byte header (compressed size, uncompressed size; u32 little-endian) and a body that is
// the message itself (compressed size 0) or its LZ4 block. Frames are received by
// frame_receive.cpp.
#include "server/connection.h"
#include "server/tcp_server.h"
#include "server/tls.h"

#include "runtime/log.h"
#include "runtime/util.h"
#include "server/message.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lz4.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>

namespace {

constexpr uint32_t kFrameHeaderSize = FRAME_HEADER_SIZE;

// The one function through which a connection's bytes leave: through the TLS object when
// the connection has one, else on the socket directly (reads: Receive_readParts).
// more: another write of the same frame follows at once (the header), so the kernel may
// put both into one segment.
ssize_t transportWrite(int socket, struct ssl_st *tls, const uint8_t *buffer, size_t length, bool more)
{
    if (tls)
        return Tls_write(tls, buffer, length);
    return send(socket, buffer, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

// A connection's stream for the byte loop of a write; result is what the transport last
// answered, so a failure can be told from the stream's end.
struct StreamCursor {
    uint16_t connId;
    int socket;
    struct ssl_st *tls;
    bool more;
    ssize_t result;
};

ssize_t writeSome(void *stream, void *buffer, size_t length)
{
    auto *cursor = static_cast<StreamCursor *>(stream);
    return cursor->result =
               transportWrite(cursor->socket, cursor->tls, static_cast<const uint8_t *>(buffer), length, cursor->more);
}

// Positive when all bytes moved; otherwise the transport's last answer (0: the stream
// ended or the connection is closing).
int moveResult(size_t moved, uint32_t length, const StreamCursor &cursor)
{
    if (moved == length)
        return length == 0 || cursor.result > INT32_MAX ? 1 : static_cast<int>(cursor.result);
    return cursor.result > 0 ? -1 : static_cast<int>(cursor.result);
}

int sendAll(uint16_t connId, const uint8_t *buffer, uint32_t length, bool more)
{
    StreamCursor cursor{connId, -1, nullptr, more, 0};
    if (!Connection_getTransport(connId, &cursor.socket, &cursor.tls))
        return 0;
    // The loop only reads the buffer it is given for a write.
    size_t moved = Util_transferAll(writeSome, &cursor, const_cast<uint8_t *>(buffer), length);
    return moveResult(moved, length, cursor);
}

// Frames in one sendmsg (header and body of each), so they cost one system call and leave
// in as few segments as they fit. The bytes written, or -1 with errno.
ssize_t sendPartsOn(int socket, struct iovec *parts, size_t count, int flags)
{
    struct msghdr frames = {};
    frames.msg_iov = parts;
    frames.msg_iovlen = count;
    ssize_t written;
    do
        written = sendmsg(socket, &frames, MSG_NOSIGNAL | flags);
    while (written < 0 && errno == EINTR);
    return written;
}

ssize_t sendHeaderAndBodyOn(int socket, const uint8_t *header, const uint8_t *body, uint32_t bodySize, int flags)
{
    struct iovec parts[2] = {{const_cast<uint8_t *>(header), kFrameHeaderSize},
                             {const_cast<uint8_t *>(body), bodySize}};
    return sendPartsOn(socket, parts, 2, flags);
}

// The send thread's first write of a frame on a plain socket. Returns the bytes written
// (0 on a TLS connection or a failed call; the byte loops then carry on).
uint64_t sendHeaderAndBody(uint16_t connId, const uint8_t *header, const uint8_t *body, uint32_t bodySize)
{
    int socket = -1;
    struct ssl_st *tls = nullptr;
    if (!Connection_getTransport(connId, &socket, &tls) || tls)
        return 0;
    ssize_t written = sendHeaderAndBodyOn(socket, header, body, bodySize, 0);
    return written > 0 ? static_cast<uint64_t>(written) : 0;
}


void logSendFailure(uint16_t connId, bool header, int result, int error)
{
    if (Frame_endIsQuiet(connId, FLAG_RECEIVE_ENDED))
        return;
    if (result == 0)
        Log_print(LOG_INFO, "Connection %d remotely disconnected gracefully (tx)", connId);
    else if (header)
        Log_print(LOG_INFO, "Connection %d sending msg size didnt complete due to error %d, %s", connId, error,
                  strerror(error));
    else
        Log_print(LOG_INFO, "Connection %d sending msg data didnt complete due to error %d, %s", connId, error,
                  strerror(error));
}

// Writes one message as a frame, or the rest of one whose first `written` bytes its sender
// wrote (such a frame is never compressed); false when the thread is to end (logged here).
bool sendFrame(uint16_t connId, const Message *message, uint32_t total, int compressionLimit, uint64_t written)
{
    uint8_t header[kFrameHeaderSize];
    const uint8_t *body = Message_bytes(message);
    uint32_t bodySize = total;
    Message_putU32(header, 0, 0);
    Message_putU32(header, 4, total);
    if (written == 0 && Frame_isCompressed(total, compressionLimit) && !Connection_skipsCompression(connId, total)) {
        uint8_t *packed = Connection_growBuffer(connId, BUFFER_COMPRESS, total);
        if (packed) {
            struct iovec whole = {const_cast<uint8_t *>(body), total};
            uint64_t start = 0;
            uint32_t size = Frame_compressParts(&whole, 1, nullptr, 0, packed, total, &start);
            bool pays = Frame_compressionPays(total, static_cast<int>(size));
            if (pays) {
                Message_putU32(header, 0, size);
                body = packed;
                bodySize = size;
            }
            Connection_recordCompression(connId, total, pays);
        }
    }
    // What one call wrote of header and body; the byte loops below carry on from there and
    // see (and log) any failure of that call again.
    uint64_t sent = written > 0 ? written : sendHeaderAndBody(connId, header, body, bodySize);
    if (sent < kFrameHeaderSize) {
        errno = 0;
        int result = sendAll(connId, header + sent, static_cast<uint32_t>(kFrameHeaderSize - sent), true);
        if (result <= 0) {
            logSendFailure(connId, true, result, errno);
            return false;
        }
        sent = kFrameHeaderSize;
    }
    uint64_t bodySent = sent - kFrameHeaderSize;
    if (bodySent < bodySize) {
        errno = 0;
        int result = Connection_sendAll(connId, body + bodySent, static_cast<uint32_t>(bodySize - bodySent));
        if (result <= 0) {
            logSendFailure(connId, false, result, errno);
            return false;
        }
    }
    return true;
}

// Writes the rest of a compressed frame that its sender began (see resumeRaw); false when
// the thread is to end (logged here).
bool sendRest(uint16_t connId, const Message *rest)
{
    uint64_t length = Message_totalSize(rest) - MESSAGE_HEADER_SIZE;
    errno = 0;
    int result = Connection_sendAll(connId, Message_bytes(rest) + MESSAGE_HEADER_SIZE, static_cast<uint32_t>(length));
    if (result <= 0) {
        logSendFailure(connId, false, result, errno);
        return false;
    }
    return true;
}

} // namespace

bool Frame_endIsQuiet(uint16_t connId, ConnectionFlag otherEnded)
{
    return Connection_getFlag(connId, FLAG_CLOSING) || Connection_getFlag(connId, otherEnded);
}

int Connection_sendAll(uint16_t connId, const uint8_t *buffer, uint32_t length)
{
    return sendAll(connId, buffer, length, false);
}

bool CompressionProbe_skips(CompressionProbe *probe, uint64_t total)
{
    if (total <= COMPRESSION_PROBE_MINIMUM || probe->skipLeft == 0)
        return false;
    probe->skipLeft--;
    return true;
}

void CompressionProbe_record(CompressionProbe *probe, uint64_t total, bool compressed)
{
    if (total <= COMPRESSION_PROBE_MINIMUM)
        return;
    if (compressed) {
        probe->failures = 0;
        probe->skipLeft = 0;
        return;
    }
    if (probe->failures < 31)
        probe->failures++;
    uint64_t skip = 1ull << probe->failures;
    probe->skipLeft = skip < COMPRESSION_SKIP_MAX ? static_cast<uint32_t>(skip) : COMPRESSION_SKIP_MAX;
}

bool Frame_compressionPays(uint64_t total, int compressedSize)
{
    if (compressedSize <= 0)
        return false;
    return total <= COMPRESSION_PROBE_MINIMUM ||
           static_cast<uint64_t>(compressedSize) <= total - total / COMPRESSION_SAVING_DIVISOR;
}

namespace {

// The bytes that follow an LZ4 token for a literal run of this length.
uint64_t literalLengthBytes(uint64_t length)
{
    return length < 15 ? 0 : (length - 15) / 255 + 1;
}

// Room in front of the tail's block for the front and the longer literal length.
uint64_t frontRoom(uint64_t frontSize)
{
    return frontSize + frontSize / 255 + 2;
}

} // namespace

uint64_t Frame_partsCapacity(uint64_t frontSize, uint64_t tailLength)
{
    return tailLength == 0 ? frontSize : frontRoom(frontSize) + frontSize + tailLength;
}

uint32_t Frame_compressParts(const struct iovec *front, int frontCount, const uint8_t *tail, uint32_t tailLength,
                             uint8_t *out, uint64_t capacity, uint64_t *start)
{
    uint64_t frontSize = 0;
    for (int i = 0; i < frontCount; i++)
        frontSize += front[i].iov_len;
    uint64_t total = frontSize + tailLength;
    *start = 0;
    if (total > INT32_MAX || capacity < Frame_partsCapacity(frontSize, tailLength))
        return 0;
    if (tailLength == 0) {
        // A whole message: one piece, compressed as it is.
        if (frontCount != 1)
            return 0;
        int size = LZ4_compress_default(static_cast<const char *>(front[0].iov_base), reinterpret_cast<char *>(out),
                                        static_cast<int>(total), static_cast<int>(total));
        return size > 0 ? static_cast<uint32_t>(size) : 0;
    }
    uint64_t room = frontRoom(frontSize);
    // The tail's block, at most `total` bytes as for any message, behind the room.
    uint8_t *block = out + room;
    int size = LZ4_compress_default(reinterpret_cast<const char *>(tail), reinterpret_cast<char *>(block),
                                    static_cast<int>(tailLength), static_cast<int>(total));
    if (size <= 0)
        return 0;
    // The first sequence's literal run: its length (token and extra bytes), then its bytes.
    uint8_t token = block[0];
    uint64_t literals = token >> 4;
    uint64_t at = 1;
    if (literals == 15) {
        uint8_t more;
        do {
            if (at >= static_cast<uint64_t>(size))
                return 0;
            more = block[at++];
            literals += more;
        } while (more == 255);
    }
    // The front joins that run: the same token with the longer run, its extra bytes and the
    // front, ending where the tail's literals begin. Matches keep their distances (the
    // tail's output moves as a whole) and the block's end is unchanged.
    uint64_t joined = literals + frontSize;
    uint64_t prefix = 1 + literalLengthBytes(joined) + frontSize;
    uint64_t first = room + at - prefix;
    uint8_t *w = out + first;
    *w++ = static_cast<uint8_t>((joined < 15 ? joined : 15) << 4 | (token & 0x0f));
    if (joined >= 15) {
        uint64_t rest = joined - 15;
        for (; rest >= 255; rest -= 255)
            *w++ = 255;
        *w++ = static_cast<uint8_t>(rest);
    }
    for (int i = 0; i < frontCount; i++) {
        if (front[i].iov_len > 0)
            memcpy(w, front[i].iov_base, front[i].iov_len);
        w += front[i].iov_len;
    }
    uint64_t joinedSize = room + static_cast<uint64_t>(size) - first;
    if (joinedSize > total)
        return 0;
    *start = first;
    return static_cast<uint32_t>(joinedSize);
}

bool Frame_isCompressed(uint64_t total, int32_t compressionLimit)
{
    // A negative limit turns compression off, 0 compresses every message.
    return compressionLimit >= 0 && total > static_cast<uint64_t>(compressionLimit);
}

int64_t Frame_sendNow(int socket, Message *const *messages, uint32_t count)
{
    if (count > FRAME_RUN_LIMIT)
        count = FRAME_RUN_LIMIT;
    uint8_t headers[FRAME_RUN_LIMIT][kFrameHeaderSize];
    struct iovec parts[2 * FRAME_RUN_LIMIT];
    for (uint32_t i = 0; i < count; i++) {
        // The caller checked each total against the frame limit.
        uint32_t total = static_cast<uint32_t>(Message_totalSize(messages[i]));
        Message_putU32(headers[i], 0, 0);
        Message_putU32(headers[i], 4, total);
        parts[2 * i] = {headers[i], kFrameHeaderSize};
        parts[2 * i + 1] = {Message_bytes(messages[i]), total};
    }
    return Frame_sendPartsNow(socket, parts, static_cast<int>(2 * count));
}

int64_t Frame_sendPartsNow(int socket, struct iovec *parts, int count)
{
    ssize_t written = sendPartsOn(socket, parts, static_cast<size_t>(count), MSG_DONTWAIT);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return written;
}

void *connectionSendThread(void *idCopy)
{
    uint16_t connId = *static_cast<uint16_t *>(idCopy);
    bool trace = TCPServer_traceMessages();
    int compressionLimit = Connection_getCompressionLimit(connId);
    SyncList *queue = Connection_getSendQueue(connId);
    while (queue && !Connection_getFlag(connId, FLAG_CLOSING)) {
        auto *message = static_cast<Message *>(SyncList_popFront(queue));
        if (!message)
            break;
        uint64_t total = Message_totalSize(message);
        uint64_t written = 0, aheadWritten = 0;
        Message *ahead = nullptr;
        bool raw = false;
        if (!Connection_claimQueuedWrite(connId, message, &written, &ahead, &aheadWritten, &raw)) {
            // Its frame went out ahead of an earlier message (see below).
            free(message);
            Connection_dequeued(connId, total);
            continue;
        }
        // A sender began this frame while the earlier message was being queued: it goes
        // first, and is skipped when it comes up in the queue. It was checked against the
        // frame limit by its sender.
        if (ahead && !(raw ? sendRest(connId, ahead)
                           : sendFrame(connId, ahead, static_cast<uint32_t>(Message_totalSize(ahead)),
                                       compressionLimit, aheadWritten))) {
            free(message);
            Connection_dequeued(connId, total);
            break;
        }
        if (raw && !ahead) {
            bool sent = sendRest(connId, message);
            free(message);
            Connection_dequeued(connId, total);
            if (!sent)
                break;
            continue;
        }
        if (total > FRAME_LIMIT) {
            Log_print(LOG_ERR, "Error processing message (type %u). It is too big (%u bytes) to transmit",
                      Message_type(message), static_cast<uint32_t>(total));
            free(message);
            Connection_dequeued(connId, total);
            break;
        }
        if (trace)
            Log_print(LOG_DEBUG, "tx:t=%d,a=%u,s=%u", Message_type(message), Message_address(message),
                      Message_payloadLength(message));
        bool sent = sendFrame(connId, message, static_cast<uint32_t>(total), compressionLimit, written);
        free(message);
        // Before the message is counted out: from then on a sender may write, and compress,
        // on its own, in this buffer.
        Connection_releaseLargeBuffer(connId, BUFFER_COMPRESS);
        // Counted out only once written, so no sender's own write overtakes this frame.
        Connection_dequeued(connId, total);
        if (!sent)
            break;
    }
    Connection_setFlag(connId, FLAG_SEND_ENDED);
    free(idCopy);
    return nullptr;
}
