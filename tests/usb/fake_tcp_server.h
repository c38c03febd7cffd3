#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The texts sent to clients, with their connection ids, in order.
std::vector<std::pair<uint16_t, std::string>> FakeTcpServer_texts(void);
void FakeTcpServer_clear(void);
// Every message sent (its bytes), with its connection id, in order.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> FakeTcpServer_messages(void);
