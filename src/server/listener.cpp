// The outer shell of the connection server: initialisation and clean-up, the listening
// socket, the listener thread with its accept loop, the set-up of each new client and the
// stop that removes every connection.
#include "server/connection.h"
#include "server/tcp_server.h"
#include "server/tls.h"

#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/edition.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/server.h"
#include "runtime/startup.h"
#include "runtime/util.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <system_error>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> boundPort{0};
// The client protocol registered before TCPServer_init; read by every receive thread.
std::atomic<const TCPServerProtocol *> clientProtocol{nullptr};
std::atomic<bool> stopFlag{false};
bool started = false;
pthread_t listenerThread;
bool reverseStarted = false;
pthread_t reverseThread;
bool traceMessages = false;
int pingTimeout = 9;

struct StartHandshake {
    std::mutex mutex;
    std::condition_variable condition;
    bool ok = false;
    bool done = false;
};

bool tlsEnabled(void)
{
    return Server_getSettings()->sslCert != nullptr;
}

// Handshakes of accepted TLS clients run on threads of their own, so a client that
// connects and says nothing holds up nobody else. Past this many at once the accept
// loop waits for one to end.
constexpr int kHandshakeLimit = 64;
std::mutex handshakeLock;
std::condition_variable handshakeEnded;
int handshakesRunning = 0; // protected by handshakeLock

void handshakeThread(int client, struct sockaddr_storage peer)
{
    if (!TCPServer_addClient(client, &peer))
        close(client);
    std::lock_guard<std::mutex> lock(handshakeLock);
    handshakesRunning--;
    handshakeEnded.notify_all();
}

void startHandshake(int client, const struct sockaddr_storage &peer)
{
    {
        std::unique_lock<std::mutex> lock(handshakeLock);
        while (handshakesRunning >= kHandshakeLimit && !stopFlag.load())
            handshakeEnded.wait_for(lock, std::chrono::milliseconds(100));
        handshakesRunning++;
    }
    try {
        std::thread(handshakeThread, client, peer).detach();
    } catch (const std::system_error &) {
        // No thread to spare: this client is set up on the accept loop itself.
        handshakeThread(client, peer);
    }
}

// Every handshake ends soon after the stop (it watches the stop flag), and one that
// succeeded has put its connection into the table by then.
void waitForHandshakes(void)
{
    std::unique_lock<std::mutex> lock(handshakeLock);
    handshakeEnded.wait(lock, [] { return handshakesRunning == 0; });
}

// After a failed accept the loop waits this long before it tries again.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// A failure that repeats (the same errno) is logged at most once per this interval.
constexpr std::chrono::seconds kAcceptErrorLogInterval{10};

// The accept loop's record of failures, so that a lasting one is logged once per
// interval with a count instead of once per attempt.
struct AcceptErrors {
    int lastErrno = 0; // 0: the last accept succeeded
    std::chrono::steady_clock::time_point lastLogged;
    unsigned suppressed = 0; // failures with lastErrno not logged since lastLogged
};

void reportSuppressed(AcceptErrors &errors)
{
    if (errors.suppressed > 0)
        Log_print(3, "Error %d accepting a new socket repeated %u more times", errors.lastErrno, errors.suppressed);
    errors.suppressed = 0;
}

void logAcceptError(AcceptErrors &errors, int err)
{
    auto now = std::chrono::steady_clock::now();
    if (err == errors.lastErrno && now - errors.lastLogged < kAcceptErrorLogInterval) {
        errors.suppressed++;
        return;
    }
    reportSuppressed(errors);
    Log_print(3, "Error %d accepting a new socket, %s", err, strerror(err));
    errors.lastErrno = err;
    errors.lastLogged = now;
}

void acceptSucceeded(AcceptErrors &errors)
{
    reportSuppressed(errors);
    errors.lastErrno = 0;
}

constexpr long kHighestPort = 65535;

void reportBadPort(const char *key, const char *value)
{
    Log_print(3, "Error, %s=%s is not a port number (0 to %ld)", key, value, kHighestPort);
    fprintf(stderr, "Error, %s=%s is not a port number (0 to %ld)\n", key, value, kHighestPort);
}

// A port beyond 16 bits would be cut to another port by the resolver (99999 becomes
// 34463): such a value is a configuration error, never a silent other port.
bool configuredPortsAreValid(void)
{
    const ConfigKey *listening = tlsEnabled() ? &CONFIG_SSL_PORT : &CONFIG_TCP_PORT;
    int port = TCPServer_getConfiguredPort();
    if (port < 0 || port > kHighestPort) {
        reportBadPort(listening->name, std::to_string(port).c_str());
        return false;
    }
    // The reverse-client port is a service text handed to the resolver; a text that is
    // not a number is the resolver's to refuse, entry by entry.
    char *reverse = ConfigKey_getString(&CONFIG_REVERSE_CLIENTS_PORT);
    bool valid = true;
    if (reverse && Socket_portOutOfRange(reverse)) {
        reportBadPort(CONFIG_REVERSE_CLIENTS_PORT.name, reverse);
        valid = false;
    }
    free(reverse);
    return valid;
}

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
        listening = TCPServer_listen(TCPServer_getConfiguredPort());
        handshake->ok = listening >= 0;
        handshake->done = true;
        handshake->condition.notify_all();
    }
    if (listening < 0)
        return nullptr;
    TCPServer_acceptLoop(listening);
    waitForHandshakes();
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
    pingTimeout = ConfigKey_getInt(&CONFIG_PING_TIMEOUT);
    ConnectionTable_create();
    traceMessages = ConfigKey_getBool(&CONFIG_TRACE_MSGS);
    return 1;
}

