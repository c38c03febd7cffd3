// The connection table: the records of every live connection and their accessors (the
// send path is connection_send.cpp). A lookup shares the table and locks only its own
// record, so connections do not wait for one another.
#include "server/connection.h"
#include "server/tcp_server.h"
#include "server/tls.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "runtime/util.h"
#include "server/message.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// The table: every live record, found by id in one step and kept in order of arrival.
struct Table {
    // Shared for a lookup (then the record's own lock is taken), exclusive to add or remove
    // a record, so a record is never freed under a lookup. Writers are preferred so a
    // removal is not kept waiting by a stream of lookups; a thread never takes it twice.
    pthread_rwlock_t lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    Connection *byId[65536] = {}; /* protected by lock */
    std::vector<Connection *> order; /* protected by lock */
};

Table *table = nullptr;

// Guards each record's napGeneration and napWake: ends the naps of a connection's ping and
// monitor threads when a flag that stops them is set, so a stop does not wait out a nap
// per connection. Separate from the table and record locks, which a nap never holds, and
// taken with no other lock held but the table's (shared).
std::mutex napMutex;

class SharedTableLock {
public:
    explicit SharedTableLock(Table &t) : table_(t) { pthread_rwlock_rdlock(&table_.lock); }
    ~SharedTableLock() { pthread_rwlock_unlock(&table_.lock); }
    SharedTableLock(const SharedTableLock &) = delete;
    SharedTableLock &operator=(const SharedTableLock &) = delete;

private:
    Table &table_;
};

class ExclusiveTableLock {
public:
    explicit ExclusiveTableLock(Table &t) : table_(t) { pthread_rwlock_wrlock(&table_.lock); }
    ~ExclusiveTableLock() { pthread_rwlock_unlock(&table_.lock); }
    ExclusiveTableLock(const ExclusiveTableLock &) = delete;
    ExclusiveTableLock &operator=(const ExclusiveTableLock &) = delete;

private:
    Table &table_;
};

} // namespace

// The one lookup, under the table lock (shared) and the record's own lock; see
// withConnectionHeld in connection.h.
bool ConnectionTable_visit(uint16_t connId, ConnectionVisit visit, void *context)
{
    if (!table || connId == 0)
        return false;
    SharedTableLock hold(*table);
    Connection *record = table->byId[connId];
    if (!record)
        return false;
    std::unique_lock<std::mutex> held(record->lock);
    visit(context, *record, held);
    return true;
}

