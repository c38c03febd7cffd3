// Clients edit and read the ReverseClients list. Entries are compared whole: removing
// 10.0.0.1 leaves 10.0.0.12, and 10.0.0.12 listed does not make 10.0.0.1 a duplicate.
#include "protocol/admin.h"

#include "devices/message_builders.h"
#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/util.h"
#include "server/tcp_server.h"

#include <cstring>
#include <syslog.h>
#include <vector>

namespace {

// True only when some whole item of the comma-separated value equals item exactly; a prefix or
// substring of an entry does not count.
bool listed(const char *value, const char *item)
{
    for (const std::string &entry : Util_listItems(value))
        if (entry == item)
            return true;
    return false;
}

// The item of a 62 or 63 message when it can be one entry of the list; logs why not.
bool readItem(uint16_t connId, const Message *message, const char *action, std::string *item)
{
    *item = Admin_payloadText(message, CONFIG_VALUE_SIZE);
    // An empty item names no entry: nothing to add or remove.
    if (item->empty())
        return false;
    const char *reason = nullptr;
    if (Admin_holdsControl(*item))
        reason = "it holds a control character";
    else if (item->find(',') != std::string::npos)
        reason = "it holds a comma, which separates entries";
    if (reason) {
        Log_print(LOG_WARNING, "Warning, %s reverse client \"%s\" refused: %s (%s)", action,
                  Log_escape(*item).c_str(), reason, Admin_origin(connId).c_str());
        return false;
    }
    return true;
}

// The outcome starts as REVERSE_CLIENT_UNCHANGED and holds what the transform last wrote. The item
// and the outcome's address reach the transform through Config_modify's const void pointer.
ReverseClientOutcome edit(const std::string &item, ConfigTransform transform)
{
    ReverseClientOutcome outcome = REVERSE_CLIENT_UNCHANGED;
    ReverseClientEdit change = {item.c_str(), &outcome};
    Config_modify(CONFIG_REVERSE_CLIENTS.name, transform, &change);
    return outcome;
}

} // namespace

bool ReverseClients_appendItem(char *value, const char *item)
{
    std::string updated = Util_listItems(value).empty() ? std::string(item) : std::string(value) + "," + item;
    // The text needs size + 1 bytes with its terminator, so a size equal to CONFIG_VALUE_SIZE is
    // already too long.
    if (updated.size() >= CONFIG_VALUE_SIZE)
        return false;
    memcpy(value, updated.c_str(), updated.size() + 1);
    return true;
}

// An item that is already listed is reported unchanged and not appended again, so adding the same
// entry twice keeps one copy.
void ReverseClients_addTransform(char *value, const void *arg)
{
    const auto *change = static_cast<const ReverseClientEdit *>(arg);
    if (listed(value, change->item))
        *change->outcome = REVERSE_CLIENT_UNCHANGED;
    else if (ReverseClients_appendItem(value, change->item))
        *change->outcome = REVERSE_CLIENT_CHANGED;
    else
        *change->outcome = REVERSE_CLIENT_TOO_LONG;
}

void ReverseClients_removeTransform(char *value, const void *arg)
{
    const auto *change = static_cast<const ReverseClientEdit *>(arg);
    // Returning early leaves the value byte for byte as it was, spacing included.
    if (!listed(value, change->item)) {
        *change->outcome = REVERSE_CLIENT_UNCHANGED;
        return;
    }
    std::string kept;
    // Rebuilds the list from its items, dropping every entry equal to the item and joining the
    // rest with single commas. For example, "a,b,a" with "a" removed becomes "b".
    for (const std::string &entry : Util_listItems(value)) {
        if (entry == change->item)
            continue;
        if (!kept.empty())
            kept += ",";
        kept += entry;
    }
    // Never longer than the value it comes from, so it fits the field.
    memcpy(value, kept.c_str(), kept.size() + 1);
    *change->outcome = REVERSE_CLIENT_CHANGED;
}

// Outcomes are only logged: the client gets no reply to an add or a remove.
void Protocol_onAddReverseClient(uint16_t connId, const Message *message, uint8_t type)
{
    std::string item;
    // A connection that Admin_allowed refuses, or an item that readItem refuses, leaves the list
    // untouched.
    if (!Admin_allowed(connId, type) || !readItem(connId, message, "adding", &item))
        return;
    std::string origin = Admin_origin(connId);
    switch (edit(item, ReverseClients_addTransform)) {
    case REVERSE_CLIENT_CHANGED:
        Log_print(LOG_INFO, "Added reverse client \"%s\" (%s)", Log_escape(item).c_str(), origin.c_str());
        break;
    case REVERSE_CLIENT_UNCHANGED:
        Log_print(LOG_INFO, "Reverse client \"%s\" is already listed (%s)", Log_escape(item).c_str(), origin.c_str());
        break;
    case REVERSE_CLIENT_TOO_LONG:
        Log_print(LOG_WARNING,
                  "Warning, adding reverse client \"%s\" refused: ReverseClients would pass %d characters (%s)",
                  Log_escape(item).c_str(), CONFIG_VALUE_SIZE - 1, origin.c_str());
        break;
    }
}

void Protocol_onRemoveReverseClient(uint16_t connId, const Message *message, uint8_t type)
{
    std::string item;
    if (!Admin_allowed(connId, type) || !readItem(connId, message, "removing", &item))
        return;
    std::string origin = Admin_origin(connId);
    // The remove transform yields only REVERSE_CLIENT_CHANGED or REVERSE_CLIENT_UNCHANGED, so
    // every other result means the item was not listed.
    if (edit(item, ReverseClients_removeTransform) == REVERSE_CLIENT_CHANGED)
        Log_print(LOG_INFO, "Removed reverse client \"%s\" (%s)", Log_escape(item).c_str(), origin.c_str());
    else
        Log_print(LOG_INFO, "Reverse client \"%s\" is not listed (%s)", Log_escape(item).c_str(), origin.c_str());
}

// The request's payload is ignored. When Message_newReverseClients returns NULL, nothing is sent.
void Protocol_onGetReverseClients(uint16_t connId, const Message *, uint8_t)
{
    Message *reply = Message_newReverseClients();
    if (reply)
        TCPServer_send(connId, reply);
}
