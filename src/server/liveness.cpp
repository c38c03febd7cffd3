// Liveness: a connection's threads are started here, its ping thread queues a ping every
// PingInterval seconds and its monitor marks it idle when quiet and removes it once it
// has been silent for longer than PingTimeout.
#include "server/connection.h"
#include "server/tcp_server.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "server/message.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Read when the connection's threads start; a value out of range was logged at start.
int pingInterval(void)
{
    return Liveness_readSeconds(false, false);
}

// Seconds until a connection silent for idle seconds next changes state: counts as idle
// (beyond the interval), then is removed (beyond the timeout). Activity only pushes these
// moments later, so a monitor that sleeps until then looks early at worst, never late.
int secondsUntilSilenceMatters(double idle, int interval, int timeout)
{
    double next = PING_TIMEOUT_MAX + 1;
    if (idle <= interval)
        next = interval + 1 - idle;
    if (idle <= timeout)
        next = std::min(next, timeout + 1 - idle);
    if (idle > interval && idle > timeout)
        next = 1;
    return next < 1 ? 1 : static_cast<int>(next);
}

} // namespace

int Liveness_readSeconds(bool isTimeout, bool warn)
{
    const ConfigKey *key = isTimeout ? &CONFIG_PING_TIMEOUT : &CONFIG_PING_INTERVAL;
    int lowest = isTimeout ? PING_TIMEOUT_MIN : PING_INTERVAL_MIN;
    int highest = isTimeout ? PING_TIMEOUT_MAX : PING_INTERVAL_MAX;
    int seconds = ConfigKey_getInt(key);
    int used = seconds < lowest ? lowest : seconds > highest ? highest : seconds;
    // The text as written: a value beyond int has been read as its nearest limit.
    if (used != seconds && warn)
        Log_print(4, "Warning, %s %s is outside %d to %d seconds, using %d", key->name,
                  Log_escape(ConfigKey_readNumber(key).text).c_str(), lowest, highest, used);
    return used;
}

bool Liveness_removes(bool markedBefore, double idle, int interval, int timeout)
{
    return idle > timeout && (markedBefore || timeout <= interval);
}

// Both threads sleep until they have something to do; closing (or, for the monitor, a
// removal handed to it) ends a sleep at once, so a removal never waits for either thread.
void *connectionPingThread(void *idCopy)
{
    uint16_t connId = *static_cast<uint16_t *>(idCopy);
    int interval = pingInterval();
    while (Connection_napUnless(connId, FLAG_CLOSING, interval * 1000))
        TCPServer_send(connId, Message_newPing(static_cast<uint32_t>(time(nullptr))));
    free(idCopy);
    return nullptr;
}

void *pingMonitorThread(void *idCopy)
{
    uint16_t connId = *static_cast<uint16_t *>(idCopy);
    int interval = pingInterval();
    int timeout = TCPServer_pingTimeout();
    int nap = secondsUntilSilenceMatters(0, interval, timeout);
    while (!Connection_getFlag(connId, FLAG_CLOSING)) {
        bool slept = Connection_napUnless(connId, FLAG_REMOVAL_HANDED_OVER, nap * 1000);
        // A removal run here detaches this thread, which then must not touch the table.
        if (Connection_runHandedOverRemoval(connId))
            break;
        if (!slept)
            continue;
        // The mark is read first: a message that clears it afterwards also refreshed the
        // idle time read next.
        bool markedBefore = Connection_getFlag(connId, FLAG_IDLE) != 0;
        double idle = TCPServer_getIdleSeconds(connId);
        if (idle > interval)
            Connection_setFlag(connId, FLAG_IDLE);
        if (Liveness_removes(markedBefore, idle, interval, timeout) &&
            TCPServer_removeConnection(connId, "timeout") == 1)
            break;
        nap = secondsUntilSilenceMatters(idle, interval, timeout);
    }
    free(idCopy);
    return nullptr;
}

int Connection_startThreads(uint16_t connId)
{
    static const struct {
        ConnectionThread which;
        void *(*body)(void *);
        const char *name;
    } kThreads[] = {
        {THREAD_SEND, connectionSendThread, "connectionSendThread"},
        {THREAD_RECEIVE, connectionReceiveThread, "connectionReceiveThread"},
        {THREAD_PING, connectionPingThread, "connectionPingThread"},
        {THREAD_MONITOR, pingMonitorThread, "pingMonitorThread"},
    };
    for (const auto &thread : kThreads) {
        int error = Connection_startThread(connId, thread.which, thread.body);
        if (error != 0) {
            Log_print(3, "Failed to create %s for connection %u due to error %d (%s)", thread.name, connId, error,
                      strerror(error));
            // A full queue may have claimed the removal already and left it to the monitor
            // that now never runs.
            if (!TCPServer_removeConnection(connId, "thread start failed"))
                Connection_runHandedOverRemoval(connId);
            return 0;
        }
    }
    return 1;
}
