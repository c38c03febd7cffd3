// The gate of the administration messages and the checks of the client texts they store.
#include "protocol/admin.h"

#include "protocol/client_warnings.h"
#include "runtime/log.h"
#include "runtime/server_settings.h"
#include "runtime/util.h"
#include "server/tcp_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <syslog.h>

bool Admin_allowed(uint16_t connId, uint8_t type)
{
    // Read once at start, like the flag MSG_SERVER_INFO reports: a client is refused
    // exactly when it was told that remote administration is off.
    if (Server_getSettings()->remoteAdmin)
        return true;
    if (ClientWarnings_shouldLog(connId, CLIENT_WARNING_REMOTE_ADMIN_OFF))
        Log_print(LOG_WARNING, "Warning, message of type %d from %s refused: remote administration is off "
                               "(RemoteAdmin)", type, Admin_origin(connId).c_str());
    return false;
}

std::string Admin_origin(uint16_t connId)
{
    struct sockaddr_storage peer;
    static_assert(sizeof peer == 128, "the connection server hands out 128-byte peer addresses");
    TCPServer_getPeerAddress(reinterpret_cast<uint8_t *>(&peer), connId);
    char text[INET6_ADDRSTRLEN] = "";
    const char *address = peer.ss_family == AF_INET || peer.ss_family == AF_INET6
                              ? Util_addressToString(&peer, text, sizeof text)
                              : nullptr;
    return "connection " + std::to_string(connId) + " at " + (address ? address : "an unknown address");
}

std::string Admin_payloadText(const Message *message, size_t limit)
{
    const char *text = reinterpret_cast<const char *>(Message_bytes(message) + MESSAGE_HEADER_SIZE);
    uint64_t payload = Message_payloadLength(message);
    size_t bound = payload < limit ? static_cast<size_t>(payload) : limit;
    return std::string(text, strnlen(text, bound));
}

bool Admin_holdsControl(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

bool Admin_refersToEnvironment(const std::string &text)
{
    return text.find("${") != std::string::npos;
}
