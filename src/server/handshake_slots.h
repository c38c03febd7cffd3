// The listener's table of TLS handshakes that have not ended, with the limits that keep
// silent and slow clients from locking others out. A new client is never refused while an
// older unfinished handshake can make room: as sshd's MaxStartups does, one is dropped
// instead, and as nginx's per-address limits do, from the address that holds most, so that
// a host's stalled handshakes cost its own clients only.
#pragma once

#include <chrono>
#include <cstdint>
#include <sys/socket.h>

// Handshakes not yet ended (waiting for the client's first bytes, queued or running).
constexpr int HANDSHAKE_LIMIT = 128;
// Handshakes that run at once for one address (an IPv4 address, or the /64 network of an
// IPv6 address, which one host can fill with addresses at will); more from it queue.
constexpr int HANDSHAKE_ADDRESS_LIMIT = 4;
// A client must send the start of its ClientHello this soon after it was accepted.
constexpr int HANDSHAKE_HELLO_SECONDS = 2;
// Room for HANDSHAKE_LIMIT unfinished handshakes and as many dropped or finished ones
// whose threads have not released their slots yet.
constexpr int HANDSHAKE_SLOT_COUNT = 2 * HANDSHAKE_LIMIT;

// Why a handshake was dropped.
enum HandshakeDrop {
    HANDSHAKE_KEPT,          // not dropped
    HANDSHAKE_DROPPED_FULL,  // HANDSHAKE_LIMIT were unfinished when a newer client came
    HANDSHAKE_DROPPED_STOP,  // the server stops
};

// Takes a slot for a client just accepted on socket. When HANDSHAKE_LIMIT handshakes are
// unfinished, one is dropped first. While an address holds more than
// HANDSHAKE_ADDRESS_LIMIT, it comes from the address holding most: its oldest queued, else
// its oldest still waiting for its first bytes; no client of an address within its limit
// is dropped then. Otherwise the oldest still waiting for its first bytes, else the oldest
// queued, else the oldest running. The victim's socket is shut down, so its thread wakes
// at once. -1, with nobody dropped, when every slot is still held by a dropped or finished
// handshake whose thread has not ended (the caller closes the client).
int HandshakeSlots_admit(int socket, const struct sockaddr_storage *peer);
// The client's first bytes arrived: waits until its address runs fewer than
// HANDSHAKE_ADDRESS_LIMIT handshakes and counts this one as running. False when the
// deadline passed first or the handshake was dropped.
bool HandshakeSlots_startRunning(int slot, std::chrono::steady_clock::time_point deadline);
// HANDSHAKE_KEPT, or why the handshake was dropped.
HandshakeDrop HandshakeSlots_dropReason(int slot);
// The handshake succeeded: true, and from now on it is never dropped, unless it was
// dropped already (false: the caller gives the client up).
bool HandshakeSlots_succeeded(int slot);
// Frees the slot when its thread is done; nobody but the caller touches the socket after.
void HandshakeSlots_release(int slot);
// The server stops: drops every unfinished handshake and waits until every slot is free.
void HandshakeSlots_dropAllAndWait(void);
// Handshakes queued behind their address's limit, for tests.
int HandshakeSlots_queued(void);
// Slots in use, for tests.
int HandshakeSlots_inUse(void);
