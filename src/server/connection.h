// The connection record and the table operations used inside the connection server.
// Lock rule: the table lock (shared for a lookup, exclusive to add or remove a record) is
// taken before a record's own lock, which is taken before the record's send-queue or
// password-list lock; the log lock is innermost, so nothing logs under these locks.
// Code outside the table operations never keeps a pointer to a record.
#pragma once

#include "runtime/sync_list.h"
#include "server/tcp_server.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <type_traits>

struct Message;
struct ssl_st;

// At most this many frames leave in one write of a sender (two parts each: header, body).
constexpr uint32_t FRAME_RUN_LIMIT = 64;
// The frame limit of both directions and of every buffer.
constexpr uint32_t FRAME_LIMIT = 9437184;
// A frame's header: compressed size and uncompressed size, u32 little-endian each.
constexpr uint32_t FRAME_HEADER_SIZE = 8;
// A connection whose unsent messages exceed this many bytes is removed.
constexpr uint64_t SEND_QUEUE_LIMIT = 64ull * 1024 * 1024;
// A buffer grown beyond this for one large message is released once the message is
// handled, so a connection holds about what is in flight, not the largest frame it saw.
// The limit keeps a transfer of 1 MiB with its message header, request fields and frame
// header (a common URB size), which would otherwise map and unmap a buffer per request.
constexpr uint32_t BUFFER_KEEP_LIMIT = 1024 * 1024 + 4096;

// LZ4 gives up on data that does not compress (disk images of encrypted or packed files,
// video) only after it has gone through most of the message: a large message costs that
// time and leaves plain anyway. So a connection keeps the outcome of its large messages'
// attempts. After one that did not compress it sends the next large ones plain without an
// attempt, two after the first failure, twice as many after each further one in a row, at
// most COMPRESSION_SKIP_MAX, and then tries again; one that compresses ends the pause. A
// plain frame is valid whatever the limit, so the peer cannot tell. Messages of at most
// COMPRESSION_PROBE_MINIMUM bytes are always offered and count for nothing: their attempt
// is cheap. A large message's result that saves less than 1/COMPRESSION_SAVING_DIVISOR of it counts
// as one that did not compress, and the message leaves plain: on data that is already
// compressed (LZ4 still finds a few bytes in it) the saving would not pay for the attempt
// nor for the peer's decompression.
constexpr uint64_t COMPRESSION_PROBE_MINIMUM = 4096;
constexpr uint64_t COMPRESSION_SAVING_DIVISOR = 32;
constexpr uint32_t COMPRESSION_SKIP_MAX = 64;
struct CompressionProbe {
    uint32_t failures; // large messages in a row that did not compress (capped)
    uint32_t skipLeft; // large messages still to be sent without an attempt
};
// Whether a message of total bytes, which the limit has it offer to LZ4, is sent plain
// without an attempt; a yes uses up one of the skips.
bool CompressionProbe_skips(CompressionProbe *probe, uint64_t total);
// Records the outcome of an attempt on a message of total bytes.
void CompressionProbe_record(CompressionProbe *probe, uint64_t total, bool compressed);

