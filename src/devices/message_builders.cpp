/*
 * Lays out the payloads of outgoing messages: each builder allocates a message, takes its bytes
 * with Message_bytes and writes each field at a fixed offset, leaving the other bytes at zero.
 * Texts go through putText, and each call passes a limit one below its field, so the zero fill
 * ends them. The device-info notice combines the caller's values with the nickname lookup, the
 * descriptor walk for the interface class and the holder's IPv4 or IPv6 address; the server-name
 * field comes from ServerName or the host name.
 */
#include "devices/message_builders.h"

#include "devices/device_manager.h"
#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// Copies at most limit characters of a text into a field; the rest of the field stays 0.
void putText(uint8_t *field, const char *text, size_t limit)
{
    // No terminator is copied: a limit one below the field, as 63 for the 64 bytes from offset 37
    // to 101, keeps the field's last byte zero.
    if (text)
        memcpy(field, text, strnlen(text, limit));
}

// The class bytes of the first interface descriptor, found by walking the descriptors
// that follow the first configuration descriptor. The walk never reads past the block;
// a block without an interface descriptor leaves the bytes 0.
void putInterfaceClass(uint8_t *out, const uint8_t *block, uint32_t address)
{
    size_t p = 27;
    while (p + 1 < USB_DESCRIPTOR_BLOCK_SIZE) {
        uint8_t length = block[p];
        // Type 4 is an interface descriptor; a zero length also stops the walk, since p would
        // never advance past it.
        if (block[p + 1] == 4 || length == 0) {
            if (block[p + 1] != 4)
                Log_print(3, "Empty descriptor for device at address %d!", static_cast<int>(address));
            // Bytes 5 to 7 of an interface descriptor hold its class, subclass and protocol; the
            // bound keeps each read inside the block.
            for (size_t i = 0; i < 3 && p + 5 + i < USB_DESCRIPTOR_BLOCK_SIZE; i++)
                out[i] = block[p + 5 + i];
            return;
        }
        p += length;
    }
}

void putHolderAddress(uint8_t *message, const struct sockaddr_storage *address)
{
    if (address->ss_family == AF_INET) {
        const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(address);
        memcpy(message + 186, &in4->sin_addr, 4);
        return;
    }
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
    const uint8_t *bytes = in6->sin6_addr.s6_addr;
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0)
        memcpy(message + 186, bytes + 12, 4);
    else
        memcpy(message + 323, bytes, 16);
}

void putServerIdentifier(uint8_t *field, size_t size)
{
    ServerSettings *settings = Server_getSettings();
    // At most size - 1 bytes are copied, so with 37 bytes from offset 161 up to 36 characters fit
    // and the last byte stays zero.
    std::lock_guard<std::mutex> lock(settings->serverLock);
    if (settings->serverIdentifier)
        memcpy(field, settings->serverIdentifier, strnlen(settings->serverIdentifier, size - 1));
}

} // namespace

void Message_fillServerName(uint8_t field[SERVER_NAME_FIELD])
{
    char *name = ConfigKey_getString(&CONFIG_SERVER_NAME);
    if (!name)
        return;
    // The literal $HOSTNAME$ stands for the host name. gethostname gets one byte less than the
    // buffer so host stays terminated; on failure the field is left empty.
    if (strcmp(name, "$HOSTNAME$") == 0) {
        char host[SERVER_NAME_FIELD] = {0};
        if (gethostname(host, SERVER_NAME_FIELD - 1) != 0) {
            int err = errno;
            Log_print(3, "Error %d calling gethostname, %s", err, strerror(err));
        } else {
            putText(field, host, SERVER_NAME_FIELD - 1);
        }
    } else {
        putText(field, name, SERVER_NAME_FIELD - 1);
    }
    free(name);
}

