/*
 * Recording state for a fake connection server: messages sent, client id and info per connection,
 * and how often ids were set.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Message;

struct FakeConnections {
    std::map<uint16_t, std::vector<Message *>> sent;
    std::map<uint16_t, std::string> clientId;
    std::map<uint16_t, std::string> clientInfo;
    int setClientIdCalls = 0;
    void reset();
};

extern FakeConnections fakeConnections;
