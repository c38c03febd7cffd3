// The receive thread of a connection: it reads each frame (through the one read of the
// stream, Receive_readParts), checks and decompresses it, and hands its message to the
// protocol. The receive of OUT data straight into an area is area_receive.cpp.
#include "server/frame_receive.h"

#include "runtime/log.h"
#include "server/message.h"
#include "server/tls.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <lz4.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

ReadResult Receive_readParts(uint16_t connId, struct iovec *parts, int count, ReadWait wait)
{
    int socket = -1;
    struct ssl_st *tls = nullptr;
    if (!Connection_getReadState(connId, &socket, &tls, nullptr)) {
        errno = EPIPE;
        return {READ_ENDED, 0};
    }
    ssize_t got;
    do {
        if (tls) {
            got = Tls_read(tls, static_cast<uint8_t *>(parts[0].iov_base), parts[0].iov_len);
        } else {
            struct msghdr message = {};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<size_t>(count);
            got = recvmsg(socket, &message,
                          wait == READ_WAIT_ALL ? MSG_WAITALL : wait == READ_NO_WAIT ? MSG_DONTWAIT : 0);
        }
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        return {READ_BYTES, static_cast<uint64_t>(got)};
    if (got == 0) {
        errno = EPIPE;
        return {READ_ENDED, 0};
    }
    return {errno == EAGAIN || errno == EWOULDBLOCK ? READ_NOTHING : READ_FAILED, 0};
}

ReceiveFailure Receive_failure(ReadResult read, bool inHeader)
{
    return ReceiveFailure{read.outcome == READ_ENDED ? 0 : -1, inHeader, errno};
}

namespace {

bool setLowWater(int socket, uint32_t mark)
{
    int value = static_cast<int>(mark);
    return setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0;
}

// length bytes of a plain socket into buffer, each wait with the low-water mark at what
// is still to come (see RECEIVE_LOW_WATER_MINIMUM) short of the body's last
// RECEIVE_LOW_WATER_TAIL bytes, which get a wait of their own; never beyond this body:
// bytes of the next frame may be long in coming. The mark is 1 again when this returns,
// whatever the outcome, as every other read of the connection expects. As
// Connection_recvAll answers.
int recvAtLowWater(int socket, uint8_t *buffer, uint32_t length)
{
    uint32_t done = 0, mark = 1;
    int result = 1;
    while (done < length) {
        uint32_t rest = length - done;
        uint32_t wanted = rest < RECEIVE_LOW_WATER_LIMIT ? rest : RECEIVE_LOW_WATER_LIMIT;
        if (wanted == rest && rest > 2 * RECEIVE_LOW_WATER_TAIL)
            wanted = rest - RECEIVE_LOW_WATER_TAIL;
        if (wanted != mark && setLowWater(socket, wanted))
            mark = wanted;
        // Whether the bytes are there, the stream ended or failed, or the wait is over:
        // the read takes what has come.
        struct pollfd ready = {socket, POLLIN, 0};
        if (poll(&ready, 1, RECEIVE_LOW_WATER_WAIT_MS) < 0 && errno != EINTR) {
            result = -1;
            break;
        }
        ssize_t got = recv(socket, buffer + done, rest, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<uint32_t>(got);
        } else if (got == 0) {
            errno = EPIPE;
            result = 0;
            break;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            result = -1;
            break;
        }
    }
    if (mark != 1) {
        int error = errno;
        setLowWater(socket, 1);
        errno = error;
    }
    return result;
}

} // namespace

int Connection_recvAll(uint16_t connId, uint8_t *buffer, uint32_t length)
{
    if (!buffer)
        buffer = Connection_getBuffer(connId, BUFFER_RECEIVE);
    if (!buffer)
        return 0;
    int socket = -1;
    struct ssl_st *tls = nullptr;
    if (length >= RECEIVE_LOW_WATER_MINIMUM && Connection_getReadState(connId, &socket, &tls, nullptr) && !tls)
        return recvAtLowWater(socket, buffer, length);
    uint32_t done = 0;
    while (done < length) {
        struct iovec part = {buffer + done, length - done};
        ReadResult read = Receive_readParts(connId, &part, 1, READ_WAIT_ALL);
        if (read.outcome == READ_NOTHING)
            continue;
        if (read.outcome != READ_BYTES)
            return read.outcome == READ_ENDED ? 0 : -1;
        done += static_cast<uint32_t>(read.bytes);
    }
    return 1;
}

void Receive_emptyBuffered(ReceiveState &state)
{
    state.start = state.end = 0;
    if (state.bytes.size() > RECEIVE_BUFFERED_SIZE) {
        state.bytes.resize(RECEIVE_BUFFERED_SIZE);
        state.bytes.shrink_to_fit();
    }
}

uint32_t Receive_limitBehind(const ReceiveState &state)
{
    uint64_t next = FRAME_HEADER_SIZE + static_cast<uint64_t>(state.areaPrefix);
    return state.areaState != AREA_NONE && next < RECEIVE_BUFFERED_SIZE ? static_cast<uint32_t>(next)
                                                                         : RECEIVE_BUFFERED_SIZE;
}

size_t Receive_roomBehindHeader(const ReceiveState &state)
{
    uint32_t limit = Receive_limitBehind(state);
    return limit < RECEIVE_BUFFERED_SIZE - FRAME_HEADER_SIZE ? limit : RECEIVE_BUFFERED_SIZE - FRAME_HEADER_SIZE;
}

uint32_t Receive_sameSizeAfter(uint64_t bodySize)
{
    return bodySize >= RECEIVE_BUFFERED_SIZE && bodySize <= RECEIVE_SAME_SIZE_LIMIT ? static_cast<uint32_t>(bodySize)
                                                                                     : 0;
}

int Receive_exactly(uint16_t connId, ReceiveState &state, uint8_t *buffer, uint32_t length, uint32_t behind)
{
    uint32_t done = state.end - state.start < length ? state.end - state.start : length;
    memcpy(buffer, state.bytes.data() + state.start, done);
    state.start += done;
    if (done == length)
        return 1;
    Receive_emptyBuffered(state);
    if (length - done >= RECEIVE_BUFFERED_SIZE)
        return Connection_recvAll(connId, buffer + done, length - done);
    while (done < length) {
        uint64_t wanted = static_cast<uint64_t>(length - done) + behind;
        struct iovec part = {state.bytes.data(), wanted < RECEIVE_BUFFERED_SIZE ? wanted : RECEIVE_BUFFERED_SIZE};
        ReadResult read = Receive_readParts(connId, &part, 1, READ_WAIT_SOME);
        if (read.outcome == READ_NOTHING)
            continue;
        if (read.outcome != READ_BYTES)
            return read.outcome == READ_ENDED ? 0 : -1;
        uint32_t taken = read.bytes < length - done ? static_cast<uint32_t>(read.bytes) : length - done;
        memcpy(buffer + done, state.bytes.data(), taken);
        done += taken;
        state.start = taken;
        state.end = static_cast<uint32_t>(read.bytes);
    }
    return 1;
}

namespace {

// A read of a frame of the predicted size that turned out to be of another size: header,
// body part and what came behind become the buffered bytes, in order, to be taken apart
// the usual way.
void keepSameSizeRead(ReceiveState &state, const uint8_t *bodyPart, uint32_t inBody, uint32_t behind)
{
    uint64_t total = FRAME_HEADER_SIZE + static_cast<uint64_t>(inBody) + behind;
    if (total > state.bytes.size())
        state.bytes.resize(total);
    uint8_t *bytes = state.bytes.data();
    memmove(bytes + FRAME_HEADER_SIZE + inBody, bytes + FRAME_HEADER_SIZE, behind);
    memcpy(bytes + FRAME_HEADER_SIZE, bodyPart, inBody);
    state.start = 0;
    state.end = static_cast<uint32_t>(total);
}

// With nothing buffered after a frame of sameSize bytes, one read asks for the header and
// a body of that size into the receive buffer, and for buffered bytes behind it; an OUT
// request that has arrived whole then costs one call. A frame of another size gets all
// that was read as its buffered bytes, and is taken apart the usual way.
PredictedRead readSameSize(uint16_t connId, ReceiveState &state, uint8_t *header, uint8_t **body, uint32_t *have,
                           ReceiveFailure *failure)
{
    uint32_t expected = state.sameSize;
    if (expected == 0 || state.start != state.end)
        return PREDICTED_NONE;
    int socket = -1;
    struct ssl_st *tls = nullptr;
    if (!Connection_getReadState(connId, &socket, &tls, nullptr) || tls)
        return PREDICTED_NONE;
    uint8_t *buffer = Connection_growBuffer(connId, BUFFER_RECEIVE, expected);
    if (!buffer)
        return PREDICTED_NONE;
    uint8_t *bytes = state.bytes.data();
    struct iovec parts[3] = {{bytes, FRAME_HEADER_SIZE},
                             {buffer, expected},
                             {bytes + FRAME_HEADER_SIZE, Receive_roomBehindHeader(state)}};
    ReadResult read = Receive_readParts(connId, parts, 3, READ_WAIT_SOME);
    if (read.outcome == READ_NOTHING)
        return PREDICTED_NONE;
    if (read.outcome != READ_BYTES) {
        *failure = Receive_failure(read, true);
        return PREDICTED_FAILED;
    }
    uint64_t taken = read.bytes;
    if (taken < FRAME_HEADER_SIZE) {
        state.start = 0;
        state.end = static_cast<uint32_t>(taken);
        return PREDICTED_NONE;
    }
    uint32_t inBody = taken - FRAME_HEADER_SIZE < expected ? static_cast<uint32_t>(taken - FRAME_HEADER_SIZE) : expected;
    uint32_t behind = static_cast<uint32_t>(taken - FRAME_HEADER_SIZE - inBody);
    uint32_t compressed = Message_getU32(bytes, 0);
    uint32_t bodySize = compressed != 0 ? compressed : Message_getU32(bytes, 4);
    if (bodySize < inBody || bodySize > expected) {
        keepSameSizeRead(state, buffer, inBody, behind);
        return PREDICTED_NONE;
    }
    // Whatever came behind the body (then read whole) belongs to the frames after it.
    memcpy(header, bytes, FRAME_HEADER_SIZE);
    state.start = FRAME_HEADER_SIZE;
    state.end = FRAME_HEADER_SIZE + behind;
    *body = buffer;
    *have = inBody;
    return PREDICTED_FRAME;
}

void logReceiveFailure(uint16_t connId, ReceiveFailure failure)
{
    // Nothing more comes from the connection. It stops counting as open before the line
    // saying so is logged, so that no request of it is begun after that line.
    Connection_setFlag(connId, FLAG_RECEIVE_ENDED);
    if (Frame_endIsQuiet(connId, FLAG_SEND_ENDED))
        return;
    int error = failure.error;
    if (failure.inHeader) {
        if (failure.result == 0)
            Log_print(LOG_INFO, "Connection %d remotely disconnected gracefully (rx msg size)", connId);
        else if (error == ECONNRESET)
            Log_print(LOG_INFO, "Connection %d remotely disconnected abruptly (rx msg size)", connId);
        else
            Log_print(LOG_INFO, "Connection %d receiving msg size didnt complete due to error %d, %s", connId, error,
                      strerror(error));
    } else {
        if (failure.result == 0)
            // The client closed its end cleanly with a frame half sent: the errno the end
            // leaves (EPIPE) tells nothing.
            Log_print(LOG_INFO, "Connection %d remotely disconnected gracefully in the middle of a frame (rx msg data)",
                      connId);
        else if (error == ECONNRESET)
            Log_print(LOG_INFO, "Connection %d remotely disconnected abruptly (rx msg data)", connId);
        else
            Log_print(LOG_INFO, "Connection %d receiving msg data didnt complete due to error %d, %s", connId, error,
                      strerror(error));
    }
}

// The message of a compressed frame's body, in the decompress buffer; NULL when it cannot
// be had (logged here).
const uint8_t *decompress(uint16_t connId, const uint8_t *body, uint32_t compressed, uint32_t uncompressed)
{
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
    return plain;
}

// The rest of a frame whose header is read: its body (the first `have` bytes already at
// atOnce when it was read at once), checked and decompressed into the message that holds
// every byte it announces. False when the thread is to end (every reason is logged here).
bool receiveBody(uint16_t connId, ReceiveState &state, const uint8_t *header, uint8_t *atOnce, uint32_t have,
                 ReceivedFrame *frame)
{
    uint32_t compressed = Message_getU32(header, 0);
    uint32_t uncompressed = Message_getU32(header, 4);
    if (compressed > FRAME_LIMIT || uncompressed > FRAME_LIMIT) {
        Log_print(LOG_ERR, "Error received message is too big (comp=%u, uncomp=%u)", compressed, uncompressed);
        return false;
    }
    if (uncompressed < MESSAGE_HEADER_SIZE) {
        Log_print(LOG_ERR, "Error received message is too small (comp=%u, uncomp=%u)", compressed, uncompressed);
        return false;
    }
    uint32_t bodySize = compressed != 0 ? compressed : uncompressed;
    // A frame read at once is no larger than the buffer it went into, which stays.
    uint8_t *body = Connection_growBuffer(connId, BUFFER_RECEIVE, bodySize);
    if (!body || (atOnce && body != atOnce)) {
        Log_print(LOG_ERR, "Error allocating %u bytes to receive a message on connection %u", bodySize, connId);
        return false;
    }
    state.sameSize = Receive_sameSizeAfter(bodySize);
    errno = 0;
    int result = Receive_exactly(connId, state, body + have, bodySize - have);
    if (result <= 0) {
        // A stream that ends inside the frame is reported with the error it left.
        logReceiveFailure(connId, ReceiveFailure{result, false, errno});
        return false;
    }
    const uint8_t *message = compressed != 0 ? decompress(connId, body, compressed, uncompressed) : body;
    if (!message)
        return false;
    uint64_t needed = MESSAGE_HEADER_SIZE + static_cast<uint64_t>(Message_getU32(message, MESSAGE_LENGTH_OFFSET));
    if (needed > uncompressed) {
        Log_print(LOG_ERR, "Error received message is inconsistent (payload=%u, uncomp=%u)",
                  Message_getU32(message, MESSAGE_LENGTH_OFFSET), uncompressed);
        return false;
    }
    ReceiveArea_predict(state, message, uncompressed, compressed == 0 && !Connection_getTls(connId));
    frame->message = reinterpret_cast<const Message *>(message);
    return true;
}

// Reads one frame into *frame; false when the thread is to end (every reason is logged
// here). A predicted OUT request is tried first, then a frame of the predicted size, then
// the usual way: header, then body.
bool receiveFrame(uint16_t connId, ReceiveState &state, ReceivedFrame *frame)
{
    uint8_t header[FRAME_HEADER_SIZE];
    errno = 0;
    ReceiveFailure failure;
    PredictedRead predicted = ReceiveArea_readFrame(connId, state, header, frame, &failure);
    if (predicted == PREDICTED_FRAME) {
        // Checked against the prediction: uncompressed, and of a request whose header
        // gives the same sizes as its frame.
        state.sameSize = Receive_sameSizeAfter(static_cast<uint64_t>(state.areaPrefix) + state.areaPlace.length);
        return true;
    }
    uint8_t *atOnce = nullptr;
    uint32_t have = 0;
    if (predicted == PREDICTED_NONE)
        predicted = readSameSize(connId, state, header, &atOnce, &have, &failure);
    if (predicted == PREDICTED_NONE) {
        int result = Receive_exactly(connId, state, header, FRAME_HEADER_SIZE);
        if (result <= 0)
            failure = ReceiveFailure{result, true, errno};
    }
    if (failure.result <= 0) {
        logReceiveFailure(connId, failure);
        return false;
    }
    return receiveBody(connId, state, header, atOnce, have, frame);
}

} // namespace

void *connectionReceiveThread(void *idCopy)
{
    uint16_t connId = *static_cast<uint16_t *>(idCopy);
    bool trace = TCPServer_traceMessages();
    auto state = std::make_unique<ReceiveState>();
    while (!Connection_getFlag(connId, FLAG_CLOSING)) {
        ReceivedFrame frame;
        if (!receiveFrame(connId, *state, &frame))
            break;
        Connection_touchIfIdle(connId);
        // Only the header is read: it is there whether or not the data went to an area.
        if (trace)
            Log_print(LOG_DEBUG, "rx:t=%d,a=%u,s=%u", Message_type(frame.message), Message_address(frame.message),
                      Message_payloadLength(frame.message));
        const TCPServerProtocol *protocol = Connection_protocol();
        if (frame.outData.area)
            ReceiveArea_dispatch(connId, frame, protocol != nullptr);
        else if (protocol)
            protocol->dispatch(connId, frame.message);
        // The handler is done with the message: a buffer grown for a large one goes.
        Connection_releaseLargeBuffer(connId, BUFFER_RECEIVE);
        Connection_releaseLargeBuffer(connId, BUFFER_DECOMPRESS);
    }
    Connection_setFlag(connId, FLAG_RECEIVE_ENDED);
    free(idCopy);
    return nullptr;
}
