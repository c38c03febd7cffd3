// The set-up of one new client, accepted or connected out: TCP_NODELAY, the TLS handshake
// when TLS is on, then its connection in the table with its threads started.
#include "server/connection.h"
#include "server/handshake_log.h"
#include "server/tls.h"

#include "runtime/log.h"
#include "runtime/util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>

namespace {

// Abandon test for the handshake: it gives up as soon as a server stop is requested, whatever
// descriptor it is passed.
bool stopAbandons(int)
{
    return TCPServer_stopRequested();
}

} // namespace

// On failure this logs with the peer's text and returns false, leaving the socket open for the
// caller to close.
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

// A failed create releases tls but does not close the socket. Once the record is in the table, 1
// is returned even if a thread then fails to start.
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
    if (Tls_enabled()) {
        // The whole handshake must finish within TLS_HANDSHAKE_SECONDS of this point.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TLS_HANDSHAKE_SECONDS);
        if (!TCPServer_sslAccept(socket, peer, &tls, deadline, stopAbandons, 0)) {
            // Only a handshake cut off by a stop is logged here, at info level; no other failure
            // is logged here.
            if (TCPServer_stopRequested())
                HandshakeLog_print(LOG_INFO, peer, "Error in SSL_accept, %s", "the server is stopping");
            // The socket is still open; the accept loop closes it on 0.
            return 0;
        }
    }
    return TCPServer_addConnection(socket, peer, tls);
}
