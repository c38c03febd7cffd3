// Frames on a connection's stream: the receive thread reads, decompresses and dispatches
// them, the send thread compresses and writes what is queued. A frame is an 8-byte
// header (compressed size, uncompressed size; u32 little-endian) and a body that is the
// message itself (compressed size 0) or its LZ4 block.
#include "server/connection.h"
#include "server/tcp_server.h"
#include "server/tls.h"

#include "devices/device_manager.h"
#include "protocol/message.h"
#include "protocol/protocol.h"
#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <lz4.h>
#include <pthread.h>
#include <sys/socket.h>

namespace {

constexpr uint32_t kFrameHeaderSize = 8;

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

int sendAll(uint16_t connId, const uint8_t *buffer, uint32_t length, bool more)
{
    uint32_t done = 0;
    int last = 1;
    int socket;
    struct ssl_st *tls;
    if (!Connection_getTransport(connId, &socket, &tls))
        return 0;
    while (done < length) {
        ssize_t result = transportWrite(socket, tls, buffer + done, length - done, more);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return static_cast<int>(result);
        done += static_cast<uint32_t>(result);
        last = static_cast<int>(result);
    }
    return last;
}

bool silentEnd(uint16_t connId, ConnectionFlag otherEnded)
{
    return Connection_getFlag(connId, FLAG_CLOSING) || Connection_getFlag(connId, otherEnded);
}

void logReceiveFailure(uint16_t connId, bool header, int result, int error)
{
    if (silentEnd(connId, FLAG_SEND_ENDED))
        return;
    if (header) {
        if (result == 0)
            Log_print(6, "Connection %d remotely disconnected gracefully (rx msg size)", connId);
        else if (error == ECONNRESET)
            Log_print(6, "Connection %d remotely disconnected abruptly (rx msg size)", connId);
        else
            Log_print(6, "Connection %d receiving msg size didnt complete due to error %d, %s", connId, error,
                      strerror(error));
    } else {
        if (result < 0 && error == ECONNRESET)
            Log_print(6, "Connection %d remotely disconnected abruptly (rx msg data)", connId);
        else
            Log_print(6, "Connection %d receiving msg data didnt complete due to error %d, %s", connId, error,
                      strerror(error));
    }
}

void logSendFailure(uint16_t connId, bool header, int result, int error)
{
    if (silentEnd(connId, FLAG_RECEIVE_ENDED))
        return;
    if (result == 0)
        Log_print(6, "Connection %d remotely disconnected gracefully (tx)", connId);
    else if (header)
        Log_print(6, "Connection %d sending msg size didnt complete due to error %d, %s", connId, error,
                  strerror(error));
    else
        Log_print(6, "Connection %d sending msg data didnt complete due to error %d, %s", connId, error,
                  strerror(error));
}

// Reads one frame and returns its message, or NULL when the thread is to end (every
// reason is logged here).
const Message *receiveFrame(uint16_t connId)
{
    uint8_t header[kFrameHeaderSize];
    errno = 0;
    int result = Connection_recvAll(connId, header, kFrameHeaderSize);
    if (result <= 0) {
        logReceiveFailure(connId, true, result, errno);
        return nullptr;
    }
    uint32_t compressed = Message_getU32(header, 0);
    uint32_t uncompressed = Message_getU32(header, 4);
    if (compressed > FRAME_LIMIT || uncompressed > FRAME_LIMIT) {
        Log_print(3, "Error received message is too big (comp=%u, uncomp=%u)", compressed, uncompressed);
        return nullptr;
    }
    if (uncompressed < MESSAGE_HEADER_SIZE) {
        Log_print(3, "Error received message is too small (comp=%u, uncomp=%u)", compressed, uncompressed);
        return nullptr;
    }
    uint32_t bodySize = compressed != 0 ? compressed : uncompressed;
    uint8_t *body = Connection_growBuffer(connId, BUFFER_RECEIVE, bodySize);
    if (!body) {
        Log_print(3, "Error allocating %u bytes to receive a message on connection %u", bodySize, connId);
        return nullptr;
    }
    errno = 0;
    result = Connection_recvAll(connId, body, bodySize);
    if (result <= 0) {
        // A stream that ends inside the frame is reported with the error it left.
        logReceiveFailure(connId, false, result, errno);
        return nullptr;
    }
    const uint8_t *message = body;
    if (compressed != 0) {
        uint8_t *plain = Connection_growBuffer(connId, BUFFER_DECOMPRESS, uncompressed);
        if (!plain) {
            Log_print(3, "Error allocating %u bytes to decompress a message on connection %u", uncompressed, connId);
            return nullptr;
        }
        int produced = LZ4_decompress_safe(reinterpret_cast<const char *>(body), reinterpret_cast<char *>(plain),
                                           static_cast<int>(compressed), static_cast<int>(uncompressed));
        if (produced < 0 || static_cast<uint32_t>(produced) != uncompressed) {
            Log_print(3, "Error decompressing message");
            return nullptr;
        }
        message = plain;
    }
    uint64_t needed = MESSAGE_HEADER_SIZE + static_cast<uint64_t>(Message_getU32(message, MESSAGE_LENGTH_OFFSET));
    if (needed > uncompressed) {
        Log_print(3, "Error received message is inconsistent (payload=%u, uncomp=%u)",
                  Message_getU32(message, MESSAGE_LENGTH_OFFSET), uncompressed);
        return nullptr;
    }
    return reinterpret_cast<const Message *>(message);
}

// Writes one message as a frame; false when the thread is to end (logged here).
bool sendFrame(uint16_t connId, const Message *message, uint32_t total, int compressionLimit)
{
    uint8_t header[kFrameHeaderSize];
    const uint8_t *body = Message_bytes(message);
    uint32_t bodySize = total;
    Message_putU32(header, 0, 0);
    Message_putU32(header, 4, total);
    // Unsigned on purpose: a negative limit turns compression off, 0 compresses all.
    if (total > static_cast<uint32_t>(compressionLimit)) {
        uint8_t *packed = Connection_growBuffer(connId, BUFFER_COMPRESS, total);
        if (packed) {
            int size = LZ4_compress_default(reinterpret_cast<const char *>(body), reinterpret_cast<char *>(packed),
                                            static_cast<int>(total), static_cast<int>(total));
            if (size > 0) {
                Message_putU32(header, 0, static_cast<uint32_t>(size));
                body = packed;
                bodySize = static_cast<uint32_t>(size);
            }
        }
    }
    errno = 0;
    int result = sendAll(connId, header, kFrameHeaderSize, true);
    if (result <= 0) {
        logSendFailure(connId, true, result, errno);
        return false;
    }
    errno = 0;
    result = Connection_sendAll(connId, body, bodySize);
    if (result <= 0) {
        logSendFailure(connId, false, result, errno);
        return false;
    }
    return true;
}

} // namespace