struct Connection {
    // Guards every field below except id, uuid and peerAddress, which are set before the
    // record enters the table and never change. Taken only with the table lock held.
    std::mutex lock;
    uint16_t id;
    uint8_t uuid[16];
    struct sockaddr_storage peerAddress;
    char clientId[64];
    char clientInfo[64];
    SyncList *sendQueue;
    struct timespec lastActivity;
    pthread_t sendThread;
    pthread_t receiveThread;
    pthread_t pingThread;
    pthread_t monitorThread;
    int socket;
    uint8_t closing;
    uint8_t *compressBuffer;
    uint32_t compressCapacity;
    uint8_t *decompressBuffer;
    uint32_t decompressCapacity;
    uint8_t *receiveBuffer;
    uint32_t receiveCapacity;
    struct ssl_st *tls;
    uint8_t sendEnded;
    uint8_t receiveEnded;
    uint8_t idle;
    uint8_t removing;
    SyncList *devicePasswords;
    // Which thread handles hold a thread that was started (and must be joined).
    uint8_t sendStarted;
    uint8_t receiveStarted;
    uint8_t pingStarted;
    uint8_t monitorStarted;
    // Bytes of the messages in sendQueue or being written by the send thread.
    uint64_t queuedBytes;
    // Messages in sendQueue or being written by the send thread. While there are any, or
    // while a sender writes, a sender queues its message; otherwise it writes the frame
    // itself, outside this lock, with `writing` set.
    uint32_t unsent;
    uint8_t writing;
    // Signalled when a sender's own write ended (`writing` cleared).
    std::condition_variable writeDone;
    // A queued message whose frame its sender began (resumeOffset bytes written; 0 when
    // the socket took nothing): the send thread finishes it before anything else, even
    // before a message queued ahead of it during that write, then skips it in the queue
    // (sentAhead) when it comes up.
    Message *resumeMessage;
    uint64_t resumeOffset;
    // The rest of a compressed frame: resumeMessage's payload is the frame's bytes that the
    // socket did not take, written as they are (its header only keeps the reply's type
    // and address for the log), with resumeOffset 0.
    uint8_t resumeRaw;
    Message *sentAhead;
    // Messages larger than this many bytes are compressed (a negative value: none),
    // CompressionLimit when the connection was made.
    int32_t compressionLimit;
    // Which large messages are offered to LZ4 (see CompressionProbe): asked by a sender that
    // writes its messages itself and by the send thread, each message once.
    CompressionProbe compressionProbe;
    // A removal claimed for a full send queue that no thread of its own could run: the
    // monitor runs it.
    uint8_t removalHandedOver;
    // The naps of the connection's ping and monitor threads (Connection_napUnless): both
    // guarded by the table's nap mutex, not by `lock`, and bumped and signalled when
    // closing or removalHandedOver is set, which ends this connection's naps only.
    uint64_t napGeneration;
    std::condition_variable napWake;
};

// Each enum indexes a table of the record's fields (connection_table.cpp).
enum ConnectionFlag { FLAG_CLOSING, FLAG_SEND_ENDED, FLAG_RECEIVE_ENDED, FLAG_IDLE, FLAG_REMOVAL_HANDED_OVER, FLAG_COUNT };
enum ConnectionBuffer { BUFFER_RECEIVE, BUFFER_DECOMPRESS, BUFFER_COMPRESS, BUFFER_COUNT };
enum ConnectionThread { THREAD_SEND, THREAD_RECEIVE, THREAD_PING, THREAD_MONITOR, THREAD_COUNT };

// The table itself: created by TCPServer_init, destroyed by TCPServer_cleanup.
void ConnectionTable_create(void);
void ConnectionTable_destroy(void);
uint32_t ConnectionTable_count(void);

// A zero-filled record with a fresh id and uuid, its lists and lastActivity = now; the
// caller appends it with ConnectionTable_append. NULL when it cannot be allocated or no
// id is free.
Connection *Connection_create(struct ssl_st *tls, int socket, const struct sockaddr_storage *peerAddress);
void ConnectionTable_append(Connection *record);

// The one lookup of a record by id: runs visit(context, record, held) under the table lock
// (shared) and the record's own lock (`held`); false when absent. visit may unlock `held`
// for a while (to wait on the record, or to write outside its lock): the table lock stays
// taken throughout, so the record is not freed meanwhile. Called through the two
// templates below, for the files of the connection server only.
typedef void (*ConnectionVisit)(void *context, Connection &record, std::unique_lock<std::mutex> &held);
bool ConnectionTable_visit(uint16_t connId, ConnectionVisit visit, void *context);

// Runs f(record, held) on the record with this id (see ConnectionTable_visit).
template <typename F> bool withConnectionHeld(uint16_t connId, F &&f)
{
    using Visitor = std::remove_reference_t<F>;
    return ConnectionTable_visit(
        connId,
        [](void *context, Connection &record, std::unique_lock<std::mutex> &held) {
            (*static_cast<Visitor *>(context))(record, held);
        },
        const_cast<void *>(static_cast<const void *>(&f)));
}

