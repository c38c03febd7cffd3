// The connection table: the records of every live connection, their accessors and the
// send interface.
#include "server/connection.h"
#include "server/tcp_server.h"

#include "devices/passwords.h"
#include "protocol/message.h"
#include "runtime/log.h"
#include "runtime/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

SyncList *table = nullptr;

int matchIdCb(const void *element, const void *key)
{
    return static_cast<const Connection *>(element)->id == *static_cast<const uint16_t *>(key);
}

int matchUuidCb(const void *element, const void *key)
{
    return memcmp(static_cast<const Connection *>(element)->uuid, key, 16) == 0;
}

int matchPeerCb(const void *element, const void *key)
{
    return memcmp(&static_cast<const Connection *>(element)->peerAddress, key, sizeof(sockaddr_storage)) == 0;
}

// Runs f(record) under the table lock on the record with this id; false when absent.
template <typename F> bool withConnection(uint16_t connId, F &&f)
{
    if (!table || connId == 0)
        return false;
    struct Context {
        F *f;
        bool found;
    } context{&f, false};
    SyncList_forEach(
        table, matchIdCb,
        [](void *element, void *arg) {
            auto *ctx = static_cast<Context *>(arg);
            ctx->found = true;
            (*ctx->f)(*static_cast<Connection *>(element));
        },
        &connId, &context, 1);
    return context.found;
}

// Runs f(record) under the table lock on every record, in table order.
template <typename F> void forEachConnection(F &&f)
{
    if (!table)
        return;
    SyncList_forEach(
        table, nullptr, [](void *element, void *arg) { (*static_cast<F *>(arg))(*static_cast<Connection *>(element)); },
        nullptr, &f, 0);
}

void nowMonotonic(struct timespec *out)
{
    clock_gettime(CLOCK_MONOTONIC, out);
}

void copyText63(char field[64], const char *text)
{
    size_t length = strnlen(text, 63);
    memset(field, 0, 63);
    memcpy(field, text, length);
    field[63] = '\0';
}

uint8_t **bufferField(Connection &c, ConnectionBuffer which, uint32_t **capacity)
{
    switch (which) {
    case BUFFER_RECEIVE:
        *capacity = &c.receiveCapacity;
        return &c.receiveBuffer;
    case BUFFER_DECOMPRESS:
        *capacity = &c.decompressCapacity;
        return &c.decompressBuffer;
    case BUFFER_COMPRESS:
    default:
        *capacity = &c.compressCapacity;
        return &c.compressBuffer;
    }
}

uint8_t *flagField(Connection &c, ConnectionFlag flag)
{
    switch (flag) {
    case FLAG_CLOSING:
        return &c.closing;
    case FLAG_SEND_ENDED:
        return &c.sendEnded;
    case FLAG_RECEIVE_ENDED:
        return &c.receiveEnded;
    case FLAG_IDLE:
    default:
        return &c.idle;
    }
}

void threadField(Connection &c, ConnectionThread which, pthread_t **handle, uint8_t **started)
{
    switch (which) {
    case THREAD_SEND:
        *handle = &c.sendThread;
        *started = &c.sendStarted;
        break;
    case THREAD_RECEIVE:
        *handle = &c.receiveThread;
        *started = &c.receiveStarted;
        break;
    case THREAD_PING:
        *handle = &c.pingThread;
        *started = &c.pingStarted;
        break;
    case THREAD_MONITOR:
    default:
        *handle = &c.monitorThread;
        *started = &c.monitorStarted;
        break;
    }
}

int idInUseCb(uint16_t id, void *)
{
    return SyncList_any(table, matchIdCb, &id);
}

// A password is zeroed before its memory goes back to the allocator.
void freePassword(void *element, void *)
{
    if (element)
        explicit_bzero(element, sizeof(DevicePassword));
    free(element);
}

void freeMessageCb(void *element, void *)
{
    free(element);
}

// A connection whose client does not read its replies would keep its queue growing;
// its removal runs on a thread of its own since the sender may be one of the
// connection's own threads, which the removal joins.
void *sendQueueOverflowThread(void *idCopy)
{
    uint16_t id = *static_cast<uint16_t *>(idCopy);
    free(idCopy);
    Connection_removeClaimed(id, "send queue full");
    return nullptr;
}

