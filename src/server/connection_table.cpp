// The connection table: the records of every live connection, their accessors and the
// send interface. A lookup shares the table and locks only its own record, so connections
// do not wait for one another.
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
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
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

// Ends the naps of the connections' ping and monitor threads when a flag that stops them
// is set, so a stop does not wait out a nap per connection. Separate from the table lock,
// which a nap never holds.
std::mutex napMutex;
std::condition_variable napCondition;
uint64_t napGeneration = 0; /* protected by napMutex */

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

// Runs f(record, held) on the record with this id, under the table lock (shared) and the
// record's own lock (`held`); false when absent. f may unlock `held` for a while (to wait
// on the record, or to write outside its lock): the table lock stays taken throughout,
// so the record is not freed meanwhile.
template <typename F> bool withConnectionHeld(uint16_t connId, F &&f)
{
    if (!table || connId == 0)
        return false;
    SharedTableLock hold(*table);
    Connection *record = table->byId[connId];
    if (!record)
        return false;
    std::unique_lock<std::mutex> held(record->lock);
    f(*record, held);
    return true;
}

// Runs f(record) on the record with this id under both locks; false when absent.
template <typename F> bool withConnection(uint16_t connId, F &&f)
{
    return withConnectionHeld(connId, [&f](Connection &record, std::unique_lock<std::mutex> &) { f(record); });
}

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

struct BufferField {
    uint8_t *Connection::*storage;
    uint32_t Connection::*capacity;
};
constexpr BufferField kBufferFields[] = {
    {&Connection::receiveBuffer, &Connection::receiveCapacity},
    {&Connection::decompressBuffer, &Connection::decompressCapacity},
    {&Connection::compressBuffer, &Connection::compressCapacity},
};
static_assert(sizeof kBufferFields / sizeof kBufferFields[0] == BUFFER_COUNT);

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

// Storage above BUFFER_KEEP_LIMIT is mapped on its own: freed, it goes back to the
// system at once, where malloc would keep it in the arena of the thread that used it
// (glibc raises its mapping threshold to the size of the largest block freed).
uint8_t *allocateStorage(uint32_t size)
{
    if (size <= BUFFER_KEEP_LIMIT)
        return static_cast<uint8_t *>(malloc(size ? size : 1));
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<uint8_t *>(mapped);
}

void freeBuffer(Connection &c, ConnectionBuffer which)
{
    uint8_t *&storage = c.*kBufferFields[which].storage;
    uint32_t &capacity = c.*kBufferFields[which].capacity;
    if (capacity > BUFFER_KEEP_LIMIT)
        munmap(storage, capacity);
    else
        free(storage);
    storage = nullptr;
    capacity = 0;
}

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
    withConnection(connId, [&](Connection &c) { c.*kFlagFields[flag] = 1; });
    if (flag == FLAG_CLOSING || flag == FLAG_REMOVAL_HANDED_OVER) {
        std::lock_guard<std::mutex> lock(napMutex);
        napGeneration++;
        napCondition.notify_all();
    }
}

bool Connection_napUnless(uint16_t connId, ConnectionFlag wake, int milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // The generation is read before the flags: a flag set after this look ends the wait.
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(napMutex);
            seen = napGeneration;
        }
        if (Connection_getFlag(connId, FLAG_CLOSING) || Connection_getFlag(connId, wake))
            return false;
        std::unique_lock<std::mutex> lock(napMutex);
        if (!napCondition.wait_until(lock, deadline, [&] { return napGeneration != seen; }))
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

uint8_t *Connection_getBuffer(uint16_t connId, ConnectionBuffer which)
{
    uint8_t *buffer = nullptr;
    withConnection(connId, [&](Connection &c) { buffer = c.*kBufferFields[which].storage; });
    return buffer;
}