namespace {

// Runs f(record) on every record, in table order, each under its own lock.
template <typename F> void forEachConnection(F &&f)
{
    if (!table)
        return;
    SharedTableLock hold(*table);
    for (Connection *record : table->order) {
        std::lock_guard<std::mutex> recordLock(record->lock);
        f(*record);
    }
}

// The id of the first record in table order for which match(record) holds; 0 when none.
// For the fields that never change, read without the record's lock.
template <typename F> uint16_t findFixed(F &&match)
{
    if (!table)
        return 0;
    SharedTableLock hold(*table);
    for (Connection *record : table->order)
        if (match(*record))
            return record->id;
    return 0;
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

// The record's fields, indexed by the enums of connection.h.
constexpr uint8_t Connection::*kFlagFields[] = {
    &Connection::closing, &Connection::sendEnded, &Connection::receiveEnded, &Connection::idle,
    &Connection::removalHandedOver,
};
static_assert(sizeof kFlagFields / sizeof kFlagFields[0] == FLAG_COUNT);

struct ThreadField {
    pthread_t Connection::*handle;
    uint8_t Connection::*started;
};
constexpr ThreadField kThreadFields[] = {
    {&Connection::sendThread, &Connection::sendStarted},
    {&Connection::receiveThread, &Connection::receiveStarted},
    {&Connection::pingThread, &Connection::pingStarted},
    {&Connection::monitorThread, &Connection::monitorStarted},
};
static_assert(sizeof kThreadFields / sizeof kThreadFields[0] == THREAD_COUNT);

int idInUseCb(uint16_t id, void *)
{
    if (!table)
        return 0;
    SharedTableLock hold(*table);
    return table->byId[id] != nullptr;
}

} // namespace

void ConnectionTable_create(void)
{
    if (!table)
        table = new Table;
}

void ConnectionTable_destroy(void)
{
    delete table;
    table = nullptr;
}

uint32_t ConnectionTable_count(void)
{
    if (!table)
        return 0;
    SharedTableLock hold(*table);
    return static_cast<uint32_t>(table->order.size());
}

Connection *Connection_create(struct ssl_st *tls, int socket, const struct sockaddr_storage *peerAddress)
{
    auto *record = new (std::nothrow) Connection{};
    if (!record)
        return nullptr;
    record->id = Util_nextIdExcept(idInUseCb, nullptr);
    if (record->id == 0) {
        delete record;
        return nullptr;
    }
    Util_generateUuid(record->uuid);
    record->tls = tls;
    record->socket = socket;
    memcpy(&record->peerAddress, peerAddress, sizeof record->peerAddress);
    record->sendQueue = SyncList_create();
    record->compressionLimit = ConfigKey_getInt(&CONFIG_COMPRESSION_LIMIT);
    record->devicePasswords = SyncList_create();
    nowMonotonic(&record->lastActivity);
    return record;
}

void ConnectionTable_append(Connection *record)
{
    ExclusiveTableLock hold(*table);
    table->byId[record->id] = record;
    table->order.push_back(record);
}

int Connection_getFlag(uint16_t connId, ConnectionFlag flag)
{
    int value = 1;
    withConnection(connId, [&](Connection &c) { value = c.*kFlagFields[flag]; });
    return value;
}

void Connection_setFlag(uint16_t connId, ConnectionFlag flag)
{
    withConnectionHeld(connId, [&](Connection &c, std::unique_lock<std::mutex> &held) {
        c.*kFlagFields[flag] = 1;
        if (flag != FLAG_CLOSING && flag != FLAG_REMOVAL_HANDED_OVER)
            return;
        // The table lock, still held, keeps the record; the nap mutex is never taken under
        // the record's lock.
        held.unlock();
        std::lock_guard<std::mutex> lock(napMutex);
        c.napGeneration++;
        c.napWake.notify_all();
    });
}

bool Connection_napUnless(uint16_t connId, ConnectionFlag wake, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    Connection *record = nullptr;
    withConnection(connId, [&](Connection &c) { record = &c; });
    if (!record)
        return false;
    for (;;) {
        // The generation is read before the flags: a flag set after this look ends the wait.
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(napMutex);
            seen = record->napGeneration;
        }
        if (Connection_getFlag(connId, FLAG_CLOSING) || Connection_getFlag(connId, wake))
            return false;
        std::unique_lock<std::mutex> lock(napMutex);
        if (!record->napWake.wait_until(lock, deadline, [&] { return record->napGeneration != seen; }))
            return true;
    }
}

