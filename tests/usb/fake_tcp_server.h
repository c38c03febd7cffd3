// Stands in for the connection server in back-end and device-manager tests: records every
// message handed to it, and answers the holder accessors with values made from the id.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One message handed over: connId 0 with broadcast set for TCPServer_broadcast.
struct FakeMessage {
    uint16_t connId;
    bool broadcast;
    std::vector<uint8_t> bytes;
};

// The texts sent to clients, with their connection ids, in order.
std::vector<std::pair<uint16_t, std::string>> FakeTcpServer_texts(void);
std::vector<FakeMessage> FakeTcpServer_messages(void);
// Every connection is open unless closed here (TCPServer_isOpen).
void FakeTcpServer_setOpen(uint16_t connId, bool open);
// Runs once, on the thread of the next message of that type handed over (before it is
// recorded); for tests that act in the middle of a device-manager operation.
void FakeTcpServer_onNext(uint8_t type, void (*action)(void));
void FakeTcpServer_clear(void);