// Runs f(record) on the record with this id under both locks; false when absent.
template <typename F> bool withConnection(uint16_t connId, F &&f)
{
    return withConnectionHeld(connId, [&f](Connection &record, std::unique_lock<std::mutex> &) { f(record); });
}

// Record operations, each one locked lookup by id. Absent ids give the stated defaults.
int Connection_getFlag(uint16_t connId, ConnectionFlag flag);   // absent: 1
void Connection_setFlag(uint16_t connId, ConnectionFlag flag);  // absent: nothing
// Sleeps up to the given milliseconds, and less once closing or the wake flag is set
// (setting either ends the connection's naps at once). False when it ended for a flag or
// the connection is gone. Only the connection's own ping and monitor threads nap: the
// record outlives their naps, as its removal joins them before it frees it.
bool Connection_napUnless(uint16_t connId, ConnectionFlag wake, int milliseconds);
// Clears the flag and returns what it was; absent: 0.
int Connection_takeFlag(uint16_t connId, ConnectionFlag flag);
void Connection_touchIfIdle(uint16_t connId);
int Connection_getSocket(uint16_t connId);                       // absent: -1
struct ssl_st *Connection_getTls(uint16_t connId);               // absent: NULL
SyncList *Connection_getSendQueue(uint16_t connId);              // absent: NULL
// Reads the socket and TLS object together; false when absent.
bool Connection_getTransport(uint16_t connId, int *socket, struct ssl_st **tls);
// For one read: false when the connection is absent or closing; otherwise the socket,
// the TLS object and, when receiveBuffer is given, the receive buffer.
bool Connection_getReadState(uint16_t connId, int *socket, struct ssl_st **tls, uint8_t **receiveBuffer);
uint8_t *Connection_getBuffer(uint16_t connId, ConnectionBuffer which);
// Grows a buffer to at least n bytes (old contents dropped) and returns it; NULL when the
// id is absent or the storage cannot be allocated. Only the thread that uses a buffer
// grows or releases it. A receive buffer taken by a request is replaced by the decompress
// buffer when that is large enough (a request buffer given back may wait there).
uint8_t *Connection_growBuffer(uint16_t connId, ConnectionBuffer which, uint32_t n);
// Frees a buffer whose capacity exceeds BUFFER_KEEP_LIMIT.
void Connection_releaseLargeBuffer(uint16_t connId, ConnectionBuffer which);
// The two above on a record whose lock the caller holds.
uint8_t *ConnectionRecord_growBuffer(Connection &c, ConnectionBuffer which, uint32_t n);
void ConnectionRecord_releaseLargeBuffer(Connection &c, ConnectionBuffer which);
// The handle of a started thread; false when absent or never started.
bool Connection_getThread(uint16_t connId, ConnectionThread which, pthread_t *out);
uint16_t ConnectionTable_firstUnclaimed(void);                   // absent: 0
uint16_t ConnectionTable_findUuid(const uint8_t uuid[16]);       // absent: 0
bool ConnectionTable_hasPeer(const struct sockaddr_storage *peerAddress);
void Connection_stopSendQueue(uint16_t connId);
void Connection_destroyLists(uint16_t connId);
void Connection_freeBuffers(uint16_t connId);
// 1 when the caller now owns the removal, 0 when absent or already claimed.
int Connection_claimRemoval(uint16_t connId);
// The send thread is done with a message of this many bytes (written or not).
void Connection_dequeued(uint16_t connId, uint64_t bytes);
// The send thread is about to write a message it took off the queue. Waits while a sender
// writes its own frame. Returns false when the message was already written ahead (skip
// it); otherwise *offset is how much of its frame is already on the wire, and *ahead
// (with *aheadOffset) a begun frame to finish first, or NULL. *raw: the begun frame (the
// message or *ahead) is the rest of a compressed one (see resumeRaw).
bool Connection_claimQueuedWrite(uint16_t connId, const Message *message, uint64_t *offset, Message **ahead,
                                 uint64_t *aheadOffset, bool *raw);
