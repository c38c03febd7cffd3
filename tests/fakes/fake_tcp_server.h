// Stands in for the connection server in the tests of the layers above it (back end,
// device manager, protocol): records every message handed to it, keeps what the protocol
// stores per connection, and answers the holder accessors with values made from the id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct Message;
struct OutDataAreas;

// One message handed over: connId 0 with broadcast set for TCPServer_broadcast.
struct FakeMessage {
    uint16_t connId;
    bool broadcast;
    std::vector<uint8_t> bytes;
};

// A password the protocol handed to the connection server for a connection's list.
struct FakePassword {
    uint16_t connId;
    uint32_t address;
    std::string text;
};

// Connection n's peer address is 192.0.2.n (n below 256).
constexpr uint32_t FAKE_PEER_NETWORK = 0xc0000200;

// Every message handed over, broadcasts included, in order. Written under the fake's lock
// (sends may come from worker threads); read it once the sends a test waits for are done.
extern std::vector<FakeMessage> fakeSent;
// What the protocol stored: passwords in the order handed over, touched connections, each
// connection's client id and info, and how often a client id was set. Until a connection's
// id and info are set, they read "client-<id>" and "info-<id>".
extern std::vector<FakePassword> fakePasswords;
extern std::vector<uint16_t> fakeTouched;
extern std::map<uint16_t, std::string> fakeClientId;
extern std::map<uint16_t, std::string> fakeClientInfo;
extern int fakeSetClientIdCalls;

// The texts sent to clients, with their connection ids, in order.
std::vector<std::pair<uint16_t, std::string>> FakeTcpServer_texts(void);
// Every message handed over, broadcasts included, in order (a copy taken under the lock).
std::vector<FakeMessage> FakeTcpServer_records(void);
// Every message sent to one connection (broadcasts left out), whole, in order.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> FakeTcpServer_messages(void);
// Waits until at least count messages were sent to connections; false on timeout.
bool FakeTcpServer_waitMessages(size_t count, int timeoutMs = 10000);
// Waits until at least count messages were handed over, broadcasts included; false after
// timeoutMs.
bool FakeTcpServer_waitSent(size_t count, int timeoutMs);
// Every connection is open unless closed here (TCPServer_isOpen).
void FakeTcpServer_setOpen(uint16_t connId, bool open);
// Runs once, on the thread of the next message of that type handed over (before it is
// recorded); for tests that act in the middle of a device-manager operation.
void FakeTcpServer_onNext(uint8_t type, void (*action)(void));
// Hands every message sent to a connection to sink instead of recording it (the sink frees
// it); NULL records again. For tests that must not allocate per message.
void FakeTcpServer_setSink(void (*sink)(uint16_t connId, Message *message));
// TCPServer_takeRequestBuffer hands the handler the request's own block (which the test
// allocated with malloc), as the server does with its receive buffer; by default it hands
// out nothing and the handlers copy what they keep.
void FakeTcpServer_lendRequestBuffers(bool lend);
// What the layer above registered with TCPServer_setOutDataAreas (NULL: nothing yet).
const OutDataAreas *FakeTcpServer_outDataAreas(void);
// Forgets everything recorded and stored, and every setting above.
void FakeTcpServer_clear(void);
// How many messages were sent as a head with a tail (TCPServer_sendWithTail) so far.
size_t FakeTcpServer_tailSends(void);