void startOverflowRemoval(uint16_t connId)
{
    auto *idCopy = static_cast<uint16_t *>(malloc(sizeof(uint16_t)));
    if (idCopy)
        *idCopy = connId;
    pthread_t thread;
    int error = idCopy ? pthread_create(&thread, nullptr, sendQueueOverflowThread, idCopy) : ENOMEM;
    if (error != 0) {
        free(idCopy);
        Log_print(3, "Error %d starting the removal of connection %u, %s", error, connId, strerror(error));
        // Stop the connection at least and hand the removal back to the stop.
        Connection_setFlag(connId, FLAG_CLOSING);
        Connection_shutdownSocket(connId);
        withConnection(connId, [](Connection &c) { c.removing = 0; });
        return;
    }
    pthread_detach(thread);
}

} // namespace

void ConnectionTable_create(void)
{
    if (!table)
        table = SyncList_create();
}

void ConnectionTable_destroy(void)
{
    if (!table)
        return;
    SyncList_destroy(table);
    table = nullptr;
}

SyncList *ConnectionTable_list(void)
{
    return table;
}

uint32_t ConnectionTable_count(void)
{
    return table ? SyncList_count(table) : 0;
}

Connection *Connection_create(struct ssl_st *tls, int socket, const struct sockaddr_storage *peerAddress)
{
    auto *record = static_cast<Connection *>(calloc(1, sizeof(Connection)));
    if (!record)
        return nullptr;
    record->id = Util_nextIdExcept(idInUseCb, nullptr);
    if (record->id == 0) {
        free(record);
        return nullptr;
    }
    Util_generateUuid(record->uuid);
    record->tls = tls;
    record->socket = socket;
    memcpy(&record->peerAddress, peerAddress, sizeof record->peerAddress);
    record->sendQueue = SyncList_create();
    record->devicePasswords = SyncList_create();
    nowMonotonic(&record->lastActivity);
    return record;
}

void ConnectionTable_append(Connection *record)
{
    SyncList_append(table, record);
}

int Connection_getFlag(uint16_t connId, ConnectionFlag flag)
{
    int value = 1;
    withConnection(connId, [&](Connection &c) { value = *flagField(c, flag); });
    return value;
}

void Connection_setFlag(uint16_t connId, ConnectionFlag flag)
{
    withConnection(connId, [&](Connection &c) { *flagField(c, flag) = 1; });
}

void Connection_touchIfIdle(uint16_t connId)
{
    withConnection(connId, [](Connection &c) {
        if (c.idle) {
            nowMonotonic(&c.lastActivity);
            c.idle = 0;
        }
    });
}

int Connection_getSocket(uint16_t connId)
{
    int socket = -1;
    withConnection(connId, [&](Connection &c) { socket = c.socket; });
    return socket;
}

struct ssl_st *Connection_getTls(uint16_t connId)
{
    struct ssl_st *tls = nullptr;
    withConnection(connId, [&](Connection &c) { tls = c.tls; });
    return tls;
}

SyncList *Connection_getSendQueue(uint16_t connId)
{
    SyncList *queue = nullptr;
    withConnection(connId, [&](Connection &c) { queue = c.sendQueue; });
    return queue;
}

bool Connection_getTransport(uint16_t connId, int *socket, struct ssl_st **tls)
{
    return withConnection(connId, [&](Connection &c) {
        *socket = c.socket;
        *tls = c.tls;
    });
}

bool Connection_getReadState(uint16_t connId, int *socket, struct ssl_st **tls, uint8_t **receiveBuffer)
{
    bool open = false;
    withConnection(connId, [&](Connection &c) {
        if (c.closing)
            return;
        open = true;
        *socket = c.socket;
        *tls = c.tls;
        if (receiveBuffer)
            *receiveBuffer = c.receiveBuffer;
    });
    return open;
}

uint8_t *Connection_getBuffer(uint16_t connId, ConnectionBuffer which)
{
    uint8_t *buffer = nullptr;
    withConnection(connId, [&](Connection &c) {
        uint32_t *capacity;
        buffer = *bufferField(c, which, &capacity);
    });
    return buffer;
}