uint8_t *Connection_growBuffer(uint16_t connId, ConnectionBuffer which, uint32_t n)
{
    uint8_t *buffer = nullptr;
    withConnection(connId, [&](Connection &c) {
        uint8_t *&storage = c.*kBufferFields[which].storage;
        // An OUT request took the receive buffer with it; the one it gave back before went
        // to the decompress buffer's place and serves now, so a stream of requests reads into
        // two buffers in turn instead of allocating one each.
        if (which == BUFFER_RECEIVE && !storage && c.decompressBuffer && c.decompressCapacity >= n &&
            c.decompressCapacity <= BUFFER_KEEP_LIMIT) {
            storage = c.decompressBuffer;
            c.receiveCapacity = c.decompressCapacity;
            c.decompressBuffer = nullptr;
            c.decompressCapacity = 0;
        }
        if (c.*kBufferFields[which].capacity < n || !storage) {
            freeBuffer(c, which);
            storage = allocateStorage(n);
            c.*kBufferFields[which].capacity = storage ? n : 0;
        }
        buffer = storage;
    });
    return buffer;
}

void Connection_releaseLargeBuffer(uint16_t connId, ConnectionBuffer which)
{
    withConnection(connId, [&](Connection &c) {
        if (c.*kBufferFields[which].capacity > BUFFER_KEEP_LIMIT)
            freeBuffer(c, which);
    });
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
            c.sentAhead = nullptr;
        }
        if (c.devicePasswords) {
            SyncList_clear(c.devicePasswords, DevicePassword_freeCb, nullptr);
            SyncList_destroy(c.devicePasswords);
            c.devicePasswords = nullptr;
        }
    });
}

void Connection_freeBuffers(uint16_t connId)
{
    withConnection(connId, [](Connection &c) {
        for (int which = 0; which < BUFFER_COUNT; which++)
            freeBuffer(c, static_cast<ConnectionBuffer>(which));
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

// ---- send interface ----

namespace {

// Frame and message bytes of a message the socket may take as it is: one the limit leaves
// plain, or a large one the connection sends plain for now (which uses up a skip: call
// once per message).
bool writableAsItIs(const Message *message, Connection &c)
{
    uint64_t size = Message_totalSize(message);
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
        if (c.unsent == 0 && !c.writing && !c.tls && c.socket >= 0) {
            uint32_t direct = 0;
            while (direct < count && writableAsItIs(messages[direct], c))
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
                    // The rest of this frame (all of it when the socket took nothing) is
                    // the send thread's, queued whatever the limit. A failed write is left
                    // to it too: it meets the error again and ends the connection's
                    // sending as it does for its own writes.
                    c.resumeMessage = messages[written];
                    c.resumeOffset = left;
                    c.queuedBytes += Message_totalSize(messages[written]);
                    c.unsent++;
                    SyncList_append(c.sendQueue, messages[written]);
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

void *TCPServer_takeRequestBuffer(uint16_t connId, const Message *message)
{
    void *taken = nullptr;
    withConnection(connId, [&](Connection &c) {
        for (ConnectionBuffer which : {BUFFER_RECEIVE, BUFFER_DECOMPRESS}) {
            uint8_t *&storage = c.*kBufferFields[which].storage;
            uint32_t &capacity = c.*kBufferFields[which].capacity;
            // Larger buffers are mapped on their own and cannot go to free().
            if (storage && storage == reinterpret_cast<const uint8_t *>(message) && capacity <= BUFFER_KEEP_LIMIT) {
                taken = storage;
                storage = nullptr;
                capacity = 0;
                return;
            }
        }
    });
    return taken;
}

void TCPServer_giveBackRequestBuffer(uint16_t connId, void *buffer)
{
    if (!buffer)
        return;
    // Only a buffer of at most BUFFER_KEEP_LIMIT bytes is ever taken: one from malloc.
    size_t usable = malloc_usable_size(buffer);
    uint32_t capacity = usable < BUFFER_KEEP_LIMIT ? static_cast<uint32_t>(usable) : BUFFER_KEEP_LIMIT;
    withConnection(connId, [&](Connection &c) {
        for (ConnectionBuffer which : {BUFFER_RECEIVE, BUFFER_DECOMPRESS}) {
            uint8_t *&storage = c.*kBufferFields[which].storage;
            if (!storage) {
                storage = static_cast<uint8_t *>(buffer);
                c.*kBufferFields[which].capacity = capacity;
                buffer = nullptr;
                return;
            }
        }
    });
    free(buffer);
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
