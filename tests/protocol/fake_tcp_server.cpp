// Stands in for the connection server: records what the protocol hands to it.
#include "protocol/fake_tcp_server.h"

#include "devices/passwords.h"
#include "runtime/util.h"
#include "server/message.h"
#include "server/tcp_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

std::vector<FakeSent> fakeSent;
std::vector<FakePassword> fakePasswords;
std::vector<uint16_t> fakeTouched;
std::map<uint16_t, std::string> fakeClientId;
std::map<uint16_t, std::string> fakeClientInfo;
int fakeSetClientIdCalls;

namespace {
// Sends may come from a worker thread (renames): they are recorded under this lock.
std::mutex sentLock;
std::condition_variable sentMore;
} // namespace

void FakeTcpServer_reset(void)
{
    std::lock_guard<std::mutex> hold(sentLock);
    fakeSent.clear();
    fakePasswords.clear();
    fakeTouched.clear();
    fakeClientId.clear();
    fakeClientInfo.clear();
    fakeSetClientIdCalls = 0;
}

// Sends are recorded as they are made; a hold changes nothing here.
void TCPServer_holdSends(void) {}

void TCPServer_releaseSends(void) {}

void TCPServer_send(uint16_t connId, Message *message)
{
    const uint8_t *bytes = Message_bytes(message);
    {
        std::lock_guard<std::mutex> hold(sentLock);
        fakeSent.push_back({connId, std::vector<uint8_t>(bytes, bytes + Message_totalSize(message))});
        sentMore.notify_all();
    }
    free(message);
}

bool FakeTcpServer_waitSent(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> hold(sentLock);
    return sentMore.wait_for(hold, std::chrono::milliseconds(timeoutMs), [count] { return fakeSent.size() >= count; });
}

void *TCPServer_takeRequestBuffer(uint16_t, const Message *)
{
    return nullptr; // the handlers copy what they keep
}

void TCPServer_giveBackRequestBuffer(uint16_t, void *buffer)
{
    free(buffer);
}

void TCPServer_broadcast(Message *message)
{
    TCPServer_send(0, message);
}

bool TCPServer_isOpen(uint16_t)
{
    return true;
}

void TCPServer_getPeerAddress(uint8_t out[128], uint16_t connId)
{
    struct sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    auto *in4 = reinterpret_cast<struct sockaddr_in *>(&peer);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(FAKE_PEER_NETWORK | (connId & 0xff));
    memcpy(out, &peer, 128);
}

// Passwords are recorded in the order they were handed over and never read back.
void TCPServer_forEachPassword(uint16_t, const void *, SyncListPredicate, SyncListAction, void *)
{
}

void TCPServer_replacePassword(uint16_t connId, SyncListPredicate, DevicePassword *entry)
{
    fakePasswords.push_back({connId, entry->address, std::string(entry->password)});
    free(entry);
}

void TCPServer_touch(uint16_t connId)
{
    fakeTouched.push_back(connId);
}

void TCPServer_getClientId(uint16_t connId, char out[64])
{
    Util_copyText(out, 64, fakeClientId[connId].c_str());
}

void TCPServer_setClientId(uint16_t connId, const char *text)
{
    fakeClientId[connId] = std::string(text, strnlen(text, 63));
    fakeSetClientIdCalls++;
}

void TCPServer_getClientInfo(uint16_t connId, char out[64])
{
    Util_copyText(out, 64, fakeClientInfo[connId].c_str());
}

void TCPServer_setClientInfo(uint16_t connId, const char *text)
{
    fakeClientInfo[connId] = std::string(text, strnlen(text, 63));
}

// A uuid that tells connections apart: byte i of connection c is c * 16 + i.
void TCPServer_getConnectionUuid(uint16_t connId, uint8_t out[16])
{
    for (int i = 0; i < 16; i++)
        out[i] = static_cast<uint8_t>(connId * 16 + i);
}

// Delivers to the connection whose fake uuid (below) it is; a uuid nobody has frees the message.
void TCPServer_sendByUuid(const uint8_t uuid[16], Message *message)
{
    uint8_t expected[16];
    for (uint16_t connId = 1; connId < 16; connId++) {
        TCPServer_getConnectionUuid(connId, expected);
        if (memcmp(uuid, expected, sizeof expected) == 0) {
            TCPServer_send(connId, message);
            return;
        }
    }
    free(message);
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

// The layers above register with the connection server; the stand-in has no connections to
// dispatch to or remove.
void TCPServer_setProtocol(const TCPServerProtocol *)
{
}

void TCPServer_setConnectionEnd(TCPServerConnectionEnd)
{
}

void TCPServer_setDeviceReleaser(TCPServerDeviceReleaser)
{
}

// Requests arrive whole here: no OUT data is ever in an area.
void TCPServer_setOutDataAreas(const OutDataAreas *)
{
}
