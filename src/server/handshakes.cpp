// The TLS handshakes of accepted clients: each runs on a thread of its own beside the
// accept loop, within the limits of the handshake slots; the clients given up go to the
// handshake log, a few lines however many a flood brings.
#include "server/connection.h"
#include "server/handshake_log.h"
#include "server/handshake_slots.h"
#include "server/tls.h"

#include "runtime/log.h"
#include "runtime/thread.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <syslog.h>
#include <system_error>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Why an accepted client was given up by the listener rather than by OpenSSL.
enum HandshakeEnd {
    END_SILENT,  // sent nothing within HANDSHAKE_HELLO_SECONDS
    END_SLOW,    // still queued behind its address's handshakes at its deadline
    END_DROPPED, // dropped for a newer client while HANDSHAKE_LIMIT were unfinished
    END_STOPPED, // the server stops
    END_NO_ROOM, // no slot or no thread was left for it
    END_COUNT,
};

struct EndText {
    int level;
    const char *text;
};

constexpr EndText kEndTexts[END_COUNT] = {
    {LOG_ERR, "the client did not begin the handshake in time"},
    {LOG_ERR, "the client did not complete the handshake in time"},
    {LOG_ERR, "dropped for a newer client, too many handshakes at once"},
    {LOG_INFO, "the server is stopping"},
    {LOG_ERR, "no room for another handshake"},
};

void report(HandshakeEnd end, const struct sockaddr_storage *peer)
{
    HandshakeLog_print(kEndTexts[end].level, peer, "Error in SSL_accept, %s", kEndTexts[end].text);
}

bool slotAbandoned(int slot)
{
    return HandshakeSlots_dropReason(slot) != HANDSHAKE_KEPT;
}

// True once the client's first bytes are there to read (or it closed, or a drop shut its
// socket down: the steps that follow find out which); false at the deadline.
bool waitForHello(int socket, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd entry = {socket, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}

void handshakeThread(int slot, int client, struct sockaddr_storage peer, Clock::time_point accepted)
{
    // The whole handshake, from the accept on, has the same limit as a reverse client's.
    auto deadline = accepted + std::chrono::seconds(TLS_HANDSHAKE_SECONDS);
    struct ssl_st *tls = nullptr;
    HandshakeEnd end = END_COUNT; // END_COUNT: nothing for the listener to report
    if (!waitForHello(client, accepted + std::chrono::seconds(HANDSHAKE_HELLO_SECONDS))) {
        end = END_SILENT;
    } else if (!HandshakeSlots_startRunning(slot, deadline)) {
        end = END_SLOW;
    } else if (TCPServer_setNoDelay(client, &peer) &&
               TCPServer_sslAccept(client, &peer, &tls, deadline, slotAbandoned, slot) && HandshakeSlots_succeeded(slot)) {
        // The slot is held until the connection is in the table, so a stop that waits for
        // every slot to be free finds it there.
        if (!TCPServer_addConnection(client, &peer, tls))
            close(client);
        HandshakeSlots_release(slot);
        return;
    }
    switch (HandshakeSlots_dropReason(slot)) {
    case HANDSHAKE_KEPT:
        break;
    case HANDSHAKE_DROPPED_FULL:
        end = END_DROPPED;
        break;
    case HANDSHAKE_DROPPED_STOP:
        end = END_STOPPED;
        break;
    }
    if (end != END_COUNT)
        report(end, &peer);
    Tls_release(tls);
    // Released before the close: a drop shuts the slot's socket down, never a number that
    // another file may have taken.
    HandshakeSlots_release(slot);
    close(client);
}

} // namespace

void Handshake_start(int client, const struct sockaddr_storage *peer)
{
    Clock::time_point accepted = Clock::now();
    int slot = HandshakeSlots_admit(client, peer);
    if (slot < 0) {
        report(END_NO_ROOM, peer);
        close(client);
        return;
    }
    try {
        Thread(handshakeThread, slot, client, *peer, accepted).detach();
    } catch (const std::system_error &) {
        report(END_NO_ROOM, peer);
        HandshakeSlots_release(slot);
        close(client);
    }
}
