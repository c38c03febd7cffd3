// Stands in for the connection server's accessors in device-manager tests: connections
// with a client id, a peer address and a password list.
#pragma once

#include <cstdint>

// A connection with that id; peer is an IPv4 or IPv6 address text.
void FakeConnections_add(uint16_t connId, const char *clientId, const char *peer);
// Forgets every connection and frees their passwords.
void FakeConnections_clear(void);
