// Device passwords kept per connection: the connection server holds the lists, this file
// makes and reads their entries (the connection server frees them).
#include "devices/passwords.h"

#include "runtime/log.h"
#include "server/tcp_server.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

int DevicePassword_addressMatchesCb(const void *element, const void *key)
{
    return static_cast<const DevicePassword *>(element)->address ==
           static_cast<const DevicePassword *>(key)->address;
}

void DevicePassword_dupCb(void *element, void *arg)
{
    char **result = static_cast<char **>(arg);
    if (*result)
        return; // the first match only
    char *copy = static_cast<char *>(calloc(1, DEVICE_PASSWORD_MAX + 1));
    if (!copy)
        return;
    memcpy(copy, static_cast<DevicePassword *>(element)->password, DEVICE_PASSWORD_MAX);
    *result = copy;
}

void DevicePassword_freeText(char *text)
{
    if (!text)
        return;
    explicit_bzero(text, strlen(text));
    free(text);
}

void DeviceManager_setPassword(uint16_t connId, uint32_t address, uint32_t length, const char *text)
{
    if (length > DEVICE_PASSWORD_MAX) {
        // The text itself stays out of the log: it may be a real password cut short.
        Log_print(LOG_ERR, "Device password of %u bytes for device %u refused, at most %d are allowed", length,
                  address, DEVICE_PASSWORD_MAX);
        return;
    }
    auto *entry = static_cast<DevicePassword *>(calloc(1, sizeof(DevicePassword)));
    if (!entry)
        return;
    entry->address = address;
    if (text && length)
        strncpy(entry->password, text, length);
    TCPServer_replacePassword(connId, DevicePassword_addressMatchesCb, entry);
}

char *DeviceManager_getPassword(uint16_t connId, uint32_t address)
{
    DevicePassword key {};
    key.address = address;
    char *result = nullptr;
    TCPServer_forEachPassword(connId, &key, DevicePassword_addressMatchesCb, DevicePassword_dupCb, &result);
    if (!result)
        result = static_cast<char *>(calloc(1, 1));
    return result;
}
