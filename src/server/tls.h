// The TLS server side of client connections: the handshake on a new socket, the reads and
// writes of a connection's threads through its TLS object, and its release at removal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

struct ssl_st;
struct x509_store_ctx_st;

// How long a client may take for its whole handshake: from the accept for a client that
// connected in, from the connect for a reverse client.
constexpr int TLS_HANDSHAKE_SECONDS = 10;

// Whether TLS is on: SSLCert is set, and every client, accepted or connected out, is
// served over TLS.
bool Tls_enabled(void);

// Once per process before the first handshake; safe to call again after a restart.
void Tls_init(void);
// With TLS on, loads the certificate, key and CA files as a connection would, so that a
// mistake shows when the server starts rather than when the first client connects: each
// file that cannot be used gets a start error (Log_startError) naming the setting, the
// file and OpenSSL's reason, and the result is false: the start ends, since every client
// would be refused. Logs "Using SSLCAFile ..." once when that file loads. True with TLS
// off. The files are read again for every connection: one that breaks later fails its
// connections alone.
bool Tls_checkFiles(void);

// The server side of the handshake on socket with the client at peer, with a context built
// from the current settings (the certificate, key and CA files are read again). Gives up
// at the deadline (logged), or, without a line, as soon as abandoned(key) returns true (the
// server stops, or the listener dropped this client: the caller knows why). Its failure
// lines name the client and come through the handshake log, each kind once per interval.
// 1 with *tls set (the socket is then non-blocking and belongs to the TLS object's reads
// and writes), or 0 with *tls cleared after everything made was freed.
int TCPServer_sslAccept(int socket, const struct sockaddr_storage *peer, struct ssl_st **tls,
                        std::chrono::steady_clock::time_point deadline, bool (*abandoned)(int key), int key);

// OpenSSL's verification callback when client certificates are required: OpenSSL's own
// verdict (preverifyOk) stands; a certificate it accepts must also be within its dates.
int Tls_verifyPeerCb(int preverifyOk, struct x509_store_ctx_st *store);

// One read or write on the connection's TLS object, as recv and send would do them: bytes
// moved (> 0), 0 when the peer closed the TLS session, -1 with errno set. They wait for the
// socket themselves and may run on two threads at once: the TLS object is only ever
// touched under its own lock, which neither holds while it waits.
ssize_t Tls_read(struct ssl_st *tls, uint8_t *buffer, size_t length);
ssize_t Tls_write(struct ssl_st *tls, const uint8_t *buffer, size_t length);

// Frees the TLS object with its context, once no thread uses it any more. Nothing is
// written to the socket, which may already be closed and its number reused.
void Tls_release(struct ssl_st *tls);
