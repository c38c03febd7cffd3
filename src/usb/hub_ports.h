// Claiming ports of USB hubs so that the kernel does not configure what is plugged into them.
#pragma once

#include <cstdint>

// A hub whose node the module holds open for its claims. Only the thread that enumerates
// and then the hotplug worker use it, and the stop closes it after the worker has ended,
// so the descriptor needs no guard against a concurrent close.
struct ClaimedHub {
    int fd;
    // The sysfs path as first handled; entries are looked up by its last component.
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