int32_t Connection_getCompressionLimit(uint16_t connId); // absent: -1
// CompressionProbe_skips and CompressionProbe_record on the connection's probe; absent:
// no skip, nothing recorded.
bool Connection_skipsCompression(uint16_t connId, uint64_t total);
void Connection_recordCompression(uint16_t connId, uint64_t total, bool compressed);
// Closes the socket (shut down first) and sets it to -1, once no sender writes on it.
void Connection_closeSocket(uint16_t connId);
void Connection_shutdownSocket(uint16_t connId);
// Frees the TLS object (after the threads that used it were joined).
void Connection_releaseTls(uint16_t connId);
// Removes the record from the table and frees it.
void ConnectionTable_removeAndFree(uint16_t connId);
// The removal after its claim: releases the devices, stops and joins the threads, frees
// the record. Only the owner of the claim calls it.
void Connection_removeClaimed(uint16_t connId, const char *reason);
// The removal of a connection whose send queue is full, claimed by the sender, which may
// be one of the connection's own threads: it runs elsewhere.
void Connection_removeForFullQueue(uint16_t connId);
// When the removal of a full queue was handed over (no thread of its own could start),
// runs it on the calling thread and returns 1; else 0.
int Connection_runHandedOverRemoval(uint16_t connId);

// Threads of a connection.
// Starts the connection's threads; 0 when one could not be started (the connection is
// then removed).
int Connection_startThreads(uint16_t connId);
// The stream's next length bytes into buffer (NULL: the receive buffer): 1 when all
// arrived, 0 when the stream ended or the connection is closing, -1 on a failure (errno).
// A long rest on a plain socket is waited for with a raised low-water mark
// (RECEIVE_LOW_WATER_MINIMUM).
int Connection_recvAll(uint16_t connId, uint8_t *buffer, uint32_t length);
int Connection_sendAll(uint16_t connId, const uint8_t *buffer, uint32_t length);
// Whether the end of one direction of a connection goes unlogged: the connection is
// closing, or its other direction (otherEnded) ended first and said why.
bool Frame_endIsQuiet(uint16_t connId, ConnectionFlag otherEnded);
// True when a message of total bytes goes out as an LZ4 block under this limit.
bool Frame_isCompressed(uint64_t total, int32_t compressionLimit);
// Whether LZ4's result for a message of total bytes (compressedSize, 0 when it did not fit)
// saves enough to be sent in place of the message (see COMPRESSION_SAVING_DIVISOR).
bool Frame_compressionPays(uint64_t total, int compressedSize);
// One LZ4 block, as LZ4_decompress_safe reads it, of the front pieces followed by tailLength
// bytes of tail, without copying them together: the tail is compressed and the front joins
// its first literals (without a tail, the front is one piece, compressed as it is). Written
// to out (capacity bytes, at least Frame_partsCapacity) from out + *start; its size, or 0
// when the block would be larger than front and tail together.
uint32_t Frame_compressParts(const struct iovec *front, int frontCount, const uint8_t *tail, uint32_t tailLength,
                             uint8_t *out, uint64_t capacity, uint64_t *start);
uint64_t Frame_partsCapacity(uint64_t frontSize, uint64_t tailLength);
// Writes the uncompressed frames of count messages (at most FRAME_RUN_LIMIT), in order, on
// a plain socket in one call, as far as the socket takes them without blocking: the bytes
// written (headers included), or -1 with errno.
int64_t Frame_sendNow(int socket, Message *const *messages, uint32_t count);
// Writes count parts of frames on a plain socket in one call, as far as the socket takes
// them without blocking: the bytes written, or -1 with errno.
int64_t Frame_sendPartsNow(int socket, struct iovec *parts, int count);
void *connectionReceiveThread(void *idCopy);
void *connectionSendThread(void *idCopy);
void *connectionPingThread(void *idCopy);
void *pingMonitorThread(void *idCopy);

