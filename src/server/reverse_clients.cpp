// Reverse clients: the thread that connects out, every ReverseClientsRetryPeriod seconds,
// to each client machine of the ReverseClients list it is not connected to yet, and hands
// the new socket to the same set-up as an accepted client.
#include "server/connection.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The longest host and port parts of an entry; longer entries are refused.
constexpr size_t kHostLimit = 254;
constexpr size_t kPortLimit = 31;
constexpr auto kConnectTimeout = std::chrono::seconds(4);
constexpr long kHighestPort = 65535;
// A connect is waited for in slices of this length and the stop flag tested between them,
// so a stop never waits for a pass (the pause between passes ends at the stop itself).
constexpr auto kStopSlice = std::chrono::milliseconds(100);
// Passes start at most this often, whatever ReverseClientsRetryPeriod says: with a period
// of 0 and a machine that refuses at once, passes would otherwise follow one another
// without pause, each connecting and logging again.
constexpr auto kShortestPassInterval = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// The warnings about the list's entries, each given once while the list (and the default
// port) stays as it is: a pass every 15 seconds would otherwise repeat them all day. Only
// the reverse-client thread passes; the lock keeps a direct call from a test safe.
struct EntryWarnings {
    std::mutex mutex;
    std::string list; // the list and the default port the warnings below were given for
    std::set<std::string> given;
};
EntryWarnings entryWarnings;

// A new list forgets the warnings given about the old one.
void beginPass(const char *list, const char *defaultPort)
{
    std::string current = std::string(list) + '\n' + (defaultPort ? defaultPort : "");
    std::lock_guard<std::mutex> lock(entryWarnings.mutex);
    if (current != entryWarnings.list) {
        entryWarnings.list = current;
        entryWarnings.given.clear();
    }
}

// True the first time the warning of this kind about this entry is due for the list.
bool firstWarning(const char *kind, const char *entry, size_t length)
{
    std::lock_guard<std::mutex> lock(entryWarnings.mutex);
    return entryWarnings.given.insert(std::string(kind) + ':' + std::string(entry, length)).second;
}

// One entry split at its last colon; false (with a warning) when a part is too long.
bool splitEntry(const char *entry, size_t length, char host[kHostLimit + 1], char port[kPortLimit + 1],
                const char *defaultPort)
{
    const char *colon = static_cast<const char *>(memrchr(entry, ':', length));
    size_t hostLength = colon ? static_cast<size_t>(colon - entry) : length;
    const char *portText = colon ? colon + 1 : defaultPort;
    size_t portLength = colon ? length - hostLength - 1 : strlen(defaultPort);
    if (hostLength > kHostLimit || portLength > kPortLimit) {
        if (firstWarning("length", entry, length))
            Log_print(LOG_WARNING,
                      "Ignoring reverse client entry of %zu characters: its host may have at most %zu and its port "
                      "at most %zu",
                      length, kHostLimit, kPortLimit);
        return false;
    }
    memcpy(host, entry, hostLength);
    host[hostLength] = '\0';
    memcpy(port, portText, portLength);
    port[portLength] = '\0';
    return true;
}

// The 128-byte peer record of an address, as the connection table keeps it.
struct sockaddr_storage peerRecord(const struct addrinfo *result)
{
    struct sockaddr_storage record;
    memset(&record, 0, sizeof record);
    size_t length = result->ai_addrlen < sizeof record ? result->ai_addrlen : sizeof record;
    memcpy(&record, result->ai_addr, length);
    return record;
}

void connectEntry(const char *host, const char *port)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *results = nullptr;
    int error = getaddrinfo(host, port, &hints, &results);
    if (error != 0) {
        // Tried again at the next pass: the name may resolve by then. Told once per entry.
        std::string entry = std::string(host) + ':' + port;
        if (firstWarning("resolve", entry.data(), entry.size()))
            Log_print(LOG_WARNING, "Error '%s' calling getaddrinfo for reverse client %s:%s", gai_strerror(error),
                      Log_escape(host).c_str(), Log_escape(port).c_str());
        return;
    }
    // Only a connection that was made to this address and port counts, not one that the
    // machine opened by itself.
    for (struct addrinfo *r = results; r; r = r->ai_next) {
        struct sockaddr_storage record = peerRecord(r);
        if (ConnectionTable_hasPeer(&record)) {
            freeaddrinfo(results);
            return;
        }
    }
    for (struct addrinfo *r = results; r && !TCPServer_stopRequested(); r = r->ai_next) {
        int fd = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
        if (fd < 0)
            continue;
        if (!Socket_connectWithTimeout(fd, r->ai_addr, r->ai_addrlen)) {
            close(fd);
            continue;
        }
        struct sockaddr_storage record = peerRecord(r);
        if (!TCPServer_addClient(fd, &record))
            close(fd);
        break;
    }
    freeaddrinfo(results);
}

