// A small stand-in for the connection server: records what the protocol stores and sends.
#include "protocol/fake_connections.h"

#include "protocol/message.h"
#include "server/tcp_server.h"
#include "runtime/util.h"

#include <cstring>

// The global record shared by the fake functions below; tests read it and reset it.
FakeConnections fakeConnections;

// Frees every recorded message, then replaces the whole object with a default one, emptying the
// maps and zeroing setClientIdCalls.
void FakeConnections::reset()
{
    for (auto &[id, sent] : this->sent)
        for (Message *message : sent)
            Message_free(message);
    *this = FakeConnections();
}

void TCPServer_send(uint16_t connId, Message *message)
{
    // The pointer is kept rather than freed; reset frees it.
    fakeConnections.sent[connId].push_back(message);
}

void TCPServer_getClientId(uint16_t connId, char out[64])
{
    Util_copyText(out, 64, fakeConnections.clientId[connId].c_str());
}

void TCPServer_setClientId(uint16_t connId, const char *text)
{
    // strnlen keeps at most 63 characters.
    fakeConnections.clientId[connId] = std::string(text, strnlen(text, 63));
    fakeConnections.setClientIdCalls++;
}

void TCPServer_getClientInfo(uint16_t connId, char out[64])
{
    Util_copyText(out, 64, fakeConnections.clientInfo[connId].c_str());
}

void TCPServer_setClientInfo(uint16_t connId, const char *text)
{
    fakeConnections.clientInfo[connId] = std::string(text, strnlen(text, 63));
}

void TCPServer_getConnectionUuid(uint16_t connId, uint8_t out[16])
{
    // Byte i of connection c is c * 16 + i, cut to its low 8 bits.
    for (int i = 0; i < 16; i++)
        out[i] = static_cast<uint8_t>(connId * 16 + i);
}