int Connection_takeFlag(uint16_t connId, ConnectionFlag flag)
{
    int value = 0;
    withConnection(connId, [&](Connection &c) {
        value = c.*kFlagFields[flag];
        c.*kFlagFields[flag] = 0;
    });
    return value;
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

bool Connection_getThread(uint16_t connId, ConnectionThread which, pthread_t *out)
{
    bool started = false;
    withConnection(connId, [&](Connection &c) {
        if (c.*kThreadFields[which].started) {
            *out = c.*kThreadFields[which].handle;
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
        error = Thread_create(&(c.*kThreadFields[which].handle), body, idCopy);
        if (error == 0)
            c.*kThreadFields[which].started = 1;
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
    return findFixed([&](const Connection &c) { return memcmp(c.uuid, uuid, 16) == 0; });
}

bool ConnectionTable_hasPeer(const struct sockaddr_storage *peerAddress)
{
    return findFixed([&](const Connection &c) {
        return memcmp(&c.peerAddress, peerAddress, sizeof(sockaddr_storage)) == 0;
    }) != 0;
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
            SyncList_clear(c.sendQueue, SyncList_freeElementCb, nullptr);
            SyncList_destroy(c.sendQueue);
            c.sendQueue = nullptr;
            c.queuedBytes = 0;
            c.unsent = 0;
            c.resumeMessage = nullptr;
            c.resumeOffset = 0;
            c.resumeRaw = 0;
            c.sentAhead = nullptr;
        }
        if (c.devicePasswords) {
            SyncList_clear(c.devicePasswords, DevicePassword_freeCb, nullptr);
            SyncList_destroy(c.devicePasswords);
            c.devicePasswords = nullptr;
        }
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

void Connection_shutdownSocket(uint16_t connId)
{
    withConnection(connId, [](Connection &c) {
        if (c.socket >= 0)
            shutdown(c.socket, SHUT_RDWR);
    });
}

void Connection_closeSocket(uint16_t connId)
{
    withConnectionHeld(connId, [](Connection &c, std::unique_lock<std::mutex> &held) {
        // The number must not be handed out again while a sender still writes on it.
        c.writeDone.wait(held, [&c] { return !c.writing; });
        if (c.socket >= 0) {
            close(c.socket);
            c.socket = -1;
        }
    });
}

void Connection_releaseTls(uint16_t connId)
{
    struct ssl_st *tls = nullptr;
    withConnection(connId, [&](Connection &c) {
        tls = c.tls;
        c.tls = nullptr;
    });
    Tls_release(tls);
}

void ConnectionTable_removeAndFree(uint16_t connId)
{
    if (!table || connId == 0)
        return;
    Connection *record;
    {
        // Once the exclusive lock is held no lookup holds the record.
        ExclusiveTableLock hold(*table);
        record = table->byId[connId];
        if (!record)
            return;
        table->byId[connId] = nullptr;
        std::erase(table->order, record);
    }
    delete record;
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

namespace {

// Whether the peer has closed its side: its FIN has arrived (or the connection was reset),
// although the receive thread may still be reading requests sent before it. Asked without
// waiting, under the record's lock, so the socket is not closed (and its number reused)
// meanwhile.
bool peerHasClosed(int socket)
{
    if (socket < 0)
        return true;
    struct pollfd state = {socket, POLLRDHUP, 0};
    int ready = poll(&state, 1, 0);
    return ready > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

bool TCPServer_isOpen(uint16_t connId)
{
    bool open = false;
    withConnection(connId, [&](Connection &c) {
        open = !c.removing && !c.closing && !c.receiveEnded && !peerHasClosed(c.socket);
    });
    return open;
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
        SyncList_replace(c.devicePasswords, match, DevicePassword_freeCb, nullptr, entry, nullptr, nullptr, entry);
        stored = true;
    });
    if (!stored)
        DevicePassword_freeCb(entry, nullptr);
}

namespace {

// Whole seconds since the kernel last took in data on a TCP socket, or -1 when the socket
// cannot say (a socket pair). A client cannot answer a ping while it is in the middle of a
// frame, and on a slow link a large frame takes longer than any timeout: its bytes coming
// in are what shows it is alive, whether or not a read has taken them yet.
double socketQuietSeconds(int socket)
{
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(struct tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return -1;
    return static_cast<double>(info.tcpi_last_data_recv / 1000);
}

} // namespace

double TCPServer_getIdleSeconds(uint16_t connId)
{
    double idle = 2147483647.0;
    withConnection(connId, [&](Connection &c) {
        struct timespec now;
        nowMonotonic(&now);
        idle = static_cast<double>(now.tv_sec - c.lastActivity.tv_sec);
        // Under the record's lock: the socket is not closed meanwhile.
        double quiet = socketQuietSeconds(c.socket);
        if (quiet >= 0 && quiet < idle)
            idle = quiet;
    });
    return idle;
}
