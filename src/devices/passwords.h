// Device passwords: what a client gave for a device before binding it, kept with the
// client's connection (one per device address) and shown to the ClientAuthorization
// script as $PASSWORD$. Never written to the configuration, never logged.
#pragma once

#include "server/tcp_server.h"

#include <cstdint>

// Stores the first length bytes of text (fewer when a NUL comes first) as connection
// connId's password for the device; a text longer than DEVICE_PASSWORD_MAX is refused and
// an earlier password stays.
void DeviceManager_setPassword(uint16_t connId, uint32_t address, uint32_t length, const char *text);
// A heap copy of the connection's password for the device, or an empty heap text; the
// caller frees it (DevicePassword_freeText zeroes it first).
char *DeviceManager_getPassword(uint16_t connId, uint32_t address);
// Zeroes and frees a text returned by DeviceManager_getPassword.
void DevicePassword_freeText(char *text);

// The connection server's password list callbacks.
int DevicePassword_addressMatchesCb(const void *element, const void *key);
// arg: char ** that receives a 65-byte heap copy of the first match's password.
void DevicePassword_dupCb(void *element, void *arg);
