// Stand-in for the device hooks and authorization scripts until their runner lands: every
// event answers as if nothing were configured (no hook: result 0; no script: the bind,
// kick or ignore is allowed), and nothing is run.
#include "devices/hooks.h"

#include <cstring>

int Hook_runForDevice(const char *, uint16_t, uint16_t, const char *, uint32_t, const uint8_t *,
                      const char *const *, uint8_t, int *)
{
    return HOOK_NOT_CONFIGURED;
}

int Hook_run(const char *, const char *, const char *, uint32_t, uint16_t, uint16_t, const uint8_t *,
             const char *const *, uint8_t, int *)
{
    return HOOK_DONE;
}

bool Hook_isSetConfigCommand(const char *command)
{
    const char *slash = strrchr(command, '/');
    return slash && strcmp(slash + 1, "bConfigurationValue") == 0;
}

int Hook_remapSetConfig(const char *, uint32_t, const uint8_t *)
{
    return HOOK_FAILED;
}

bool Hook_isCommandKey(const char *)
{
    return false;
}

int Hook_runClientAuthorization(const char *, uint32_t, uint16_t)
{
    return AUTH_ALLOW;
}

void Hook_runClientDeauthorization(const char *, uint32_t, uint16_t) {}

int Hook_runOnDeviceKick(const char *, uint16_t, uint16_t)
{
    return 1;
}

int Hook_runOnDeviceIgnore(const char *, uint16_t, uint16_t, uint16_t)
{
    return 1;
}
