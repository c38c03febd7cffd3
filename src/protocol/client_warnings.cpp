// How many warnings of each kind each connection has caused so far.
#include "protocol/client_warnings.h"

#include "runtime/log.h"
#include "server/tcp_server.h"

#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unordered_map>

namespace {

// What the "further ... not logged" line calls each kind.
const char *const kindNames[CLIENT_WARNING_KINDS] = {
    "messages with a payload shorter than their type needs",
    "set configuration requests whose sizes disagree",
    "set configuration requests naming too many interfaces",
    "hub requests that carry less data than they announce",
    "hub requests that act on the whole hub or on other devices",
    "administration messages while remote administration is off",
    "bind and unbind requests refused for a full queue",
};

// Ids are reused after a connection is gone, so the record carries the uuid of the
// connection it belongs to and starts afresh when the id names a new connection.
struct Counts {
    uint8_t uuid[16];
    uint32_t seen[CLIENT_WARNING_KINDS];
};

std::mutex countsLock; // protects counts; taken with no other lock held
std::unordered_map<uint16_t, Counts> counts;

} // namespace

bool ClientWarnings_shouldLog(uint16_t connId, ClientWarning kind)
{
    uint8_t uuid[16] = {};
    TCPServer_getConnectionUuid(connId, uuid);
    uint32_t seen;
    {
        std::lock_guard<std::mutex> lock(countsLock);
        Counts &entry = counts[connId];
        if (memcmp(entry.uuid, uuid, sizeof uuid) != 0) {
            memset(&entry, 0, sizeof entry);
            memcpy(entry.uuid, uuid, sizeof uuid);
        }
        seen = entry.seen[kind];
        if (seen < 2)
            entry.seen[kind]++;
    }
    if (seen == 1)
        Log_print(LOG_WARNING, "Warning, further %s from connection %u are not logged", kindNames[kind], connId);
    return seen == 0;
}
