// The connection server's start and stop: the settings read at init, the listener and
// reverse-client threads started and joined, and every connection removed at the stop.
#include "server/connection.h"
#include "server/handshake_slots.h"
#include "server/tcp_server.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <syslog.h>
#include <thread>

namespace {

// The client protocol registered before TCPServer_init; read by every receive thread.
std::atomic<const TCPServerProtocol *> clientProtocol{nullptr};
std::atomic<bool> stopFlag{false};
// Set with stopFlag, so that a sleeper (TCPServer_sleepUnlessStopped) wakes at the stop.
std::mutex stopMutex;
std::condition_variable stopWake;
bool started = false;
pthread_t listenerThread;
bool reverseStarted = false;
pthread_t reverseThread;
bool traceMessages = false;
int pingTimeout = 9;

struct StartHandshake {
    int port = 0; // the port to listen on, read and checked once by TCPServer_connect
    std::mutex mutex;
    std::condition_variable condition;
    bool ok = false;
    bool done = false;
};

void removeEveryConnection(void)
{
    // A connection added late (a reverse client) or one another thread is removing is
    // seen by re-checking the table, never by waiting on a state that may not come.
    for (;;) {
        uint16_t id = ConnectionTable_firstUnclaimed();
        if (id != 0) {
            TCPServer_removeConnection(id, "server shutdown");
            continue;
        }
        if (ConnectionTable_count() == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void *serverThread(void *arg)
{
    auto *handshake = static_cast<StartHandshake *>(arg);
    int listening;
    {
        std::lock_guard<std::mutex> lock(handshake->mutex);
        listening = TCPServer_listen(handshake->port);
        handshake->ok = listening >= 0;
        handshake->done = true;
        handshake->condition.notify_all();
    }
    if (listening < 0)
        return nullptr;
    TCPServer_acceptLoop(listening);
    // A handshake that succeeded meanwhile has put its connection into the table by then.
    HandshakeSlots_dropAllAndWait();
    removeEveryConnection();
    return nullptr;
}

} // namespace

bool TCPServer_traceMessages(void)
{
    return traceMessages;
}

int TCPServer_pingTimeout(void)
{
    return pingTimeout;
}

void TCPServer_setProtocol(const TCPServerProtocol *protocol)
{
    clientProtocol = protocol;
}

const TCPServerProtocol *Connection_protocol(void)
{
    return clientProtocol.load();
}

int TCPServer_init(void)
{
    const TCPServerProtocol *protocol = clientProtocol.load();
    if (protocol && !protocol->start())
        return 0;
    pingTimeout = Liveness_readSeconds(true, true);
    // Read again by every connection; checked here so a bad value is told once.
    int pingInterval = Liveness_readSeconds(false, true);
    if (pingTimeout <= pingInterval)
        Log_print(LOG_WARNING,
                  "Warning, PingTimeout %d is not above PingInterval %d: a client that answers every ping is still "
                  "dropped",
                  pingTimeout, pingInterval);
    ConnectionTable_create();
    traceMessages = ConfigKey_getBool(&CONFIG_TRACE_MSGS);
    return 1;
}

bool TCPServer_stopRequested(void)
{
    return stopFlag.load();
}

bool TCPServer_sleepUnlessStopped(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(stopMutex);
    auto stopped = [] { return stopFlag.load(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        stopWake.wait(lock, stopped);
        return false;
    }
    return !stopWake.wait_until(lock, deadline, stopped);
}

int TCPServer_connect(void)
{
    Log_print(7, "TCPServer starting...");
    StartHandshake handshake;
    if (!TCPServer_checkStartSettings(&handshake.port))
        return 0;
    std::unique_lock<std::mutex> lock(handshake.mutex);
    stopFlag = false;
    TCPServer_forgetPort();
    int error = Thread_create(&listenerThread, serverThread, &handshake);
    if (error != 0) {
        Log_print(3, "TCPServer_connect failed, pthread_create returned %d (%s)", error, strerror(error));
        return 0;
    }
    started = true;
    handshake.condition.wait(lock, [&] { return handshake.done; });
    lock.unlock();
    if (!handshake.ok) {
        // The listener thread has nothing left to do; no stop will come to join it.
        pthread_join(listenerThread, nullptr);
        started = false;
        return 0;
    }
    error = Thread_create(&reverseThread, reverseClientsThread, nullptr);
    if (error != 0)
        Log_print(3, "TCPServer_connect failed to start the reverse client thread, pthread_create returned %d (%s)",
                  error, strerror(error));
    else
        reverseStarted = true;
    return 1;
}

void TCPServer_disconnect(void)
{
    if (!started)
        return;
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopFlag = true;
    }
    stopWake.notify_all();
    pthread_join(listenerThread, nullptr);
    started = false;
    if (reverseStarted) {
        pthread_join(reverseThread, nullptr);
        reverseStarted = false;
    }
    // A connection that a reverse-client pass added after the listener's removal.
    removeEveryConnection();
}

void TCPServer_cleanup(void)
{
    if (const TCPServerProtocol *protocol = clientProtocol.load())
        protocol->stop();
    ConnectionTable_destroy();
    TCPServer_forgetPort();
}