uint8_t *Connection_growBuffer(uint16_t connId, ConnectionBuffer which, uint32_t n)
{
    uint8_t *buffer = nullptr;
    withConnection(connId, [&](Connection &c) {
        uint32_t *capacity;
        uint8_t **field = bufferField(c, which, &capacity);
        if (*capacity < n || !*field) {
            free(*field);
            *field = static_cast<uint8_t *>(malloc(n ? n : 1));
            *capacity = *field ? n : 0;
        }
        buffer = *field;
    });
    return buffer;
}

bool Connection_getThread(uint16_t connId, ConnectionThread which, pthread_t *out)
{
    bool started = false;
    withConnection(connId, [&](Connection &c) {
        pthread_t *handle;
        uint8_t *flag;
        threadField(c, which, &handle, &flag);
        if (*flag) {
            *out = *handle;
            started = true;
        }
    });
    return started;
}

int Connection_startThread(uint16_t connId, ConnectionThread which, void *(*body)(void *))
{
    int error = ESRCH;
    withConnection(connId, [&](Connection &c) {
        auto *idCopy = static_cast<uint16_t *>(malloc(sizeof(uint16_t)));
        if (!idCopy) {
            error = ENOMEM;
            return;
        }
        *idCopy = connId;
        pthread_t *handle;
        uint8_t *started;
        threadField(c, which, &handle, &started);
        error = pthread_create(handle, nullptr, body, idCopy);
        if (error == 0)
            *started = 1;
        else
            free(idCopy);
    });
    return error;
}

uint16_t ConnectionTable_firstUnclaimed(void)
{
    uint16_t id = 0;
    forEachConnection([&](Connection &c) {
        if (id == 0 && !c.removing)
            id = c.id;
    });
    return id;
}

uint16_t ConnectionTable_findUuid(const uint8_t uuid[16])
{
    uint16_t id = 0;
    if (!table)
        return 0;
    SyncList_forEach(
        table, matchUuidCb, [](void *element, void *arg) { *static_cast<uint16_t *>(arg) = static_cast<Connection *>(element)->id; },
        uuid, &id, 1);
    return id;
}

bool ConnectionTable_hasPeer(const struct sockaddr_storage *peerAddress)
{
    return table && SyncList_any(table, matchPeerCb, peerAddress);
}

void Connection_stopSendQueue(uint16_t connId)
{
    withConnection(connId, [](Connection &c) {
        if (c.sendQueue)
            SyncList_append(c.sendQueue, nullptr);
    });
}

void Connection_destroyLists(uint16_t connId)
{
    withConnection(connId, [](Connection &c) {
        if (c.sendQueue) {
            SyncList_clear(c.sendQueue, freeMessageCb, nullptr);
            SyncList_destroy(c.sendQueue);
            c.sendQueue = nullptr;
            c.queuedBytes = 0;
        }
        if (c.devicePasswords) {
            SyncList_clear(c.devicePasswords, freePassword, nullptr);
            SyncList_destroy(c.devicePasswords);
            c.devicePasswords = nullptr;
        }
    });
}

void Connection_freeBuffers(uint16_t connId)
{
    withConnection(connId, [](Connection &c) {
        free(c.receiveBuffer);
        free(c.decompressBuffer);
        free(c.compressBuffer);
        c.receiveBuffer = c.decompressBuffer = c.compressBuffer = nullptr;
        c.receiveCapacity = c.decompressCapacity = c.compressCapacity = 0;
    });
}

int Connection_claimRemoval(uint16_t connId)
{
    int owned = 0;
    withConnection(connId, [&](Connection &c) {
        if (!c.removing) {
            c.removing = 1;
            owned = 1;
        }
    });
    return owned;
}

void Connection_dequeued(uint16_t connId, uint64_t bytes)
{
    withConnection(connId, [&](Connection &c) { c.queuedBytes = c.queuedBytes > bytes ? c.queuedBytes - bytes : 0; });
}

void Connection_shutdownSocket(uint16_t connId)
{
    withConnection(connId, [](Connection &c) {
        if (c.socket >= 0)
            shutdown(c.socket, SHUT_RDWR);
    });
}

