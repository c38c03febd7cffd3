// Frames on a connection's stream: the receive thread reads, decompresses and dispatches
// them, the send thread compresses and writes what is queued. A frame is an 8-byte
// header (compressed size, uncompressed size; u32 little-endian) and a body that is the
// message itself (compressed size 0) or its LZ4 block.
#include "server/connection.h"
#include "server/tcp_server.h"
#include "server/tls.h"

#include "runtime/log.h"
#include "runtime/util.h"
#include "server/message.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lz4.h>
#include <memory>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <vector>

namespace {

constexpr uint32_t kFrameHeaderSize = FRAME_HEADER_SIZE;

// The one pair of functions through which a connection's bytes move: through the TLS
// object when the connection has one, else on the socket directly.
ssize_t transportRead(int socket, struct ssl_st *tls, uint8_t *buffer, size_t length)
{
    if (tls)
        return Tls_read(tls, buffer, length);
    return recv(socket, buffer, length, MSG_WAITALL);
}

// more: another write of the same frame follows at once (the header), so the kernel may
// put both into one segment.
ssize_t transportWrite(int socket, struct ssl_st *tls, const uint8_t *buffer, size_t length, bool more)
{
    if (tls)
        return Tls_write(tls, buffer, length);
    return send(socket, buffer, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

// One direction of a connection's stream for the byte loop; result is what the transport
// last answered, so a failure can be told from the stream's end.
struct StreamCursor {
    uint16_t connId;
    int socket;
    struct ssl_st *tls;
    bool more;
    ssize_t result;
};

// Each read looks again whether the connection is closing; the removal shuts the socket
// down, so a blocked read ends too.
ssize_t readSome(void *stream, void *buffer, size_t length)
{
    auto *cursor = static_cast<StreamCursor *>(stream);
    if (!Connection_getReadState(cursor->connId, &cursor->socket, &cursor->tls, nullptr))
        return cursor->result = 0;
    return cursor->result = transportRead(cursor->socket, cursor->tls, static_cast<uint8_t *>(buffer), length);
}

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

// What the receive thread has read of the stream beyond the frame it takes apart. A
// request without data is short: one read takes in its frame whole, and every frame that
// has arrived behind it.
constexpr uint32_t kReadAheadSize = 4096;
// A client that streams OUT transfers sends requests of one size one after the other: a
// frame of the size of the last one, up to this, is read with its header in one call.
constexpr uint32_t kAtOnceLimit = 64 * 1024 + kReadAheadSize;
struct ReadAhead {
    // kReadAheadSize bytes, more only while it holds what one read at once took in beyond
    // a frame that was not of the expected size.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kReadAheadSize);
    uint32_t start = 0;
    uint32_t end = 0;
    // The body size of the last frame when it was from kReadAheadSize to kAtOnceLimit
    // bytes; else 0.
    uint32_t atOnceBody = 0;
    // The last frame was a plain request whose OUT data can go to an area (OutDataAreas):
    // the offset of its data, its place, and the data's length (at least kReadAheadSize);
    // areaData 0 otherwise.
    uint32_t areaPrefix = 0;
    OutDataPlace areaPlace = {};
    uint32_t areaData = 0;
};

std::atomic<const OutDataAreas *> outDataAreas{nullptr};

// The area that holds the OUT data of the message the receiving thread dispatches now.
struct ReceivedArea {
    const uint8_t *message = nullptr;
    void *area = nullptr;
    uint8_t *data = nullptr;
};
thread_local ReceivedArea receivedArea;

void giveBackReceivedArea()
{
    if (receivedArea.area)
        outDataAreas.load(std::memory_order_acquire)->giveBack(receivedArea.area);
    receivedArea = ReceivedArea();
}

// Remembers whether the frame just received (uncompressed, on a plain socket) predicts
// the next one for readFrameIntoArea.
void predictArea(ReadAhead &ahead, const uint8_t *body, uint32_t bodySize, bool plain)
{
    ahead.areaData = 0;
    const OutDataAreas *areas = outDataAreas.load(std::memory_order_acquire);
    if (!areas || !plain)
        return;
    OutDataPlace place = {};
    uint32_t prefix = areas->locate(body, bodySize, &place);
    if (prefix == 0 || place.length < kReadAheadSize || static_cast<uint64_t>(prefix) + place.length != bodySize)
        return;
    ahead.areaPrefix = prefix;
    ahead.areaPlace = place;
    ahead.areaData = place.length;
}

// Whether a frame (its header, and the fixed part of its message: areaPrefix bytes) is the
// request that the one before predicted: uncompressed, of the predicted size, and for the
// same place. Only then may its data be read into the area taken for that place; any other
// frame is taken apart the usual way.
bool matchesPrediction(const ReadAhead &ahead, const OutDataAreas *areas, const uint8_t *header, const uint8_t *fixed)
{
    uint32_t prefix = ahead.areaPrefix;
    OutDataPlace place = {};
    return Message_getU32(header, 0) == 0 &&
           static_cast<uint64_t>(Message_getU32(header, 4)) == static_cast<uint64_t>(prefix) + ahead.areaData &&
           areas->locate(fixed, prefix, &place) == prefix && place.address == ahead.areaPlace.address &&
           place.endpoint == ahead.areaPlace.endpoint && place.length == ahead.areaData;
}

// One read of what the stream holds, at most length bytes; answers as readSome does.
ssize_t readAvailable(StreamCursor *cursor, uint8_t *buffer, size_t length)
{
    if (!Connection_getReadState(cursor->connId, &cursor->socket, &cursor->tls, nullptr))
        return cursor->result = 0;
    if (cursor->tls)
        return cursor->result = Tls_read(cursor->tls, buffer, length);
    return cursor->result = recv(cursor->socket, buffer, length, 0);
}

// Drops the read-ahead's bytes, and the room it grew to beyond its usual size.
void emptyReadAhead(ReadAhead &ahead)
{
    ahead.start = ahead.end = 0;
    if (ahead.bytes.size() > kReadAheadSize) {
        ahead.bytes.resize(kReadAheadSize);
        ahead.bytes.shrink_to_fit();
    }
}

// How much a read may take in beyond the frame it finishes: while a request predicts the
// next one, only that one's header and fixed part, so its data is still in the socket for
// an area (readAheadIntoArea); else as much as the read-ahead holds.
uint32_t readAheadLimit(const ReadAhead &ahead)
{
    uint64_t next = kFrameHeaderSize + static_cast<uint64_t>(ahead.areaPrefix);
    return ahead.areaData != 0 && next < kReadAheadSize ? static_cast<uint32_t>(next) : kReadAheadSize;
}

// The read-ahead's part of a read that puts a frame's header at its start.
size_t readAheadRoom(const ReadAhead &ahead)
{
    uint32_t limit = readAheadLimit(ahead);
    return limit < kReadAheadSize - kFrameHeaderSize ? limit : kReadAheadSize - kFrameHeaderSize;
}

// The stream's next `length` bytes into `buffer`: first what was read ahead, then either
// a long remainder straight into the buffer or a short one through the read-ahead, which
// takes in at most `behind` bytes beyond it.
// Answers as Connection_recvAll does.
int readFrameBytes(uint16_t connId, ReadAhead &ahead, uint8_t *buffer, uint32_t length,
                   uint32_t behind = kReadAheadSize)
{
    uint32_t done = ahead.end - ahead.start < length ? ahead.end - ahead.start : length;
    memcpy(buffer, ahead.bytes.data() + ahead.start, done);
    ahead.start += done;
    if (done == length)
        return 1;
    emptyReadAhead(ahead);
    if (length - done >= kReadAheadSize)
        return Connection_recvAll(connId, buffer + done, length - done);
    StreamCursor cursor{connId, -1, nullptr, false, 0};
    while (done < length) {
        uint64_t wanted = static_cast<uint64_t>(length - done) + behind;
        ssize_t got = readAvailable(&cursor, ahead.bytes.data(), wanted < kReadAheadSize ? wanted : kReadAheadSize);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EPIPE;
            return got == 0 ? 0 : -1;
        }
        uint32_t taken = static_cast<uint64_t>(got) < length - done ? static_cast<uint32_t>(got) : length - done;
        memcpy(buffer + done, ahead.bytes.data(), taken);
        done += taken;
        ahead.start = taken;
        ahead.end = static_cast<uint32_t>(got);
    }
    return 1;
}

// What readFrameAtOnce did.
enum AtOnceOutcome {
    AT_ONCE_NONE,   // nothing read, or less than a header: the frame is read the usual way
    AT_ONCE_FRAME,  // the header is out, the frame's first bytes are in the receive buffer
    AT_ONCE_FAILED, // the read failed or the stream ended (result and errno as readFrameBytes)
};

// With nothing read ahead after a frame of atOnceBody bytes, one read asks for the header
// and a body of that size into the receive buffer, and for a read-ahead behind it; an OUT
// request that has arrived whole then costs one call. A frame of another size gets all
// that was read as its read-ahead, and is taken apart the usual way.
AtOnceOutcome readFrameAtOnce(uint16_t connId, ReadAhead &ahead, uint8_t *header, uint8_t **body, uint32_t *have,
                              int *result)
{
    uint32_t expected = ahead.atOnceBody;
    if (expected == 0 || ahead.start != ahead.end)
        return AT_ONCE_NONE;
    int socket = -1;
    struct ssl_st *tls = nullptr;
    if (!Connection_getReadState(connId, &socket, &tls, nullptr) || tls)
        return AT_ONCE_NONE;
    uint8_t *buffer = Connection_growBuffer(connId, BUFFER_RECEIVE, expected);
    if (!buffer)
        return AT_ONCE_NONE;
    uint8_t *bytes = ahead.bytes.data();
    struct iovec parts[3] = {{bytes, kFrameHeaderSize},
                             {buffer, expected},
                             {bytes + kFrameHeaderSize, readAheadRoom(ahead)}};
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    ssize_t got = recvmsg(socket, &message, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return AT_ONCE_NONE;
    if (got <= 0) {
        if (got == 0)
            errno = EPIPE;
        *result = got == 0 ? 0 : -1;
        return AT_ONCE_FAILED;
    }
    uint64_t taken = static_cast<uint64_t>(got);
    if (taken < kFrameHeaderSize) {
        ahead.start = 0;
        ahead.end = static_cast<uint32_t>(taken);
        return AT_ONCE_NONE;
    }
    uint32_t inBody = taken - kFrameHeaderSize < expected ? static_cast<uint32_t>(taken - kFrameHeaderSize) : expected;
    uint32_t behind = static_cast<uint32_t>(taken - kFrameHeaderSize - inBody);
    uint32_t compressed = Message_getU32(bytes, 0);
    uint32_t bodySize = compressed != 0 ? compressed : Message_getU32(bytes, 4);
    if (bodySize >= inBody && bodySize <= expected) {
        // Whatever came behind the body (then read whole) belongs to the frames after it.
        memcpy(header, bytes, kFrameHeaderSize);
        ahead.start = kFrameHeaderSize;
        ahead.end = kFrameHeaderSize + behind;
        *body = buffer;
        *have = inBody;
        return AT_ONCE_FRAME;
    }
    // Another size: header, body part and what came behind become the read-ahead, in order.
    uint64_t total = kFrameHeaderSize + static_cast<uint64_t>(inBody) + behind;
    if (total > ahead.bytes.size())
        ahead.bytes.resize(total);
    bytes = ahead.bytes.data();
    memmove(bytes + kFrameHeaderSize + inBody, bytes + kFrameHeaderSize, behind);
    memcpy(bytes + kFrameHeaderSize, buffer, inBody);
    ahead.start = 0;
    ahead.end = static_cast<uint32_t>(total);
    return AT_ONCE_NONE;
}

// Puts the first `taken` bytes of a frame that one read spread over the header, prefix,
// data and read-ahead parts back into the read-ahead, in order, to be taken apart the
// usual way.
void keepAsReadAhead(ReadAhead &ahead, const uint8_t *prefix, uint32_t prefixSize, const uint8_t *data,
                     uint32_t dataSize, uint64_t taken)
{
    uint64_t inPrefix = taken - kFrameHeaderSize < prefixSize ? taken - kFrameHeaderSize : prefixSize;
    uint64_t inData = taken - kFrameHeaderSize - inPrefix < dataSize ? taken - kFrameHeaderSize - inPrefix : dataSize;
    uint64_t behind = taken - kFrameHeaderSize - inPrefix - inData;
    if (taken > ahead.bytes.size())
        ahead.bytes.resize(taken);
    uint8_t *bytes = ahead.bytes.data();
    memmove(bytes + kFrameHeaderSize + inPrefix + inData, bytes + kFrameHeaderSize, behind);
    memcpy(bytes + kFrameHeaderSize, prefix, inPrefix);
    memcpy(bytes + kFrameHeaderSize + inPrefix, data, inData);
    ahead.start = 0;
    ahead.end = static_cast<uint32_t>(taken);
}

// For a request as predicted on a plain socket: the socket, the receive buffer grown for
// the request's fixed part, and an area for its data (*data at its start); NULL when any
// of them cannot be had.
void *takePredictedArea(uint16_t connId, const ReadAhead &ahead, const OutDataAreas *areas, int *socket,
                        uint8_t **buffer, uint8_t **data)
{
    struct ssl_st *tls = nullptr;
    if (!Connection_getReadState(connId, socket, &tls, nullptr) || tls)
        return nullptr;
    *buffer = Connection_growBuffer(connId, BUFFER_RECEIVE, ahead.areaPrefix);
    return *buffer ? areas->take(connId, &ahead.areaPlace, data) : nullptr;
}

// Receives the rest of a request's data (inData of length bytes are there) straight into
// its area and lends the area to the request's handler; a failed read gives it back.
AtOnceOutcome finishAreaFrame(uint16_t connId, ReadAhead &ahead, void *area, uint8_t *data, uint64_t inData,
                              uint32_t length, uint8_t *buffer, uint8_t **body, int *result, bool *inHeader)
{
    if (inData < length) {
        errno = 0;
        int rest = readFrameBytes(connId, ahead, data + inData, static_cast<uint32_t>(length - inData),
                                  readAheadLimit(ahead));
        if (rest <= 0) {
            int error = errno;
            outDataAreas.load(std::memory_order_acquire)->giveBack(area);
            errno = error;
            *result = rest;
            *inHeader = false;
            return AT_ONCE_FAILED;
        }
    }
    receivedArea.message = buffer;
    receivedArea.area = area;
    receivedArea.data = data;
    *body = buffer;
    return AT_ONCE_FRAME;
}

// A request that follows one whose data went to (or could go to) an area, with its header
// and fixed part already read ahead (several requests in flight): when they match the
// prediction, the fixed part goes to the receive buffer, the data bytes read ahead with
// it to an area, and one read takes the rest of the data into the area and the next
// frame's header and fixed part behind it. A frame that does not match, or no area, leaves
// the read-ahead as it was, to be taken apart the usual way.
AtOnceOutcome readAheadIntoArea(uint16_t connId, ReadAhead &ahead, const OutDataAreas *areas, uint8_t *header,
                                uint8_t **body, int *result, bool *inHeader)
{
    uint32_t prefix = ahead.areaPrefix, length = ahead.areaData;
    uint64_t held = static_cast<uint64_t>(ahead.end) - ahead.start;
    uint64_t fixed = kFrameHeaderSize + static_cast<uint64_t>(prefix);
    if (ahead.end < ahead.start || held < fixed)
        return AT_ONCE_NONE;
    const uint8_t *next = ahead.bytes.data() + ahead.start;
    if (!matchesPrediction(ahead, areas, next, next + kFrameHeaderSize))
        return AT_ONCE_NONE;
    int socket = -1;
    uint8_t *buffer = nullptr, *data = nullptr;
    void *area = takePredictedArea(connId, ahead, areas, &socket, &buffer, &data);
    if (!area)
        return AT_ONCE_NONE;
    memcpy(header, next, kFrameHeaderSize);
    memcpy(buffer, next + kFrameHeaderSize, prefix);
    uint64_t inData = held - fixed < length ? held - fixed : length;
    memcpy(data, next + fixed, inData);
    ahead.start = static_cast<uint32_t>(ahead.start + fixed + inData);
    if (inData < length) {
        // The read-ahead is used up.
        emptyReadAhead(ahead);
        struct iovec parts[2] = {{data + inData, static_cast<size_t>(length - inData)},
                                 {ahead.bytes.data(), readAheadLimit(ahead)}};
        struct msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ssize_t got = recvmsg(socket, &message, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            int error = got == 0 ? EPIPE : errno;
            areas->giveBack(area);
            errno = error;
            *result = got == 0 ? 0 : -1;
            *inHeader = false;
            return AT_ONCE_FAILED;
        }
        uint64_t taken = got > 0 ? static_cast<uint64_t>(got) : 0;
        if (taken >= length - inData) {
            ahead.end = static_cast<uint32_t>(taken - (length - inData));
            inData = length;
        } else {
            inData += taken;
        }
    }
    return finishAreaFrame(connId, ahead, area, data, inData, length, buffer, body, result, inHeader);
}

// With nothing read ahead after a request whose data went to (or could go to) an area,
// one read asks for the header and the request's fixed part into the receive buffer, for
// data of the same length into an area of the same device, and for a read-ahead behind
// it: an OUT request then costs the calls it cost before, and its data is not copied on
// its way to the device. A frame that turns out different gets what was read as its
// read-ahead (the area goes back), and is taken apart the usual way.
AtOnceOutcome readFrameIntoArea(uint16_t connId, ReadAhead &ahead, uint8_t *header, uint8_t **body, int *result,
                                bool *inHeader)
{
    const OutDataAreas *areas = outDataAreas.load(std::memory_order_acquire);
    uint32_t prefix = ahead.areaPrefix, length = ahead.areaData;
    if (!areas || length == 0)
        return AT_ONCE_NONE;
    if (ahead.start != ahead.end)
        return readAheadIntoArea(connId, ahead, areas, header, body, result, inHeader);
    int socket = -1;
    uint8_t *buffer = nullptr, *data = nullptr;
    void *area = takePredictedArea(connId, ahead, areas, &socket, &buffer, &data);
    if (!area)
        return AT_ONCE_NONE;
    uint8_t *bytes = ahead.bytes.data();
    struct iovec parts[4] = {{bytes, kFrameHeaderSize},
                             {buffer, prefix},
                             {data, length},
                             {bytes + kFrameHeaderSize, readAheadRoom(ahead)}};
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 4;
    ssize_t got = recvmsg(socket, &message, 0);
    if (got <= 0) {
        int error = got == 0 ? EPIPE : errno;
        areas->giveBack(area);
        errno = error;
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return AT_ONCE_NONE;
        *result = got == 0 ? 0 : -1;
        *inHeader = true;
        return AT_ONCE_FAILED;
    }
    uint64_t taken = static_cast<uint64_t>(got);
    bool whole = taken >= kFrameHeaderSize + static_cast<uint64_t>(prefix);
    bool same = whole && matchesPrediction(ahead, areas, bytes, buffer);
    if (taken < kFrameHeaderSize || !same) {
        if (taken < kFrameHeaderSize) {
            ahead.start = 0;
            ahead.end = static_cast<uint32_t>(taken);
        } else {
            keepAsReadAhead(ahead, buffer, prefix, data, length, taken);
        }
        areas->giveBack(area);
        return AT_ONCE_NONE;
    }
    uint64_t inData = taken - kFrameHeaderSize - prefix < length ? taken - kFrameHeaderSize - prefix : length;
    uint64_t behind = taken - kFrameHeaderSize - prefix - inData;
    memcpy(header, bytes, kFrameHeaderSize);
    ahead.start = kFrameHeaderSize;
    ahead.end = static_cast<uint32_t>(kFrameHeaderSize + behind);
    return finishAreaFrame(connId, ahead, area, data, inData, length, buffer, body, result, inHeader);
}

bool silentEnd(uint16_t connId, ConnectionFlag otherEnded)
{
    return Connection_getFlag(connId, FLAG_CLOSING) || Connection_getFlag(connId, otherEnded);
}

void logReceiveFailure(uint16_t connId, bool header, int result, int error)
{
    // Nothing more comes from the connection. It stops counting as open before the line
    // saying so is logged, so that no request of it is begun after that line.
    Connection_setFlag(connId, FLAG_RECEIVE_ENDED);
    if (silentEnd(connId, FLAG_SEND_ENDED))
        return;
    if (header) {
        if (result == 0)
            Log_print(LOG_INFO, "Connection %d remotely disconnected gracefully (rx msg size)", connId);
        else if (error == ECONNRESET)
            Log_print(LOG_INFO, "Connection %d remotely disconnected abruptly (rx msg size)", connId);
        else
            Log_print(LOG_INFO, "Connection %d receiving msg size didnt complete due to error %d, %s", connId, error,
                      strerror(error));
    } else {
        if (result < 0 && error == ECONNRESET)
            Log_print(LOG_INFO, "Connection %d remotely disconnected abruptly (rx msg data)", connId);
        else
            Log_print(LOG_INFO, "Connection %d receiving msg data didnt complete due to error %d, %s", connId, error,
                      strerror(error));
    }
}

void logSendFailure(uint16_t connId, bool header, int result, int error)
{
    if (silentEnd(connId, FLAG_RECEIVE_ENDED))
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

// Reads one frame and returns its message, or NULL when the thread is to end (every
// reason is logged here).
const Message *receiveFrame(uint16_t connId, ReadAhead &ahead)
{
    uint8_t header[kFrameHeaderSize];
    uint8_t *atOnce = nullptr;
    uint32_t have = 0;
    errno = 0;
    int result = 1;
    uint8_t *inArea = nullptr;
    bool inHeader = true;
    AtOnceOutcome outcome = readFrameIntoArea(connId, ahead, header, &inArea, &result, &inHeader);
    if (outcome == AT_ONCE_FAILED) {
        logReceiveFailure(connId, inHeader, result, errno);
        return nullptr;
    }
    if (outcome == AT_ONCE_FRAME) {
        // Checked against the prediction: uncompressed, and of a request whose header
        // gives the same sizes as its frame.
        uint64_t bodySize = static_cast<uint64_t>(ahead.areaPrefix) + ahead.areaData;
        ahead.atOnceBody = bodySize >= kReadAheadSize && bodySize <= kAtOnceLimit ? static_cast<uint32_t>(bodySize) : 0;
        return reinterpret_cast<const Message *>(inArea);
    }
    outcome = readFrameAtOnce(connId, ahead, header, &atOnce, &have, &result);
    if (outcome == AT_ONCE_NONE)
        result = readFrameBytes(connId, ahead, header, kFrameHeaderSize);
    if (result <= 0) {
        logReceiveFailure(connId, true, result, errno);
        return nullptr;
    }
    uint32_t compressed = Message_getU32(header, 0);
    uint32_t uncompressed = Message_getU32(header, 4);
    if (compressed > FRAME_LIMIT || uncompressed > FRAME_LIMIT) {
        Log_print(LOG_ERR, "Error received message is too big (comp=%u, uncomp=%u)", compressed, uncompressed);
        return nullptr;
    }
    if (uncompressed < MESSAGE_HEADER_SIZE) {
        Log_print(LOG_ERR, "Error received message is too small (comp=%u, uncomp=%u)", compressed, uncompressed);
        return nullptr;
    }
    uint32_t bodySize = compressed != 0 ? compressed : uncompressed;
    // A frame read at once is no larger than the buffer it went into, which stays.
    uint8_t *body = Connection_growBuffer(connId, BUFFER_RECEIVE, bodySize);
    if (!body || (atOnce && body != atOnce)) {
        Log_print(LOG_ERR, "Error allocating %u bytes to receive a message on connection %u", bodySize, connId);
        return nullptr;
    }
    ahead.atOnceBody = bodySize >= kReadAheadSize && bodySize <= kAtOnceLimit ? bodySize : 0;
    errno = 0;
    result = readFrameBytes(connId, ahead, body + have, bodySize - have);
    if (result <= 0) {
        // A stream that ends inside the frame is reported with the error it left.
        logReceiveFailure(connId, false, result, errno);
        return nullptr;
    }
    const uint8_t *message = body;
    if (compressed != 0) {
        uint8_t *plain = Connection_growBuffer(connId, BUFFER_DECOMPRESS, uncompressed);
        if (!plain) {
            Log_print(LOG_ERR, "Error allocating %u bytes to decompress a message on connection %u", uncompressed, connId);
            return nullptr;
        }
        int produced = LZ4_decompress_safe(reinterpret_cast<const char *>(body), reinterpret_cast<char *>(plain),
                                           static_cast<int>(compressed), static_cast<int>(uncompressed));
        if (produced < 0 || static_cast<uint32_t>(produced) != uncompressed) {
            Log_print(LOG_ERR, "Error decompressing message");
            return nullptr;
        }
        message = plain;
    }
    uint64_t needed = MESSAGE_HEADER_SIZE + static_cast<uint64_t>(Message_getU32(message, MESSAGE_LENGTH_OFFSET));
    if (needed > uncompressed) {
        Log_print(LOG_ERR, "Error received message is inconsistent (payload=%u, uncomp=%u)",
                  Message_getU32(message, MESSAGE_LENGTH_OFFSET), uncompressed);
        return nullptr;
    }
    predictArea(ahead, message, uncompressed, compressed == 0 && !Connection_getTls(connId));
    return reinterpret_cast<const Message *>(message);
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
            int size = LZ4_compress_default(reinterpret_cast<const char *>(body), reinterpret_cast<char *>(packed),
                                            static_cast<int>(total), static_cast<int>(total));
            if (size > 0) {
                Message_putU32(header, 0, static_cast<uint32_t>(size));
                body = packed;
                bodySize = static_cast<uint32_t>(size);
            }
            Connection_recordCompression(connId, total, size > 0);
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

} // namespace

int Connection_recvAll(uint16_t connId, uint8_t *buffer, uint32_t length)
{
    if (!buffer)
        buffer = Connection_getBuffer(connId, BUFFER_RECEIVE);
    if (!buffer)
        return 0;
    StreamCursor cursor{connId, -1, nullptr, false, 0};
    size_t moved = Util_transferAll(readSome, &cursor, buffer, length);
    return moveResult(moved, length, cursor);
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
    ssize_t written = sendPartsOn(socket, parts, 2 * count, MSG_DONTWAIT);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return written;
}

void *connectionReceiveThread(void *idCopy)
{
    uint16_t connId = *static_cast<uint16_t *>(idCopy);
    bool trace = TCPServer_traceMessages();
    auto ahead = std::make_unique<ReadAhead>();
    while (!Connection_getFlag(connId, FLAG_CLOSING)) {
        const Message *message = receiveFrame(connId, *ahead);
        if (!message)
            break;
        Connection_touchIfIdle(connId);
        if (trace)
            Log_print(LOG_DEBUG, "rx:t=%d,a=%u,s=%u", Message_type(message), Message_address(message),
                      Message_payloadLength(message));
        if (const TCPServerProtocol *protocol = Connection_protocol())
            protocol->dispatch(connId, message);
        giveBackReceivedArea();
        // The handler is done with the message: a buffer grown for a large one goes.
        Connection_releaseLargeBuffer(connId, BUFFER_RECEIVE);
        Connection_releaseLargeBuffer(connId, BUFFER_DECOMPRESS);
    }
    Connection_setFlag(connId, FLAG_RECEIVE_ENDED);
    free(idCopy);
    return nullptr;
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
        if (!Connection_claimQueuedWrite(connId, message, &written, &ahead, &aheadWritten)) {
            // Its frame went out ahead of an earlier message (see below).
            free(message);
            Connection_dequeued(connId, total);
            continue;
        }
        // A sender began this frame while the earlier message was being queued: it goes
        // first, and is skipped when it comes up in the queue. It was checked against the
        // frame limit and not compressed by its sender.
        if (ahead && !sendFrame(connId, ahead, static_cast<uint32_t>(Message_totalSize(ahead)), compressionLimit,
                                aheadWritten)) {
            free(message);
            Connection_dequeued(connId, total);
            break;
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
        // Counted out only once written, so no sender's own write overtakes this frame.
        Connection_dequeued(connId, total);
        if (!sent)
            break;
        Connection_releaseLargeBuffer(connId, BUFFER_COMPRESS);
    }
    Connection_setFlag(connId, FLAG_SEND_ENDED);
    free(idCopy);
    return nullptr;
}

void TCPServer_setOutDataAreas(const OutDataAreas *areas)
{
    outDataAreas.store(areas, std::memory_order_release);
}

void *TCPServer_takeOutArea(uint16_t, const Message *message, uint8_t **data)
{
    if (!receivedArea.area || receivedArea.message != reinterpret_cast<const uint8_t *>(message))
        return nullptr;
    void *area = receivedArea.area;
    *data = receivedArea.data;
    receivedArea = ReceivedArea();
    return area;
}