// False, with one line, when the port would reach the resolver as a number beyond 16
// bits, which it would cut to another port. The default port is checked at start, but
// it is read afresh at every pass: it is reported once, and an entry's own port once per
// entry, each again only after the list or the default port changes.
bool portUsable(const char *host, const char *port, bool ownPort, bool *defaultReported)
{
    if (!Socket_portOutOfRange(port))
        return true;
    std::string entry = std::string(host) + ':' + port;
    if (!firstWarning(ownPort ? "port" : "default port", ownPort ? entry.data() : "", ownPort ? entry.size() : 0))
        return false;
    if (ownPort) {
        std::string shownPort = Log_escape(port);
        Log_print(LOG_WARNING, "Ignoring reverse client %s:%s, %s is not a port number (0 to %ld)",
                  Log_escape(host).c_str(), shownPort.c_str(), shownPort.c_str(), kHighestPort);
    } else if (!*defaultReported) {
        Log_print(LOG_ERR,
                  "Error, %s=%s is not a port number (0 to %ld); reverse clients without a port are not connected",
                  CONFIG_REVERSE_CLIENTS_PORT.name, Log_escape(port).c_str(), kHighestPort);
        *defaultReported = true;
    }
    return false;
}

// Waits for a non-blocking connect to finish: 1 when the socket became writable, 0 on a
// failure, at the time limit or at a stop.
int waitForConnect(int socket)
{
    Clock::time_point deadline = Clock::now() + kConnectTimeout;
    while (!TCPServer_stopRequested()) {
        Clock::time_point now = Clock::now();
        if (now >= deadline)
            return 0;
        auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(kStopSlice, deadline - now));
        // poll rather than select: descriptors above FD_SETSIZE stay safe.
        struct pollfd entry = {socket, POLLOUT, 0};
        int ready = poll(&entry, 1, static_cast<int>(slice.count()));
        if (ready == 1)
            return 1;
        if (ready < 0 && errno != EINTR)
            return 0;
    }
    return 0;
}

} // namespace

bool Socket_portOutOfRange(const char *text)
{
    // The resolver reads a numeric service as strtoul does: spaces, a sign, digits.
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    if (*p == '\0' || strspn(p, "0123456789") != strlen(p))
        return false;
    p += strspn(p, "0");
    // More than five significant digits is beyond any port, however long the text.
    if (strlen(p) > 5)
        return true;
    long value = strtol(p, nullptr, 10);
    return value > kHighestPort || (negative && value != 0);
}

int Socket_setBlocking(int socket, int blocking)
{
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return 0;
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(socket, F_SETFL, flags) == 0 ? 1 : 0;
}

int Socket_connectWithTimeout(int socket, const struct sockaddr *address, socklen_t length)
{
    if (!Socket_setBlocking(socket, 0))
        return 0;
    if (connect(socket, address, length) != 0) {
        if (errno != EINPROGRESS || !waitForConnect(socket))
            return 0;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return 0;
    }
    return Socket_setBlocking(socket, 1);
}

void TCPServer_connectReverseClients(char *list)
{
    char *defaultPort = ConfigKey_getString(&CONFIG_REVERSE_CLIENTS_PORT);
    bool defaultReported = false;
    beginPass(list, defaultPort);
    // Split at every comma; empty pieces are skipped and nothing is trimmed.
    for (char *entry = list; *entry != '\0' && !TCPServer_stopRequested();) {
        size_t length = strcspn(entry, ",");
        if (length > 0) {
            char host[kHostLimit + 1];
            char port[kPortLimit + 1];
            bool ownPort = memchr(entry, ':', length) != nullptr;
            if (splitEntry(entry, length, host, port, defaultPort ? defaultPort : "") &&
                portUsable(host, port, ownPort, &defaultReported))
                connectEntry(host, port);
        }
        entry += length;
        if (*entry == ',')
            entry++;
    }
    free(defaultPort);
}

void *reverseClientsThread(void *)
{
    int period = ConfigKey_getInt(&CONFIG_REVERSE_CLIENTS_RETRY_PERIOD);
    bool onePassOnly = period < 0;
    while (!TCPServer_stopRequested()) {
        Clock::time_point passStart = Clock::now();
        if (char *list = ConfigKey_getString(&CONFIG_REVERSE_CLIENTS)) {
            TCPServer_connectReverseClients(list);
            free(list);
        }
        if (onePassOnly) {
            TCPServer_sleepUnlessStopped(Clock::time_point::max());
            break;
        }
        Clock::time_point next = std::max(Clock::now() + std::chrono::seconds(period), passStart + kShortestPassInterval);
        if (!TCPServer_sleepUnlessStopped(next))
            break;
    }
    return nullptr;
}
