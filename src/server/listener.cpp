// The outer shell of the connection server: initialisation and clean-up, the listening
// socket, the listener thread with its accept loop, the set-up of each new client and the
// stop that removes every connection.
#include "server/connection.h"
#include "server/handshake_log.h"
#include "server/handshake_slots.h"
#include "server/tcp_server.h"
#include "server/tls.h"

#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/edition.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"
#include "runtime/startup_options.h"
#include "runtime/thread.h"
#include "runtime/util.h"

#include <algorithm>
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
#include <sys/socket.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> boundPort{0};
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

bool tlsEnabled(void)
{
    return Server_getSettings()->sslCert != nullptr;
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

// The accept loop takes clients as fast as they come and never waits for a handshake, so
// the queue only has to hold a burst: a hundred clients that connect at once, or a flood
// of idle ones arriving between two passes, are not made to send their SYN again.
constexpr int kListenBacklog = 128;

// The value is quoted: blanks around it must show.
void reportBadPort(const char *key, const char *value)
{
    std::string shown = Log_escape(value);
    Log_startError("Error, %s=\"%s\" is not a port number (0 to %ld)", key, shown.c_str(), kHighestPort);
}

// Whether text is a whole port number, 0 to 65535, digits alone (nothing is trimmed
// anywhere else either, so " 7575" and "+7575" are refused); *value is set when it is.
bool parsePort(const char *text, long *value)
{
    if (!text || text[0] == '\0' || strspn(text, "0123456789") != strlen(text))
        return false;
    const char *significant = text + strspn(text, "0");
    if (strlen(significant) > 5)
        return false;
    *value = strtol(text, nullptr, 10);
    return *value <= kHighestPort;
}

// The port to listen on, read once. A text that is not wholly a number ("abc", "75x",
// " 7575"), or a port beyond 16 bits (the resolver would cut 99999 to 34463), is a
// configuration error, never port 0 or a silent other port. The port not in use (SSLPort
// without SSLCert, TCPPort with it) is checked too: it is used once TLS is switched.
bool readListeningPort(int *port)
{
    const ConfigKey *used = tlsEnabled() ? &CONFIG_SSL_PORT : &CONFIG_TCP_PORT;
    bool valid = true;
    for (const ConfigKey *key : {&CONFIG_TCP_PORT, &CONFIG_SSL_PORT}) {
        char *text = ConfigKey_getString(key);
        long value = 0;
        if (!parsePort(text, &value)) {
            reportBadPort(key->name, text ? text : "");
            valid = false;
        } else if (key == used) {
            *port = static_cast<int>(value);
        }
        free(text);
    }
    return valid;
}

// A number setting whose text holds no number at all ("abc") would read as 0: for these
// two, every message compressed, or a pass of the reverse clients every second. Such a
// value ends the start, as a port that is no number does.
bool numberIsReadable(const ConfigKey *key, ConfigNumber &number)
{
    number = ConfigKey_readNumber(key);
    if (!number.present)
        return true;
    char *end = nullptr;
    const char *text = number.text.c_str();
    strtoll(text, &end, 10);
    if (end != text)
        return true;
    std::string shown = Log_escape(number.text);
    Log_startError("Error, %s=\"%s\" is not a number", key->name, shown.c_str());
    return false;
}

// Checked once at start; out of range, they are read as the warning says.
bool numberSettingsAreReadable(void)
{
    ConfigNumber limit, period;
    if (!numberIsReadable(&CONFIG_COMPRESSION_LIMIT, limit) ||
        !numberIsReadable(&CONFIG_REVERSE_CLIENTS_RETRY_PERIOD, period))
        return false;
    std::string shownLimit = Log_escape(limit.text), shownPeriod = Log_escape(period.text);
    // A negative limit compresses nothing, -1 being the value the documentation gives.
    if (limit.whole && limit.value < -1)
        Log_print(LOG_WARNING, "Warning, CompressionLimit=%s is below -1 and reads as -1: no message is compressed",
                  shownLimit.c_str());
    else if (limit.whole && limit.value > INT_MAX)
        Log_print(LOG_WARNING, "Warning, CompressionLimit=%s is above %d: no message is compressed",
                  shownLimit.c_str(), INT_MAX);
    if (period.whole && period.value > INT_MAX)
        Log_print(LOG_WARNING, "Warning, ReverseClientsRetryPeriod=%s is above %d seconds; %d is used",
                  shownPeriod.c_str(), INT_MAX, INT_MAX);
    return true;
}

bool reverseClientsPortIsValid(void)
{
    // The reverse-client port is a service text handed to the resolver, which would look
    // a word up as a service name: only a port number is taken.
    char *reverse = ConfigKey_getString(&CONFIG_REVERSE_CLIENTS_PORT);
    bool valid = true;
    long value;
    if (reverse && !parsePort(reverse, &value)) {
        reportBadPort(CONFIG_REVERSE_CLIENTS_PORT.name, reverse);
        valid = false;
    }
    free(reverse);
    return valid;
}

bool stopAbandons(int)
{
    return stopFlag.load();
}

// Why one address of the resolver's answer could not be listened on.
struct ListenFailure {
    std::string address;
    int error;
};

void reportListenFailures(const std::vector<ListenFailure> &failures, int port)
{
    for (const ListenFailure &failure : failures) {
        Log_print(LOG_ERR, "Error %d listening on %s port %d, %s", failure.error, failure.address.c_str(), port,
                  strerror(failure.error));
        fprintf(stderr, "Error %d listening on %s port %d, %s\n", failure.error, failure.address.c_str(), port,
                strerror(failure.error));
    }
}

// NetworkInterface set but empty (an unset ${VARIABLE}, most often) names no address: the
// resolver would answer without naming the setting.
bool listenAddressIsUsable(const char *node)
{
    if (!node || node[0] != '\0')
        return true;
    char *written = Config_getString(CONFIG_NETWORK_INTERFACE.name, nullptr, false);
    std::string shown = Log_escape(written ? written : "");
    free(written);
    Log_startError("Error, NetworkInterface=\"%s\" is empty and names no address", shown.c_str());
    return false;
}

// The resolver gives no wildcard address without a service, so the kernel can choose the
// port (port 0) only on one address.
bool portIsChoosable(int port, const char *node)
{
    if (port != 0 || node)
        return true;
    const char *key = tlsEnabled() ? CONFIG_SSL_PORT.name : CONFIG_TCP_PORT.name;
    Log_print(LOG_ERR, "Error, %s=0 needs NetworkInterface: the kernel chooses the port only on one address", key);
    fprintf(stderr, "Error, %s=0 needs NetworkInterface: the kernel chooses the port only on one address\n", key);
    return false;
}

// The addresses to listen on: node's, or the wildcards when it is NULL.
bool resolveListenAddresses(const char *node, int port, struct addrinfo **results)
{
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int error = getaddrinfo(node, port != 0 ? service : nullptr, &hints, results);
    if (error == 0)
        return true;
    const char *serviceText = port != 0 ? service : "";
    Log_print(3, "Error '%s' calling getaddrinfo for %s:%s", gai_strerror(error), node ? node : "(null)", serviceText);
    fprintf(stderr, "Error %d calling getaddrinfo for %s:%s\n", error, node ? node : "(null)", serviceText);
    return false;
}

// Where the wildcards are tried from. With -i the IPv6 wildcard comes first (dual-stack).
// Without -i the listener takes the IPv4 wildcard only (ipv4Only set): the IPv6 one is
// not tried after it, nor reported when the port is in use. A named address is tried as
// the resolver gives it.
const struct addrinfo *firstAddressToTry(const struct addrinfo *results, const char *node, bool *ipv4Only)
{
    bool preferIpv6 = Startup_options()->preferIpv6;
    *ipv4Only = false;
    for (const struct addrinfo *r = results; r && !node; r = r->ai_next) {
        if (preferIpv6 && r->ai_family == AF_INET6)
            return r;
        *ipv4Only = *ipv4Only || (!preferIpv6 && r->ai_family == AF_INET);
    }
    return results;
}

// A socket listening on address r, or -1 with the failure added to failures.
int listenOn(const struct addrinfo *r, std::vector<ListenFailure> &failures)
{
    struct sockaddr_storage address = {};
    memcpy(&address, r->ai_addr, std::min<size_t>(r->ai_addrlen, sizeof address));
    char addressText[INET6_ADDRSTRLEN] = "";
    const char *shown = Util_addressToString(&address, addressText, sizeof addressText);
    int fd = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
    int zero = 0, one = 1;
    if (fd < 0 || (r->ai_family != AF_INET && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, r->ai_addr, r->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
        failures.push_back({shown ? shown : "?", errno});
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Takes the port the socket is bound to (the kernel's choice for port 0) and logs where
// the server listens. A socket whose address cannot be read is closed (false).
bool announceListening(int fd, const char *node)
{
    struct sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    char portText[NI_MAXSERV];
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &length) != 0 ||
        getnameinfo(reinterpret_cast<struct sockaddr *>(&bound), length, nullptr, 0, portText, sizeof portText,
                    NI_NUMERICSERV) != 0) {
        close(fd);
        return false;
    }
    boundPort = atoi(portText);
    char text[INET6_ADDRSTRLEN] = "";
    const char *where = node ? Util_addressToString(&bound, text, sizeof text) : "all network interfaces";
    const char *stack = !node && bound.ss_family == AF_INET6 ? "(IPv6 dual-stack)" : "";
    Log_print(6, "Listening on %s at port %d %s", where ? where : "", boundPort.load(), stack);
    return true;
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

int TCPServer_listen(int port)
{
    char *node = ConfigKey_getString(&CONFIG_NETWORK_INTERFACE);
    struct addrinfo *results = nullptr;
    if (!listenAddressIsUsable(node) || !portIsChoosable(port, node) || !resolveListenAddresses(node, port, &results)) {
        free(node);
        return -1;
    }
    bool ipv4Only = false;
    const struct addrinfo *start = firstAddressToTry(results, node, &ipv4Only);
    int listening = -1;
    // Reported only when no address worked: a wildcard that failed before another one
    // succeeded is no error of the server's.
    std::vector<ListenFailure> failures;
    for (const struct addrinfo *r = start; r && listening < 0; r = r->ai_next) {
        if (ipv4Only && r->ai_family != AF_INET)
            continue;
        int fd = listenOn(r, failures);
        if (fd >= 0 && announceListening(fd, node))
            listening = fd;
    }
    if (listening < 0)
        reportListenFailures(failures, port);
    freeaddrinfo(results);
    free(node);
    return listening;
}

void TCPServer_acceptLoop(int listening)
{
    AcceptErrors acceptErrors;
    while (!stopFlag.load()) {
        // The counts of a flood of failed handshakes that has ended come out here.
        HandshakeLog_flush();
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
            Handshake_start(client, &peer);
            continue;
        }
        if (!TCPServer_addClient(client, &peer))
            close(client);
    }
    shutdown(listening, SHUT_RDWR);
    close(listening);
}

bool TCPServer_setNoDelay(int socket, const struct sockaddr_storage *peer)
{
    int one = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0)
        return true;
    int err = errno;
    char peerText[INET6_ADDRSTRLEN] = "";
    if (!Util_addressToString(peer, peerText, sizeof peerText))
        peerText[0] = '\0';
    Log_print(LOG_ERR, "Error %d setting TCP_NODELAY for client %s, %s", err, peerText, strerror(err));
    return false;
}

int TCPServer_addConnection(int socket, const struct sockaddr_storage *peer, struct ssl_st *tls)
{
    char peerText[INET6_ADDRSTRLEN] = "";
    if (!Util_addressToString(peer, peerText, sizeof peerText))
        peerText[0] = '\0';
    Connection *record = Connection_create(tls, socket, peer);
    if (!record) {
        Log_print(LOG_ERR, "Error setting up a connection for client %s", peerText);
        Tls_release(tls);
        return 0;
    }
    uint16_t id = record->id;
    Log_print(LOG_DEBUG, "%s connected as connection %u", peerText, id);
    ConnectionTable_append(record);
    // When a thread cannot start the connection is removed, which closes the socket.
    Connection_startThreads(id);
    return 1;
}

int TCPServer_addClient(int socket, const struct sockaddr_storage *peer)
{
    if (!TCPServer_setNoDelay(socket, peer))
        return 0;
    struct ssl_st *tls = nullptr;
    if (tlsEnabled()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TLS_HANDSHAKE_SECONDS);
        if (!TCPServer_sslAccept(socket, peer, &tls, deadline, stopAbandons, 0)) {
            if (TCPServer_stopRequested())
                HandshakeLog_print(LOG_INFO, peer, "Error in SSL_accept, %s", "the server is stopping");
            return 0;
        }
    }
    return TCPServer_addConnection(socket, peer, tls);
}

int TCPServer_connect(void)
{
    Log_print(7, "TCPServer starting...");
    StartHandshake handshake;
    if (!readListeningPort(&handshake.port) || !reverseClientsPortIsValid() || !numberSettingsAreReadable())
        return 0;
    std::unique_lock<std::mutex> lock(handshake.mutex);
    stopFlag = false;
    boundPort = 0;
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
    boundPort = 0;
}
