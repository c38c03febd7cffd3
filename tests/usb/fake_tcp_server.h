// Stands in for the connection server in back-end and device-manager tests: records every
// message handed to it, and answers the holder accessors with values made from the id.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The texts sent to clients, with their connection ids, in order.
std::vector<std::pair<uint16_t, std::string>> FakeTcpServer_texts(void);
// Every message handed over, broadcasts included, in order.
std::vector<FakeMessage> FakeTcpServer_records(void);
// Every message sent to one connection (broadcasts left out), whole, in order.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> FakeTcpServer_messages(void);
// Waits until at least count messages were sent to connections; false on timeout.
bool FakeTcpServer_waitMessages(size_t count, int timeoutMs = 10000);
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
void FakeTcpServer_clear(void);
