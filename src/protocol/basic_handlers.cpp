// The handlers that need no device: echo, null, blank query, pong and ignored. They read
// nothing but the header.
#include "protocol/protocol.h"

#include "server/tcp_server.h"

void Protocol_onEcho(uint16_t connId, const Message *message, uint8_t)
{
    Message *reply = Message_newReply(message, MSG_ECHO_REPLY, 0);
    if (reply)
        TCPServer_send(connId, reply);
}

void Protocol_onNull(uint16_t connId, const Message *, uint8_t)
{
    // The null reply carries no echo words and no address: only its type is set.
    Message *reply = Message_alloc(MSG_NULL_REPLY, 0);
    if (reply)
        TCPServer_send(connId, reply);
}

void Protocol_onBlankQuery(uint16_t connId, const Message *message, uint8_t)
{
    Message *reply = Message_newReply(message, MSG_BLANK_QUERY_REPLY, 12);
    if (reply)
        TCPServer_send(connId, reply);
}

void Protocol_onPong(uint16_t connId, const Message *, uint8_t)
{
    TCPServer_touch(connId);
}

void Protocol_ignoreMessage(uint16_t, const Message *, uint8_t)
{
}
