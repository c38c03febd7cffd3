// Liveness: a ping thread that queues a ping every PingInterval seconds and a monitor
// thread that marks a quiet connection idle and removes it once it has been silent for
// longer than PingTimeout.
#include "server/connection.h"
#include "server/tcp_server.h"

#include "protocol/message_builders.h"
#include "runtime/config_keys.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

// One tick of both threads is a second; closing is looked at every 50 ms meanwhile, so a
// removal never waits a whole second for either thread.
bool sleepSecondUnlessClosing(uint16_t connId)
{
    for (int slice = 0; slice < 20; slice++) {
        if (Connection_getFlag(connId, FLAG_CLOSING))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !Connection_getFlag(connId, FLAG_CLOSING);
}

// An interval of 0 would queue pings without pause and mark every connection idle at
// once; it counts as 1 second. A negative interval sends no pings at all.
int pingInterval(void)
{
    int interval = ConfigKey_getInt(&CONFIG_PING_INTERVAL);
    return interval == 0 ? 1 : interval;
}

} // namespace

void *connectionPingThread(void *idCopy)
{
    uint16_t connId = *static_cast<uint16_t *>(idCopy);
    int interval = pingInterval();
    uint16_t counter = 0;
    while (!Connection_getFlag(connId, FLAG_CLOSING)) {
        if (counter == interval) {
            TCPServer_send(connId, Message_newPing(static_cast<uint32_t>(time(nullptr))));
            counter = 0;
            continue;
        }
        counter++;
        if (!sleepSecondUnlessClosing(connId))
            break;
    }
    free(idCopy);
    return nullptr;
}

void *pingMonitorThread(void *idCopy)
{
    uint16_t connId = *static_cast<uint16_t *>(idCopy);
    int interval = pingInterval();
    int timeout = TCPServer_pingTimeout();
    while (!Connection_getFlag(connId, FLAG_CLOSING)) {
        if (!sleepSecondUnlessClosing(connId))
            break;
        double idle = TCPServer_getIdleSeconds(connId);
        if (idle > interval)
            Connection_setFlag(connId, FLAG_IDLE);
        // A removal run here detaches this thread, which then must not touch the table.
        if (idle > timeout && TCPServer_removeConnection(connId, "timeout") == 1)
            break;
    }
    free(idCopy);
    return nullptr;
}
