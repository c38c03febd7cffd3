// The holder gate: every request that acts on a device (transfers, resets, halts,
// configuration, port and hub requests) passes here before any of it reaches the device.
// Only the connection that holds the device's binding is let through.
#pragma once

#include "server/message.h"

#include <cstdint>

// True when connection connId holds the binding of the device that the request names in
// its address field. When it does not, the caller answers with the request's normal
// reply type carrying status -ENODEV and lets nothing reach the device; the gate logs
// the first refusal of each connection and address as a warning.
bool HolderGate_admits(uint16_t connId, const Message *request);
// The same question for a request that has not arrived yet, asked quietly: whether
// connection connId holds the binding of the device at address.
bool HolderGate_holds(uint16_t connId, uint32_t address);
