// Test stand-ins for the components the server lifecycle calls: each records its call and
// can be told to fail.
#pragma once

#include <string>
#include <vector>

void LifecycleFakes_reset(void);
// Makes the named entry point ("DeviceManager_start", ...) report failure.
void LifecycleFakes_fail(const char *name);
std::vector<std::string> LifecycleFakes_calls(void);
// Makes Sysfs_start, after its call is recorded, run the shell command through the daemon's
// runner, as the first enumeration runs a device's onEnumeration hook; "" for none.
void LifecycleFakes_enumerationHook(const std::string &command);
// What Autoprobe_leftByAnUnstoppedRun answers (false after a reset).
void LifecycleFakes_leftByAnUnstoppedRun(bool left);
