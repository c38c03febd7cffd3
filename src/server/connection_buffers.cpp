// A connection's three buffers (receive, decompress, compress): their growth, release,
// and the lending of a receive buffer to a request that keeps its OUT data.
#include "server/connection.h"
#include "server/tcp_server.h"

#include "server/message.h"

#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>

namespace {

// The record's buffer fields, indexed by ConnectionBuffer.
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

} // namespace

uint8_t *Connection_getBuffer(uint16_t connId, ConnectionBuffer which)
{
    uint8_t *buffer = nullptr;
    withConnection(connId, [&](Connection &c) { buffer = c.*kBufferFields[which].storage; });
    return buffer;
}

uint8_t *ConnectionRecord_growBuffer(Connection &c, ConnectionBuffer which, uint32_t n)
{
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
    return storage;
}

uint8_t *Connection_growBuffer(uint16_t connId, ConnectionBuffer which, uint32_t n)
{
    uint8_t *buffer = nullptr;
    withConnection(connId, [&](Connection &c) { buffer = ConnectionRecord_growBuffer(c, which, n); });
    return buffer;
}

void ConnectionRecord_releaseLargeBuffer(Connection &c, ConnectionBuffer which)
{
    if (c.*kBufferFields[which].capacity > BUFFER_KEEP_LIMIT)
        freeBuffer(c, which);
}

void Connection_releaseLargeBuffer(uint16_t connId, ConnectionBuffer which)
{
    withConnection(connId, [&](Connection &c) { ConnectionRecord_releaseLargeBuffer(c, which); });
}

void Connection_freeBuffers(uint16_t connId)
{
    withConnection(connId, [](Connection &c) {
        for (int which = 0; which < BUFFER_COUNT; which++)
            freeBuffer(c, static_cast<ConnectionBuffer>(which));
    });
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
