// The holder gate and its memory of the refusals already logged.
#include "protocol/holder_gate.h"

#include "devices/bindings.h"
#include "runtime/log.h"
#include "server/tcp_server.h"
#include "usb/usb_device.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unordered_map>
#include <vector>

namespace {

// A client may name any address; only this many are remembered per connection, so that
// a stream of made-up addresses cannot grow the memory. Past the limit one more line
// says that the connection's refusals are no longer logged.
constexpr size_t kLoggedAddressesPerConnection = 64;

// Refusals logged per connection id. Ids are reused after a connection is gone, so the
// record carries the uuid of the connection it belongs to and starts afresh when the id
// names a new connection.
struct LoggedRefusals {
    uint8_t uuid[16];
    std::vector<uint32_t> addresses;
    bool silenced;
};

std::mutex loggedLock; // protects logged; taken with no other lock held
std::unordered_map<uint16_t, LoggedRefusals> logged;

enum class Note { Skip, Log, LogAndSilence };

Note noteRefusal(uint16_t connId, uint32_t address)
{
    uint8_t uuid[16] = {};
    TCPServer_getConnectionUuid(connId, uuid);
    std::lock_guard<std::mutex> lock(loggedLock);
    LoggedRefusals &entry = logged[connId];
    if (memcmp(entry.uuid, uuid, sizeof uuid) != 0) {
        memcpy(entry.uuid, uuid, sizeof uuid);
        entry.addresses.clear();
        entry.silenced = false;
    }
    if (entry.silenced || std::find(entry.addresses.begin(), entry.addresses.end(), address) != entry.addresses.end())
        return Note::Skip;
    if (entry.addresses.size() < kLoggedAddressesPerConnection) {
        entry.addresses.push_back(address);
        return Note::Log;
    }
    entry.silenced = true;
    return Note::LogAndSilence;
}

} // namespace

bool HolderGate_holds(uint16_t connId, uint32_t address)
{
    // No connection has id 0, which is what an unbound device reports.
    return connId != 0 && DeviceManager_getHolder(address) == connId;
}

bool HolderGate_admits(uint16_t connId, const Message *request)
{
    uint32_t address = Message_address(request);
    if (HolderGate_holds(connId, address))
        return true;
    switch (noteRefusal(connId, address)) {
    case Note::Log:
        Log_print(LOG_WARNING,
                  "Warning, connection %u is refused a request of type %d for device %u, which it has not bound",
                  connId, Message_type(request), address);
        break;
    case Note::LogAndSilence:
        Log_print(LOG_WARNING, "Warning, connection %u is refused requests for many unbound devices; "
                  "further refusals are not logged", connId);
        break;
    case Note::Skip:
        break;
    }
    return false;
}
