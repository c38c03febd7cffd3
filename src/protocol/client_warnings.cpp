// How many warnings of each kind each live connection has caused so far.
#include "protocol/client_warnings.h"

#include "runtime/log.h"
#include "server/tcp_server.h"

#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unordered_map>

namespace {

// What the "further ... not logged" and the count lines call each kind.
const char *const kindNames[CLIENT_WARNING_KINDS] = {
    "messages with a payload shorter than their type needs",
    "set configuration requests whose sizes disagree",
    "set configuration requests naming too many interfaces",
    "hub requests that carry less data than they announce",
    "hub requests that act on the whole hub or on other devices",
    "administration messages while remote administration is off",
    "bind and unbind requests refused for a full queue",
    "messages of unknown types",
    "refused nickname changes",
    "binds of devices that do not exist",
};

// Ids are reused after a connection is gone, so the record carries the uuid of the
// connection it belongs to and starts afresh when the id names a new connection (one whose
// end was not reported, as in a test without a connection server).
struct Counts {
    uint8_t uuid[16];
    uint64_t seen[CLIENT_WARNING_KINDS];
};

std::mutex countsLock; // protects counts; taken with no other lock held
std::unordered_map<uint16_t, Counts> counts;

} // namespace

bool ClientWarnings_shouldLog(uint16_t connId, ClientWarning kind)
{
    uint8_t uuid[16] = {};
    TCPServer_getConnectionUuid(connId, uuid);
    uint64_t seen;
    {
        std::lock_guard<std::mutex> lock(countsLock);
        Counts &entry = counts[connId];
        if (memcmp(entry.uuid, uuid, sizeof uuid) != 0) {
            memset(&entry, 0, sizeof entry);
            memcpy(entry.uuid, uuid, sizeof uuid);
        }
        seen = entry.seen[kind]++;
    }
    if (seen == 1)
        Log_print(LOG_WARNING, "Warning, further %s from connection %u are not logged", kindNames[kind], connId);
    return seen == 0;
}

void ClientWarnings_connectionEnded(uint16_t connId)
{
    uint64_t seen[CLIENT_WARNING_KINDS] = {};
    {
        std::lock_guard<std::mutex> lock(countsLock);
        auto found = counts.find(connId);
        if (found == counts.end())
            return;
        memcpy(seen, found->second.seen, sizeof seen);
        counts.erase(found);
    }
    for (int kind = 0; kind < CLIENT_WARNING_KINDS; kind++)
        if (seen[kind] > 1)
            Log_print(LOG_WARNING, "Warning, connection %u sent %llu %s in all, %llu of them not logged", connId,
                      static_cast<unsigned long long>(seen[kind]), kindNames[kind],
                      static_cast<unsigned long long>(seen[kind] - 1));
}