int Connection_recvAll(uint16_t connId, uint8_t *buffer, uint32_t length)
{
    uint32_t done = 0;
    int last = 1;
    while (done < length) {
        // One lookup per read: the closing flag, the transport and the buffer together.
        int socket;
        struct ssl_st *tls;
        uint8_t *target = buffer;
        if (!Connection_getReadState(connId, &socket, &tls, buffer ? nullptr : &target) || !target)
            return 0;
        ssize_t result = transportRead(socket, tls, target + done, length - done);
        if (result < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return -1;
        }
        if (result == 0)
            return 0;
        done += static_cast<uint32_t>(result);
        last = static_cast<int>(result);
    }
    return last;
}

int Connection_sendAll(uint16_t connId, const uint8_t *buffer, uint32_t length)
{
    return sendAll(connId, buffer, length, false);
}

void *connectionReceiveThread(void *idCopy)
{
    uint16_t connId = *static_cast<uint16_t *>(idCopy);
    bool trace = TCPServer_traceMessages();
    while (!Connection_getFlag(connId, FLAG_CLOSING)) {
        const Message *message = receiveFrame(connId);
        if (!message)
            break;
        Connection_touchIfIdle(connId);
        if (trace)
            Log_print(7, "rx:t=%d,a=%u,s=%u", Message_type(message), Message_address(message),
                      Message_payloadLength(message));
        Protocol_dispatch(connId, message);
    }
    Connection_setFlag(connId, FLAG_RECEIVE_ENDED);
    free(idCopy);
    return nullptr;
}

