// The listener thread's accept loop: each client is taken as it comes and handed to its
// set-up, and a failure that lasts is logged once per interval with a count.
#include "server/connection.h"
#include "server/handshake_log.h"
#include "server/tls.h"

#include "runtime/log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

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

} // namespace

void TCPServer_acceptLoop(int listening)
{
    AcceptErrors acceptErrors;
    while (!TCPServer_stopRequested()) {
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
        if (Tls_enabled()) {
            Handshake_start(client, &peer);
            continue;
        }
        if (!TCPServer_addClient(client, &peer))
            close(client);
    }
    shutdown(listening, SHUT_RDWR);
    close(listening);
}
