// The limit on warnings that a client causes: each kind is logged once per connection,
// then one line says that further ones are not, and when the connection ends one line per
// kind says how many there were; so a client cannot fill the disk with log lines, and the
// administrator still learns how much it tried.
#pragma once

#include <cstdint>

enum ClientWarning {
    CLIENT_WARNING_SHORT_PAYLOAD,      // the dispatcher's "shorter than" drop
    CLIENT_WARNING_SET_CONFIGURATION,  // a set configuration whose sizes disagree
    CLIENT_WARNING_TOO_MANY_INTERFACES, // a set configuration naming more interfaces than it can set
    CLIENT_WARNING_HUB_REQUEST,        // a hub request carrying less than it announces
    CLIENT_WARNING_HUB_REQUEST_TYPE,   // a parent-hub request outside the allow list
    CLIENT_WARNING_REMOTE_ADMIN_OFF,   // an administration message with RemoteAdmin off
    CLIENT_WARNING_BIND_QUEUE_FULL,    // a bind or unbind beyond the connection's share of the queue
    CLIENT_WARNING_UNKNOWN_TYPE,       // a message of a type without a handler
    CLIENT_WARNING_NICKNAME_REFUSED,   // a nickname change the rules refuse
    CLIENT_WARNING_BIND_MISSING_DEVICE, // a bind of an address no device has
    CLIENT_WARNING_KINDS,
};

// True when the caller is to log this warning (the first of its kind from the
// connection). The second logs the "further ... not logged" line itself; later ones
// are only counted.
bool ClientWarnings_shouldLog(uint16_t connId, ClientWarning kind);
// The connection is gone (called once its receive thread has ended, before its id can be
// reused): logs how many warnings of each kind beyond the first it caused, for each kind
// of which some were not logged, and forgets its counts.
void ClientWarnings_connectionEnded(uint16_t connId);
