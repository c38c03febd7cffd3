// The listening socket: the addresses NetworkInterface names (or the wildcards), the first
// of them that binds, and the port it got.
#include "server/connection.h"
#include "server/tls.h"

#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/startup_options.h"
#include "runtime/util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> boundPort{0};

// The accept loop takes clients as fast as they come and never waits for a handshake, so
// the queue only has to hold a burst: a hundred clients that connect at once, or a flood
// of idle ones arriving between two passes, are not made to send their SYN again.
constexpr int kListenBacklog = 128;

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
    const char *key = Tls_enabled() ? CONFIG_SSL_PORT.name : CONFIG_TCP_PORT.name;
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

} // namespace

int TCPServer_getPort(void)
{
    return boundPort.load();
}

void TCPServer_forgetPort(void)
{
    boundPort = 0;
}

int TCPServer_getConfiguredPort(void)
{
    return ConfigKey_getInt(Tls_enabled() ? &CONFIG_SSL_PORT : &CONFIG_TCP_PORT);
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