void *connectionSendThread(void *idCopy)
{
    uint16_t connId = *static_cast<uint16_t *>(idCopy);
    bool trace = TCPServer_traceMessages();
    int compressionLimit = ConfigKey_getInt(&CONFIG_COMPRESSION_LIMIT);
    SyncList *queue = Connection_getSendQueue(connId);
    while (queue && !Connection_getFlag(connId, FLAG_CLOSING)) {
        auto *message = static_cast<Message *>(SyncList_popFront(queue));
        if (!message)
            break;
        uint64_t total = Message_totalSize(message);
        Connection_dequeued(connId, total);
        if (total > FRAME_LIMIT) {
            Log_print(3, "Error processing message (type %u). It is too big (%u bytes) to transmit",
                      Message_type(message), static_cast<uint32_t>(total));
            free(message);
            break;
        }
        if (trace)
            Log_print(7, "tx:t=%d,a=%u,s=%u", Message_type(message), Message_address(message),
                      Message_payloadLength(message));
        bool sent = sendFrame(connId, message, static_cast<uint32_t>(total), compressionLimit);
        free(message);
        if (!sent)
            break;
    }
    Connection_setFlag(connId, FLAG_SEND_ENDED);
    free(idCopy);
    return nullptr;
}

int Connection_startThreads(uint16_t connId)
{
    static const struct {
        ConnectionThread which;
        void *(*body)(void *);
        const char *name;
    } kThreads[] = {
        {THREAD_SEND, connectionSendThread, "connectionSendThread"},
        {THREAD_RECEIVE, connectionReceiveThread, "connectionReceiveThread"},
        {THREAD_PING, connectionPingThread, "connectionPingThread"},
        {THREAD_MONITOR, pingMonitorThread, "pingMonitorThread"},
    };
    for (const auto &thread : kThreads) {
        int error = Connection_startThread(connId, thread.which, thread.body);
        if (error != 0) {
            Log_print(3, "Failed to create %s for connection %u due to error %d (%s)", thread.name, connId, error,
                      strerror(error));
            TCPServer_removeConnection(connId, "thread start failed");
            return 0;
        }
    }
    return 1;
}

int TCPServer_removeConnection(uint16_t connId, const char *reason)
{
    if (!Connection_claimRemoval(connId))
        return 0;
    Connection_removeClaimed(connId, reason);
    return 1;
}

void Connection_removeClaimed(uint16_t connId, const char *reason)
{
    DeviceManager_unbindConnection(connId);
    Connection_setFlag(connId, FLAG_CLOSING);
    Connection_shutdownSocket(connId);
    // A monitor that removes its own connection detaches itself instead of joining.
    auto joinThread = [connId](ConnectionThread which) {
        pthread_t thread;
        if (!Connection_getThread(connId, which, &thread))
            return;
        if (pthread_equal(thread, pthread_self()))
            pthread_detach(thread);
        else
            pthread_join(thread, nullptr);
    };
    joinThread(THREAD_RECEIVE);
    joinThread(THREAD_PING);
    joinThread(THREAD_MONITOR);
    Connection_stopSendQueue(connId);
    joinThread(THREAD_SEND);
    Connection_closeSocket(connId);
    Connection_destroyLists(connId);
    Connection_releaseTls(connId);
    Log_print(6, "Connection %u successfully removed (reason:%s)", connId, reason);
    Connection_freeBuffers(connId);
    ConnectionTable_removeAndFree(connId);
}
