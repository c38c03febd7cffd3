// The TLS server side of client connections: one context per connection built from the
// current settings, the time-limited handshake, the locked reads and writes of the
// connection's threads and the release of the TLS object.
#include "server/tls.h"
#include "server/handshake_log.h"

#include "runtime/log.h"
#include "runtime/server_settings.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <syslog.h>

namespace {

// What a TLS object carries besides OpenSSL's own state, attached as its ex_data.
struct TlsLink {
    // Serialises every call on the TLS object: OpenSSL does not allow SSL_read and
    // SSL_write on one object at the same time. Never held while waiting for the socket.
    std::mutex lock;
    // The client, for the lines of the verification callback.
    struct sockaddr_storage peer;
};

int linkIndex = -1;
std::once_flag initOnce;

// How long one wait for the socket lasts before the caller looks again. Data that a
// write took in for the read side (a renegotiation) is thus picked up within this time
// even though no new byte arrives on the socket.
constexpr int kWaitSliceMs = 100;

TlsLink *linkOf(SSL *tls)
{
    return static_cast<TlsLink *>(SSL_get_ex_data(tls, linkIndex));
}

// OpenSSL's text of the oldest queued error of this thread, or, when it queued none, what
// the socket reported.
const char *errorText(char *out, size_t size, int savedErrno)
{
    unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, out, size);
    else if (savedErrno != 0)
        snprintf(out, size, "%s", strerror(savedErrno));
    else
        snprintf(out, size, "%s", "the client closed the connection");
    ERR_clear_error();
    return out;
}

// A failure of one client's set-up or handshake: with the client's address, and each kind
// once per interval however many clients fail alike. No client at the check at start,
// whose failures end the start and so also reach whoever started the server.
void logFailure(const struct sockaddr_storage *peer, const char *format, int savedErrno = 0)
{
    char text[256];
    errorText(text, sizeof text, savedErrno);
    if (peer)
        HandshakeLog_print(LOG_ERR, peer, format, text);
    else
        Log_startError(format, text);
}

// A private key that is encrypted fails to load at once: a daemon has no terminal to
// ask for the passphrase on, and a prompt would hang the accepting thread.
int refusePassphraseCb(char *, int, int, void *)
{
    return 0;
}

// The steps of building a context that read the administrator's files, with what a
// connection logs when one fails and what the check at start logs: the latter names the
// setting and the file, since nobody is connecting yet to relate it to.
enum ContextStep { STEP_CA_FILE = 0, STEP_CERTIFICATE = 1, STEP_PRIVATE_KEY = 2 };

struct ContextStepText {
    const char *onConnection;
    const char *atStart; // setting's file, OpenSSL's reason
};

constexpr ContextStepText kStepTexts[] = {
    {"Error in SSL_CTX_load_verify_locations, %s", "Error, SSLCAFile %s cannot be loaded, %s"},
    {"Error in SSL_CTX_use_certificate_file, %s", "Error, the certificate of SSLCert %s cannot be loaded, %s"},
    {"Error in SSL_CTX_use_PrivateKey_file, %s", "Error, the private key of SSLCert %s cannot be loaded, %s"},
};

void logStepFailure(ContextStep step, const char *path, const struct sockaddr_storage *peer)
{
    if (peer) {
        logFailure(peer, kStepTexts[step].onConnection);
        return;
    }
    char text[256];
    Log_startError(kStepTexts[step].atStart, path, errorText(text, sizeof text, 0));
}

