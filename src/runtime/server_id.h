// The server identifier: a uuid text derived from the machine's identity, the same on
// every start of one machine, which never reveals the raw machine id.
#pragma once

#include <cstddef>

// The name of the file beside config.ini that keeps a random machine identity where the
// system has no machine id.
#define SERVER_ID_FALLBACK_FILE "twusbd-machine-id"
#define SERVER_ID_LENGTH 36

// Fills out (at least SERVER_ID_LENGTH + 1 bytes) with the identifier: HMAC-SHA256 under a
// fixed application key of /etc/machine-id (else /var/lib/dbus/machine-id, both read
// through Platform_path), else of a random identity created once in a file beside the
// configuration. Returns false, with an error line, when none can be had.
bool ServerId_obtain(char *out, size_t size);
// The identifier for one machine id text (the part above that tests can compare).
bool ServerId_derive(const char *machineId, char *out, size_t size);
