// Stands in for the connection server in protocol tests: records what the protocol sends
// and keeps each connection's texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct FakeSent {
    uint16_t connId;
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

extern std::vector<FakeSent> fakeSent;
extern std::vector<FakePassword> fakePasswords;
extern std::vector<uint16_t> fakeTouched;
extern std::map<uint16_t, std::string> fakeClientId;
extern std::map<uint16_t, std::string> fakeClientInfo;
extern int fakeSetClientIdCalls;

// Clears everything the fake recorded.
void FakeTcpServer_reset(void);
// Waits until at least count messages were sent (from any thread); false after timeoutMs.
// fakeSent may be read once it returns true and nothing more is being sent.
bool FakeTcpServer_waitSent(size_t count, int timeoutMs);
