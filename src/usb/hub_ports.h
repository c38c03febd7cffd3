// Claiming ports of USB hubs so that the kernel does not configure what is plugged into them.
#pragma once

#include <cstdint>

struct ClaimedHub {
    int fd;
    char hubPath[256];
};

void HubPorts_claimHubAll(const char *text, const char *hubPath, const char *nodePath);
void HubPorts_claimHubListed(const char *text, const char *hubPath, const char *nodePath);
bool HubPorts_isListed(const char *hubPath);
void HubPorts_reportPluggedHub(const char *hubPath);
void HubPorts_claimAll(const char *hubPath, int fd, const char *nodePath);
void HubPorts_claimListed(const char *hubPath, int fd);
void HubPorts_claimPort(int fd, unsigned port);
// Closes the hub's descriptor (releasing its claims) and frees the entry.
void ClaimedHub_releaseCb(void *element, void *arg);
