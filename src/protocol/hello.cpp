/*
 * Handles a client's MSG_HELLO. The client id and an optional info text are read from fixed
 * 64-byte fields, and the id is passed through ClientIdMap before it is stored. The answer is a
 * MSG_SERVER_INFO filled at fixed offsets with the version, server name, connection uuid, server
 * identifier, remote-admin flag and host name.
 */
#include "protocol/hello.h"

#include "protocol/client_id_map.h"
#include "devices/message_builders.h"
#include "runtime/server_settings.h"
#include "runtime/startup_options.h"
#include "server/tcp_server.h"

#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

// Client texts are fixed 64-byte fields of the message: copy at most 63 characters and
// terminate, whatever the client put there.
void copyClientText(char out[64], const uint8_t *field)
{
    // strnlen caps the length at 63, so out is always terminated, even when the field holds no
    // NUL.
    size_t length = strnlen(reinterpret_cast<const char *>(field), 63);
    memcpy(out, field, length);
    out[length] = '\0';
}

} // namespace

void Protocol_onHello(uint16_t connId, const Message *hello, uint8_t)
{
    const uint8_t *request = Message_bytes(hello);
    uint32_t payloadLength = Message_payloadLength(hello);
    // The client id is read only from a payload longer than 63 bytes, and the info text only from
    // one longer than 127.
    if (payloadLength > 63) {
        char text[64] = {0};
        copyClientText(text, request + 33);
        TCPServer_setClientId(connId, text);
        char stored[64] = {0};
        // The id is read back as the server stored it and mapped on a copy; it is set again only
        // when the mapping changed it.
        TCPServer_getClientId(connId, stored);
        char mapped[64];
        memcpy(mapped, stored, sizeof mapped);
        ClientIdMap_map(mapped);
        if (memcmp(mapped, stored, sizeof mapped) != 0)
            TCPServer_setClientId(connId, mapped);
        if (payloadLength > 127) {
            char info[64] = {0};
            copyClientText(info, request + 97);
            TCPServer_setClientInfo(connId, info);
        }
    }

    Message *reply = Message_newReply(hello, MSG_SERVER_INFO, SERVER_INFO_PAYLOAD);
    if (!reply)
        return;
    uint8_t *m = Message_bytes(reply);
    m[33] = 8;
    m[217] = TWUSBD_VERSION_MAJOR;
    m[218] = TWUSBD_VERSION_MINOR;
    m[219] = TWUSBD_VERSION_PATCH;
    Message_fillServerName(m + 34);
    uint8_t uuid[16] = {0};
    TCPServer_getConnectionUuid(connId, uuid);
    memcpy(m + 201, uuid, sizeof uuid);
    ServerSettings *settings = Server_getSettings();
    {
        std::lock_guard<std::mutex> lock(settings->serverLock);
        // The lock is held only while the identifier is copied, at most 36 characters.
        if (settings->serverIdentifier)
            memcpy(m + 162, settings->serverIdentifier, strnlen(settings->serverIdentifier, 36));
    }
    m[220] = settings->remoteAdmin ? 1 : 0;
    char host[256] = {0};
    // Passing 255 keeps host[255] zero, and the name is copied only when gethostname succeeds.
    if (gethostname(host, 255) == 0)
        memcpy(m + 221, host, strnlen(host, 255));
    TCPServer_send(connId, reply);
}