int TCPServer_getPort(void)
{
    return boundPort.load();
}

int TCPServer_getConfiguredPort(void)
{
    return ConfigKey_getInt(tlsEnabled() ? &CONFIG_SSL_PORT : &CONFIG_TCP_PORT);
}

bool TCPServer_stopRequested(void)
{
    return stopFlag.load();
}

int TCPServer_listen(int port)
{
    if (tlsEnabled())
        Tls_init();
    char *node = ConfigKey_getString(&CONFIG_NETWORK_INTERFACE);
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *results = nullptr;
    int error = getaddrinfo(node, port != 0 ? service : nullptr, &hints, &results);
    if (error != 0) {
        const char *serviceText = port != 0 ? service : "";
        Log_print(3, "Error '%s' calling getaddrinfo for %s:%s", gai_strerror(error), node ? node : "(null)",
                  serviceText);
        fprintf(stderr, "Error %d calling getaddrinfo for %s:%s", error, node ? node : "(null)", serviceText);
        free(node);
        return -1;
    }
    struct addrinfo *start = results;
    if (!node && Startup_options()->preferIpv6) {
        for (struct addrinfo *r = results; r; r = r->ai_next) {
            if (r->ai_family == AF_INET6) {
                start = r;
                break;
            }
        }
    }
    int listening = -1;
    for (struct addrinfo *r = start; r && listening < 0; r = r->ai_next) {
        int fd = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
        if (fd < 0)
            continue;
        int zero = 0, one = 1;
        if ((r->ai_family != AF_INET && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) ||
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd, r->ai_addr, r->ai_addrlen) != 0 || listen(fd, 10) != 0) {
            close(fd);
            continue;
        }
        struct sockaddr_storage bound;
        memset(&bound, 0, sizeof bound);
        socklen_t length = sizeof bound;
        char portText[NI_MAXSERV];
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &length) != 0 ||
            getnameinfo(reinterpret_cast<struct sockaddr *>(&bound), length, nullptr, 0, portText, sizeof portText,
                        NI_NUMERICSERV) != 0) {
            close(fd);
            continue;
        }
        boundPort = atoi(portText);
        if (node) {
            char text[INET6_ADDRSTRLEN] = "";
            const char *where = Util_addressToString(&bound, text, sizeof text);
            Log_print(6, "Listening on %s at port %d %s", where ? where : "", boundPort.load(), "");
        } else {
            Log_print(6, "Listening on %s at port %d %s", "all network interfaces", boundPort.load(),
                      bound.ss_family == AF_INET6 ? "(IPv6 dual-stack)" : "");
        }
        listening = fd;
    }
    freeaddrinfo(results);
    free(node);
    return listening;
}

void TCPServer_acceptLoop(int listening)
{
    AcceptErrors acceptErrors;
    while (!stopFlag.load()) {
        // poll rather than select: descriptors above FD_SETSIZE stay safe.
        struct pollfd entry = {listening, POLLIN, 0};
        int ready = poll(&entry, 1, 1000);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            Log_print(3, "Error %d selecting server socket, %s", err, strerror(err));
            break;
        }
        if (ready == 0)
            continue;
        struct sockaddr_storage peer;
        memset(&peer, 0, sizeof peer);
        socklen_t length = sizeof peer;
        int client = accept4(listening, reinterpret_cast<struct sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) {
            int err = errno;
            if (err != EINTR) {
                logAcceptError(acceptErrors, err);
                // The waiting client stays queued and poll reports it again at once: without
                // a pause a lasting failure (no descriptors left) spins and floods the log.
                std::this_thread::sleep_for(kAcceptErrorPause);
            }
            continue;
        }
        acceptSucceeded(acceptErrors);
        if (tlsEnabled()) {
            startHandshake(client, peer);
            continue;
        }
        if (!TCPServer_addClient(client, &peer))
            close(client);
    }
    shutdown(listening, SHUT_RDWR);
    close(listening);
}

int TCPServer_addClient(int socket, const struct sockaddr_storage *peer)
{
    char peerText[INET6_ADDRSTRLEN] = "";
    if (!Util_addressToString(peer, peerText, sizeof peerText))
        peerText[0] = '\0';
    int one = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        int err = errno;
        Log_print(3, "Error %d setting TCP_NODELAY for client %s, %s", err, peerText, strerror(err));
        return 0;
    }
    struct ssl_st *tls = nullptr;
    if (tlsEnabled() && !TCPServer_sslAccept(socket, &tls, TCPServer_stopRequested))
        return 0;
    Connection *record = Connection_create(tls, socket, peer);
    if (!record) {
        Log_print(3, "Error setting up a connection for client %s", peerText);
        Tls_release(tls);
        return 0;
    }
    uint16_t id = record->id;
    Log_print(7, "%s connected as connection %u", peerText, id);
    ConnectionTable_append(record);
    // When a thread cannot start the connection is removed, which closes the socket.
    Connection_startThreads(id);
    return 1;
}

int TCPServer_connect(void)
{
    Log_print(7, "TCPServer starting...");
    if (!configuredPortsAreValid())
        return 0;
    StartHandshake handshake;
    std::unique_lock<std::mutex> lock(handshake.mutex);
    stopFlag = false;
    boundPort = 0;
    int error = pthread_create(&listenerThread, nullptr, serverThread, &handshake);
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
    error = pthread_create(&reverseThread, nullptr, reverseClientsThread, nullptr);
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
    stopFlag = true;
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
    boundPort = 0;
}
