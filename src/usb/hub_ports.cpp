// Hub port claiming. Until claiming is built, hubs named by ClaimPorts or ClaimPort are
// left to the kernel: nothing is claimed and no hub is remembered.
#include "usb/hub_ports.h"

#include "runtime/log.h"

#include <cstdlib>
#include <unistd.h>

void HubPorts_claimHubAll(const char *, const char *hubPath, const char *)
{
    Log_print(4, "Warning, claiming the ports of hub %s is not available", hubPath);
}

void HubPorts_claimHubListed(const char *, const char *hubPath, const char *)
{
    Log_print(4, "Warning, claiming the ports of hub %s is not available", hubPath);
}

bool HubPorts_isListed(const char *)
{
    return false;
}

void HubPorts_reportPluggedHub(const char *)
{
}

void HubPorts_claimAll(const char *, int, const char *)
{
}

void HubPorts_claimListed(const char *, int)
{
}

void HubPorts_claimPort(int, unsigned)
{
}

void ClaimedHub_releaseCb(void *element, void *)
{
    ClaimedHub *hub = static_cast<ClaimedHub *>(element);
    if (hub->fd >= 0)
        close(hub->fd);
    Log_print(6, "Releasing all claimed ports on hub %s", hub->hubPath);
    free(hub);
}
