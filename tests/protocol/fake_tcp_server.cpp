// Stands in for the connection server: records what the protocol hands to it.
#include "protocol/fake_tcp_server.h"

#include "protocol/message.h"
#include "server/tcp_server.h"

#include <cstdlib>
#include <cstring>

std::vector<FakeSent> fakeSent;
std::vector<uint16_t> fakeTouched;

void TCPServer_send(uint16_t connId, Message *message)
{
    const uint8_t *bytes = Message_bytes(message);
    fakeSent.push_back({connId, std::vector<uint8_t>(bytes, bytes + Message_totalSize(message))});
    free(message);
}

void TCPServer_touch(uint16_t connId)
{
    fakeTouched.push_back(connId);
}

int TCPServer_init(void)
{
    return 1;
}

int TCPServer_connect(void)
{
    return 1;
}

void TCPServer_disconnect(void)
{
}

void TCPServer_cleanup(void)
{
}