// Settings read once by TCPServer_init.
bool TCPServer_traceMessages(void);
int TCPServer_pingTimeout(void);

// Liveness settings outside these ranges would drop every client within a second (zero
// or negative; a timeout must outlast the smallest interval between pings) or never
// notice a dead one: they are clamped.
enum : int { PING_INTERVAL_MIN = 1, PING_INTERVAL_MAX = 3600, PING_TIMEOUT_MIN = 2, PING_TIMEOUT_MAX = 86400 };
// A liveness setting (PingInterval or PingTimeout) read and clamped to its range; with
// warn, a value outside it is logged as a warning.
int Liveness_readSeconds(bool isTimeout, bool warn);

// Whether the monitor removes a connection silent for idle whole seconds. Ordinary
// messages refresh a connection only once it is marked idle, and whole-second idle times
// can step by two between looks a second apart, so past the timeout a connection goes
// only when an earlier look had marked it: a client sending without pause always gets
// the chance to refresh it. With a timeout not above the interval the mark never comes
// first, and the timeout alone decides.
bool Liveness_removes(bool markedBefore, double idle, int interval, int timeout);

// Creates one thread of the connection under the record's lock, so its handle is stored
// before anyone can look for it; the thread gets a heap copy of the id. 0 on success,
// else the error of the thread creation (ESRCH when the id is absent).
int Connection_startThread(uint16_t connId, ConnectionThread which, void *(*body)(void *));

// Listener internals.
// Checks the settings read once at start (the ports, the number settings that must hold a
// number), each mistake logged as a start error; sets *port to the port to listen on.
bool TCPServer_checkStartSettings(int *port);
// The listening socket on port, its port kept for TCPServer_getPort; -1 when no address
// could be listened on (logged).
int TCPServer_listen(int port);
// TCPServer_getPort answers 0 again, until the next TCPServer_listen.
void TCPServer_forgetPort(void);
void TCPServer_acceptLoop(int listening);
// Sets up one client on the calling thread: TCP_NODELAY, the TLS handshake when TLS is
// on, the connection. 1 ok, 0 failed (the caller then closes the socket).
int TCPServer_addClient(int socket, const struct sockaddr_storage *peer);
// The steps of TCPServer_addClient before and after the handshake. TCPServer_addConnection
// owns tls from the call on; 1 ok, 0 failed (the caller then closes the socket).
bool TCPServer_setNoDelay(int socket, const struct sockaddr_storage *peer);
int TCPServer_addConnection(int socket, const struct sockaddr_storage *peer, struct ssl_st *tls);
// Sets up an accepted TLS client on a thread of its own within the handshake limits
// (handshake_slots.h); owns the socket from the call on and never waits.
void Handshake_start(int client, const struct sockaddr_storage *peer);
// True once the stop has begun; the accept loop, the reverse-client thread and every
// running handshake end soon after.
bool TCPServer_stopRequested(void);
// Sleeps until the deadline (time_point::max(): until the stop); false as soon as the stop
// has begun, true when the deadline came first.
bool TCPServer_sleepUnlessStopped(std::chrono::steady_clock::time_point deadline);

// Reverse clients.
void *reverseClientsThread(void *unused);
// One pass over a writable copy of the ReverseClients value; it ends early at a stop.
void TCPServer_connectReverseClients(char *list);
// Connects within 4 seconds; 1 connected (the socket blocking again), 0 failed or a stop
// was requested meanwhile.
int Socket_connectWithTimeout(int socket, const struct sockaddr *address, socklen_t length);
// True when the resolver would read the service text as a number outside 0 to 65535 and
// silently cut it to another port (99999 becomes 34463, 65536 becomes 0). Texts that are
// not numbers are left to the resolver, which refuses them.
bool Socket_portOutOfRange(const char *text);
// Clears (blocking 1) or sets (blocking 0) O_NONBLOCK; 1 ok, 0 failed.
int Socket_setBlocking(int socket, int blocking);

// The client protocol registered with TCPServer_setProtocol; NULL when none is.
const TCPServerProtocol *Connection_protocol(void);
