// The limit on warnings that a client causes: each kind is logged once per connection,
// then one line says that further ones are not, so a client cannot fill the disk with
// log lines.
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
    CLIENT_WARNING_KINDS,
};

// True when the caller is to log this warning (the first of its kind from the
// connection). The second logs the "further ... not logged" line itself; later ones
// are not logged at all.
bool ClientWarnings_shouldLog(uint16_t connId, ClientWarning kind);