// The context of one connection, from the settings as they are now; NULL after logging.
// peer: the client it is for, or null for the check made once when the listener starts.
SSL_CTX *buildContext(const struct sockaddr_storage *peer)
{
    const ServerSettings *settings = Server_getSettings();
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        logFailure(peer, "Error in SSL_CTX_new, %s");
        return nullptr;
    }
    if (settings->sslUseCrl) {
        // The CRLs come from the trusted store, so from SSLCAFile.
        X509_VERIFY_PARAM *param = X509_VERIFY_PARAM_new();
        bool ok = param && X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) == 1 &&
                  X509_STORE_set1_param(SSL_CTX_get_cert_store(context), param) == 1;
        X509_VERIFY_PARAM_free(param);
        if (!ok) {
            if (peer)
                HandshakeLog_print(LOG_ERR, peer, "Error verifying X509 flag check");
            else
                Log_startError("Error verifying X509 flag check");
            SSL_CTX_free(context);
            return nullptr;
        }
    }
    if (settings->sslUseClientCerts)
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, Tls_verifyPeerCb);
    // The check at start goes on past a CA file that failed, so that a certificate file
    // that fails too is reported in the same start.
    bool caFailed = false;
    if (settings->sslCaFile) {
        if (SSL_CTX_load_verify_locations(context, settings->sslCaFile, nullptr) != 1) {
            logStepFailure(STEP_CA_FILE, settings->sslCaFile, peer);
            caFailed = true;
            if (peer) {
                SSL_CTX_free(context);
                return nullptr;
            }
            ERR_clear_error();
        } else if (!peer) {
            // Once, at start: a line per connection would let any client that sends a byte
            // add one to the log.
            Log_print(LOG_INFO, "Using SSLCAFile %s", settings->sslCaFile);
        }
    }
    // A client that drops the TCP connection without a closing alert ends its session
    // the way a plain client's close does; a frame cut short is still caught by framing.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_default_passwd_cb(context, refusePassphraseCb);
    if (SSL_CTX_use_certificate_chain_file(context, settings->sslCert) != 1) {
        logStepFailure(STEP_CERTIFICATE, settings->sslCert, peer);
        SSL_CTX_free(context);
        return nullptr;
    }
    // Also fails when the key does not belong to the certificate.
    if (SSL_CTX_use_PrivateKey_file(context, settings->sslCert, SSL_FILETYPE_PEM) != 1) {
        logStepFailure(STEP_PRIVATE_KEY, settings->sslCert, peer);
        SSL_CTX_free(context);
        return nullptr;
    }
    if (caFailed) {
        SSL_CTX_free(context);
        return nullptr;
    }
    // Partial writes and a retried write with the same bytes suit the send loop, which
    // writes what is left after every positive result.
    SSL_CTX_set_mode(context,
                     SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

// The events a failed call waits for; 0 when the call failed for good.
short wantedEvents(int sslError)
{
    if (sslError == SSL_ERROR_WANT_READ)
        return POLLIN;
    if (sslError == SSL_ERROR_WANT_WRITE)
        return POLLOUT;
    return 0;
}

void waitSocket(int socket, short events, int timeoutMs)
{
    struct pollfd entry = {socket, events, 0};
    poll(&entry, 1, timeoutMs);
}

enum HandshakeEnd {
    HANDSHAKE_DONE,      // both sides agreed
    HANDSHAKE_FAILED,    // OpenSSL refused or the client went away (logged)
    HANDSHAKE_TIMEOUT,   // the client did not finish in time
    HANDSHAKE_ABANDONED, // the caller gave it up (not logged: the caller knows why)
};

HandshakeEnd handshake(SSL *tls, int socket, const struct sockaddr_storage *peer,
                       std::chrono::steady_clock::time_point deadline, bool (*abandoned)(int key), int key)
{
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int result = SSL_accept(tls);
        if (result == 1)
            return HANDSHAKE_DONE;
        int savedErrno = errno;
        short events = wantedEvents(SSL_get_error(tls, result));
        if (events == 0) {
            // A client the listener dropped fails here too (its socket was shut down).
            if (abandoned(key)) {
                ERR_clear_error();
                return HANDSHAKE_ABANDONED;
            }
            logFailure(peer, "Error in SSL_accept, %s", savedErrno);
            return HANDSHAKE_FAILED;
        }
        for (;;) {
            if (abandoned(key))
                return HANDSHAKE_ABANDONED;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                return HANDSHAKE_TIMEOUT;
            struct pollfd entry = {socket, events, 0};
            if (poll(&entry, 1, static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs)) != 0)
                break;
        }
    }
}

void logPeerCertificate(SSL *tls)
{
    X509 *certificate = SSL_get1_peer_certificate(tls);
    if (!certificate)
        return;
    char subject[512];
    char issuer[512];
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, sizeof issuer);
    Log_print(LOG_INFO, "SSL connection peer certificate accepted, Subject: %s, Issuer: %s", subject, issuer);
    X509_free(certificate);
}

} // namespace