void Connection_closeSocket(uint16_t connId)
{
    withConnection(connId, [](Connection &c) {
        if (c.socket >= 0) {
            close(c.socket);
            c.socket = -1;
        }
    });
}

void Connection_releaseTls(uint16_t connId)
{
    // The TLS layer shuts its object down and frees it (with its context) here.
    withConnection(connId, [](Connection &c) { c.tls = nullptr; });
}

void ConnectionTable_removeAndFree(uint16_t connId)
{
    if (table)
        SyncList_removeIf(table, matchIdCb, SyncList_freeElementCb, &connId, nullptr);
}

// ---- send interface ----

void TCPServer_send(uint16_t connId, Message *message)
{
    if (!message)
        return;
    uint64_t size = Message_totalSize(message);
    bool queued = false;
    bool overflow = false;
    withConnection(connId, [&](Connection &c) {
        // Once the send thread has ended nothing would ever write the message.
        if (!c.sendQueue || c.sendEnded || c.closing)
            return;
        if (c.queuedBytes + size > SEND_QUEUE_LIMIT) {
            if (!c.removing) {
                c.removing = 1;
                overflow = true;
            }
            return;
        }
        c.queuedBytes += size;
        SyncList_append(c.sendQueue, message);
        queued = true;
    });
    if (!queued)
        free(message);
    if (overflow)
        startOverflowRemoval(connId);
}

void TCPServer_broadcast(Message *message)
{
    if (!message)
        return;
    std::vector<uint16_t> ids;
    forEachConnection([&](Connection &c) { ids.push_back(c.id); });
    for (uint16_t id : ids) {
        Message *copy = Message_copy(message);
        if (copy)
            TCPServer_send(id, copy);
    }
    free(message);
}

void TCPServer_sendByUuid(const uint8_t uuid[16], Message *message)
{
    uint16_t id = ConnectionTable_findUuid(uuid);
    if (id == 0) {
        free(message);
        return;
    }
    TCPServer_send(id, message);
}

void TCPServer_touch(uint16_t connId)
{
    withConnection(connId, [](Connection &c) { nowMonotonic(&c.lastActivity); });
}

void TCPServer_getClientId(uint16_t connId, char out[64])
{
    withConnection(connId, [&](Connection &c) { memcpy(out, c.clientId, 64); });
}

void TCPServer_setClientId(uint16_t connId, const char *text)
{
    withConnection(connId, [&](Connection &c) { copyText63(c.clientId, text); });
}

void TCPServer_getClientInfo(uint16_t connId, char out[64])
{
    withConnection(connId, [&](Connection &c) { memcpy(out, c.clientInfo, 64); });
}

void TCPServer_setClientInfo(uint16_t connId, const char *text)
{
    withConnection(connId, [&](Connection &c) { copyText63(c.clientInfo, text); });
}

void TCPServer_getConnectionUuid(uint16_t connId, uint8_t out[16])
{
    withConnection(connId, [&](Connection &c) { memcpy(out, c.uuid, 16); });
}

void TCPServer_getPeerAddress(uint8_t out[128], uint16_t connId)
{
    memset(out, 0, 128);
    withConnection(connId, [&](Connection &c) { memcpy(out, &c.peerAddress, 128); });
}

void TCPServer_forEachPassword(uint16_t connId, const void *key, SyncListPredicate match, SyncListAction action,
                               void *arg)
{
    withConnection(connId, [&](Connection &c) {
        if (c.devicePasswords)
            SyncList_forEach(c.devicePasswords, match, action, key, arg, 1);
    });
}

void TCPServer_replacePassword(uint16_t connId, SyncListPredicate match, DevicePassword *entry)
{
    bool stored = false;
    withConnection(connId, [&](Connection &c) {
        if (!c.devicePasswords)
            return;
        SyncList_replace(c.devicePasswords, match, freePassword, nullptr, entry, nullptr, nullptr, entry);
        stored = true;
    });
    if (!stored)
        freePassword(entry, nullptr);
}

double TCPServer_getIdleSeconds(uint16_t connId)
{
    double idle = 2147483647.0;
    withConnection(connId, [&](Connection &c) {
        struct timespec now;
        nowMonotonic(&now);
        idle = static_cast<double>(now.tv_sec - c.lastActivity.tv_sec);
    });
    return idle;
}
