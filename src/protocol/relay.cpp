// Relay: a client passes a message, unchanged, to the connection whose uuid it names.
#include "protocol/admin.h"

#include "server/tcp_server.h"

namespace {

bool isZero(const uint8_t uuid[16])
{
    for (int i = 0; i < 16; i++)
        if (uuid[i])
            return false;
    return true;
}

} // namespace

void Protocol_onRelay(uint16_t, const Message *message, uint8_t)
{
    // An all-zero uuid is what a record without an identity carries: it names nobody.
    if (isZero(Message_bytes(message) + MESSAGE_HEADER_SIZE))
        return;
    Message *copy = Message_copy(message);
    if (copy)
        TCPServer_sendByUuid(Message_bytes(copy) + MESSAGE_HEADER_SIZE, copy);
}