void Tls_init(void)
{
    // OpenSSL 3 sets itself up on first use and is safe across threads without callbacks;
    // the error strings are loaded here so the first failure already reads well. Nothing
    // is cleaned up at the end: OPENSSL_cleanup would forbid a later restart.
    std::call_once(initOnce, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        linkIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
}

bool Tls_enabled(void)
{
    return Server_getSettings()->sslCert != nullptr;
}

bool Tls_checkFiles(void)
{
    if (!Tls_enabled())
        return true;
    Tls_init();
    ERR_clear_error();
    SSL_CTX *context = buildContext(nullptr);
    SSL_CTX_free(context);
    return context != nullptr;
}

int TCPServer_sslAccept(int socket, const struct sockaddr_storage *peer, struct ssl_st **out,
                        std::chrono::steady_clock::time_point deadline, bool (*abandoned)(int key), int key)
{
    *out = nullptr;
    Tls_init();
    ERR_clear_error();
    SSL_CTX *context = buildContext(peer);
    if (!context)
        return 0;
    SSL *tls = SSL_new(context);
    // The TLS object holds its own reference to the context; both go with SSL_free.
    SSL_CTX_free(context);
    if (!tls) {
        logFailure(peer, "Error in SSL_new, %s");
        return 0;
    }
    auto *link = new TlsLink;
    link->peer = *peer;
    SSL_set_ex_data(tls, linkIndex, link);
    if (SSL_set_fd(tls, socket) != 1) {
        logFailure(peer, "Error in SSL_set_fd, %s");
        Tls_release(tls);
        return 0;
    }
    // Non-blocking from here on: the handshake keeps its time limit, and a connection's
    // reader never holds the TLS object while it waits for bytes.
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        int err = errno;
        HandshakeLog_print(LOG_ERR, peer, "Error in SSL_set_fd, %s", strerror(err));
        Tls_release(tls);
        return 0;
    }
    switch (handshake(tls, socket, peer, deadline, abandoned, key)) {
    case HANDSHAKE_DONE:
        break;
    case HANDSHAKE_TIMEOUT:
        HandshakeLog_print(LOG_ERR, peer, "Error in SSL_accept, %s",
                           "the client did not complete the handshake in time");
        Tls_release(tls);
        return 0;
    case HANDSHAKE_ABANDONED:
    case HANDSHAKE_FAILED:
        Tls_release(tls);
        return 0;
    }
    logPeerCertificate(tls);
    *out = tls;
    return 1;
}

int Tls_verifyPeerCb(int preverifyOk, X509_STORE_CTX *store)
{
    auto *tls = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TlsLink *link = tls ? linkOf(tls) : nullptr;
    const struct sockaddr_storage *peer = link ? &link->peer : nullptr;
    // OpenSSL's verdict stands: a self-signed client certificate passes only when it is
    // one of SSLCAFile's, never merely for being self-signed (anyone can make one).
    if (!preverifyOk) {
        int error = X509_STORE_CTX_get_error(store);
        HandshakeLog_print(LOG_ERR, peer, "SSL verification (passed in) error: %s",
                           X509_verify_cert_error_string(error));
        return 0;
    }
    X509 *certificate = X509_STORE_CTX_get_current_cert(store);
    if (!certificate)
        return 1;
    bool valid = true;
    // A time OpenSSL cannot compare (0) passes.
    if (X509_cmp_time(X509_get0_notBefore(certificate), nullptr) > 0) {
        HandshakeLog_print(LOG_ERR, peer, "SSL Client Certificate not yet valid!");
        valid = false;
    }
    if (X509_cmp_time(X509_get0_notAfter(certificate), nullptr) < 0) {
        HandshakeLog_print(LOG_ERR, peer, "SSL Client Certificate has expired!");
        valid = false;
    }
    return valid ? 1 : 0;
}

namespace {

// One SSL_read or SSL_write, repeated until it moves bytes or fails for good. The call
// runs under the object's lock; the wait for the socket does not, so the other direction
// goes on meanwhile. A call that could not finish is repeated with the same arguments, as
// OpenSSL asks.
template <typename Call>
ssize_t lockedTransfer(SSL *tls, Call call)
{
    TlsLink *link = linkOf(tls);
    int socket = SSL_get_fd(tls);
    for (;;) {
        int result;
        int sslError;
        int savedErrno;
        {
            std::lock_guard<std::mutex> guard(link->lock);
            ERR_clear_error();
            errno = 0;
            result = call();
            savedErrno = errno;
            sslError = result > 0 ? SSL_ERROR_NONE : SSL_get_error(tls, result);
            ERR_clear_error();
        }
        if (result > 0)
            return result;
        if (short events = wantedEvents(sslError)) {
            waitSocket(socket, events, kWaitSliceMs);
            continue;
        }
        if (sslError == SSL_ERROR_ZERO_RETURN)
            return 0;
        errno = sslError == SSL_ERROR_SYSCALL && savedErrno != 0 ? savedErrno : EPROTO;
        return -1;
    }
}

int clampLength(size_t length)
{
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

} // namespace

ssize_t Tls_read(struct ssl_st *tls, uint8_t *buffer, size_t length)
{
    return lockedTransfer(tls, [&] { return SSL_read(tls, buffer, clampLength(length)); });
}

ssize_t Tls_write(struct ssl_st *tls, const uint8_t *buffer, size_t length)
{
    return lockedTransfer(tls, [&] { return SSL_write(tls, buffer, clampLength(length)); });
}

void Tls_release(struct ssl_st *tls)
{
    if (!tls)
        return;
    TlsLink *link = linkOf(tls);
    // The removal has closed the socket already and its number may belong to another file
    // by now: a quiet shutdown marks the session closed without writing the closing alert.
    SSL_set_quiet_shutdown(tls, 1);
    SSL_shutdown(tls);
    SSL_free(tls);
    delete link;
}
