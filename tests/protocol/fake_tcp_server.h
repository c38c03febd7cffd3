#pragma once

#include <cstdint>
#include <vector>

struct FakeSent {
    uint16_t connId;
    std::vector<uint8_t> bytes;
};

extern std::vector<FakeSent> fakeSent;
extern std::vector<uint16_t> fakeTouched;
