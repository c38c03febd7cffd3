#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The texts sent to clients, with their connection ids, in order.
std::vector<std::pair<uint16_t, std::string>> FakeTcpServer_texts(void);
// Every message sent, whole, with its connection id, in order.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> FakeTcpServer_messages(void);
// Waits until at least count messages were sent; false on timeout.
bool FakeTcpServer_waitMessages(size_t count, int timeoutMs = 10000);
void FakeTcpServer_clear(void);
