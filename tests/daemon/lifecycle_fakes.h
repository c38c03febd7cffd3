// Test stand-ins for the components the server lifecycle calls: each records its call and
// can be told to fail.
#pragma once

#include <string>
#include <vector>

void LifecycleFakes_reset(void);
// Makes the named entry point ("DeviceManager_start", ...) report failure.
void LifecycleFakes_fail(const char *name);
std::vector<std::string> LifecycleFakes_calls(void);
