#pragma once

#include <cstdint>
#include <vector>

std::vector<uint16_t> FakeDeviceManager_unbound(void);
void FakeDeviceManager_reset(void);
// How many of the releases found their connection still fully up.
int FakeDeviceManager_unboundWhileOpen(void);