Message *Message_newDeviceInfo(uint32_t address, uint16_t vendorId, uint16_t productId, uint8_t state,
                               const char *manufacturer, const char *product, const char *serial,
                               const uint8_t *descriptors, const uint8_t *holderUuid,
                               const struct sockaddr_storage *holderAddress, const char *holderClientId,
                               const char *holderClientInfo, const Message *request)
{
    // Given a request, the notice is built as its reply; otherwise it is an unsolicited message.
    Message *message = request ? Message_newReply(request, MSG_DEVICE_INFO, DEVICE_INFO_PAYLOAD)
                               : Message_alloc(MSG_DEVICE_INFO, DEVICE_INFO_PAYLOAD);
    if (!message)
        return nullptr;
    uint8_t *m = Message_bytes(message);
    Message_putU16(m, 33, vendorId);
    Message_putU16(m, 35, productId);
    char nickname[64] = {0};
    DeviceManager_lookupNickname(address, productId, vendorId, serial, nickname);
    putText(m + 190, nickname, 63);
    putText(m + 37, manufacturer, 63);
    putText(m + 101, product, 63);
    Message_putU32(m, 165, address);
    m[169] = state;
    if (holderUuid)
        memcpy(m + 170, holderUuid, 16);
    if (holderAddress)
        putHolderAddress(m, holderAddress);
    // descriptors must not be null: it is read here and by the interface walk without a check.
    m[254] = descriptors[17];
    m[255] = descriptors[22];
    putInterfaceClass(m + 256, descriptors, address);
    // Client id and info are copied as 64 raw bytes, not as text, so each must point to at least
    // 64 readable bytes.
    if (holderClientId)
        memcpy(m + 259, holderClientId, 64);
    putText(m + 339, serial, 127);
    if (holderClientInfo)
        memcpy(m + 467, holderClientInfo, 64);
    m[531] = Server_getSettings()->hideClientInfo ? 1 : 0;
    return message;
}

Message *Message_newDeviceUnbound(uint32_t address, bool kicked)
{
    Message *message = Message_alloc(MSG_DEVICE_UNBOUND, 4);
    if (!message)
        return nullptr;
    Message_putU32(Message_bytes(message), MESSAGE_ADDRESS_OFFSET, address);
    Message_putU32(Message_bytes(message), 33, kicked ? 2 : 1);
    return message;
}

Message *Message_newBindResult(uint32_t address, uint8_t speed, const uint8_t *descriptors, const char *serial,
                               const char *product, int32_t result)
{
    Message *message = Message_alloc(MSG_BIND_RESULT, BIND_RESULT_PAYLOAD);
    if (!message)
        return nullptr;
    uint8_t *m = Message_bytes(message);
    Message_putU32(m, MESSAGE_ADDRESS_OFFSET, address);
    // The result keeps its bits as unsigned, so a negative code such as -5 is sent as 0xfffffffb.
    Message_putU32(m, 33, static_cast<uint32_t>(result));
    m[37] = speed;
    memcpy(m + 38, descriptors, USB_DESCRIPTOR_BLOCK_SIZE);
    putText(m + 65591, product, 127);
    putText(m + 65719, serial, 127);
    // The identifier does not change after initialisation; no lock is needed to read it.
    const char *identifier = Server_getSettings()->serverIdentifier;
    putText(m + 65847, identifier, 63);
    return message;
}

Message *Message_newText(const char *text)
{
    size_t length = strlen(text);
    // The payload counts the terminator, which the zero fill supplies: a 5-character text gets a
    // 6-byte payload.
    Message *message = Message_alloc(MSG_TEXT, static_cast<uint32_t>(length + 1));
    if (message)
        memcpy(Message_bytes(message) + 33, text, length);
    return message;
}

Message *Message_newServerRenamed(void)
{
    Message *message = Message_alloc(MSG_SERVER_RENAMED, SERVER_RENAMED_PAYLOAD);
    if (!message)
        return nullptr;
    uint8_t *m = Message_bytes(message);
    // The 128-byte name field at 33 ends at 161, where the identifier field starts.
    Message_fillServerName(m + 33);
    putServerIdentifier(m + 161, 37);
    return message;
}

Message *Message_newReverseClients(void)
{
    char *value = ConfigKey_getString(&CONFIG_REVERSE_CLIENTS);
    size_t length = value ? strlen(value) : 0;
    // An unset key still yields a 1-byte payload holding only the terminator.
    Message *message = Message_alloc(MSG_REVERSE_CLIENTS, static_cast<uint32_t>(length + 1));
    if (message && length)
        memcpy(Message_bytes(message) + 33, value, length);
    free(value);
    return message;
}

Message *Message_newPasswordAck(uint32_t address)
{
    Message *message = Message_alloc(MSG_DEVICE_PASSWORD_ACK, 0);
    if (message)
        Message_putU32(Message_bytes(message), MESSAGE_ADDRESS_OFFSET, address);
    return message;
}
