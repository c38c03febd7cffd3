// Connection removal: the one way a connection ends, whether its monitor times it out,
// the server stops or its send queue overflows.
#include "server/connection.h"
#include "server/tcp_server.h"

#include "runtime/log.h"
#include "runtime/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

const char *const kFullQueueReason = "send queue full";

void *fullQueueRemovalThread(void *idCopy)
{
    uint16_t id = *static_cast<uint16_t *>(idCopy);
    free(idCopy);
    Connection_removeClaimed(id, kFullQueueReason);
    return nullptr;
}

// The removal joins the connection's threads, so one of them that joins itself would
// hang: a monitor that removes its own connection detaches itself instead.
void joinThread(uint16_t connId, ConnectionThread which)
{
    pthread_t thread;
    if (!Connection_getThread(connId, which, &thread))
        return;
    if (pthread_equal(thread, pthread_self()))
        pthread_detach(thread);
    else
        pthread_join(thread, nullptr);
}

} // namespace

int TCPServer_removeConnection(uint16_t connId, const char *reason)
{
    if (!Connection_claimRemoval(connId))
        return 0;
    Connection_removeClaimed(connId, reason);
    return 1;
}

namespace {

// Registered at the device manager's start; read by whichever thread removes a connection.
std::atomic<TCPServerDeviceReleaser> deviceReleaser{nullptr};

} // namespace

void TCPServer_setDeviceReleaser(TCPServerDeviceReleaser release)
{
    deviceReleaser = release;
}

namespace {

std::atomic<TCPServerConnectionEnd> connectionEnd{nullptr};

} // namespace

void TCPServer_setConnectionEnd(TCPServerConnectionEnd ended)
{
    connectionEnd = ended;
}

void Connection_removeClaimed(uint16_t connId, const char *reason)
{
    // The connection is still fully up: notices the unbinds cause reach this client too.
    if (TCPServerDeviceReleaser release = deviceReleaser.load())
        release(connId);
    Connection_setFlag(connId, FLAG_CLOSING);
    // Ends a blocked read of the receive thread and a blocked write of the send thread.
    Connection_shutdownSocket(connId);
    joinThread(connId, THREAD_RECEIVE);
    joinThread(connId, THREAD_PING);
    joinThread(connId, THREAD_MONITOR);
    Connection_stopSendQueue(connId);
    joinThread(connId, THREAD_SEND);
    Connection_closeSocket(connId);
    Connection_destroyLists(connId);
    Connection_releaseTls(connId);
    if (TCPServerConnectionEnd ended = connectionEnd.load())
        ended(connId);
    Log_print(6, "Connection %u successfully removed (reason:%s)", connId, reason);
    Connection_freeBuffers(connId);
    ConnectionTable_removeAndFree(connId);
}

void Connection_removeForFullQueue(uint16_t connId)
{
    auto *idCopy = static_cast<uint16_t *>(malloc(sizeof(uint16_t)));
    if (idCopy)
        *idCopy = connId;
    pthread_t thread;
    int error = idCopy ? Thread_create(&thread, fullQueueRemovalThread, idCopy) : ENOMEM;
    if (error == 0) {
        pthread_detach(thread);
        return;
    }
    free(idCopy);
    Log_print(3, "Error %d starting the removal of connection %u, %s", error, connId, strerror(error));
    // A thread that exists takes the removal over: the monitor looks for it between its
    // naps, and a start that fails before the monitor runs removes the connection itself.
    Connection_setFlag(connId, FLAG_REMOVAL_HANDED_OVER);
}

int Connection_runHandedOverRemoval(uint16_t connId)
{
    if (!Connection_takeFlag(connId, FLAG_REMOVAL_HANDED_OVER))
        return 0;
    Connection_removeClaimed(connId, kFullQueueReason);
    return 1;
}
