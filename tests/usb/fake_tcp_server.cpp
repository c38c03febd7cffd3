// Stands in for the connection server in back-end tests: keeps what is sent to clients.
#include "usb/fake_tcp_server.h"

#include "devices/passwords.h"
#include "runtime/util.h"
#include "server/message.h"
#include "server/tcp_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <netinet/in.h>
#include <mutex>
#include <set>

namespace {
std::mutex sentLock; // protects what follows
std::condition_variable sentMore;
std::vector<FakeMessage> sent;
std::set<uint16_t> closed;
uint8_t hookType;
void (*hookAction)(void);
std::atomic<void (*)(uint16_t, Message *)> sink{nullptr};
std::atomic<bool> lendBuffers{false};
std::atomic<const OutDataAreas *> registeredAreas{nullptr};

void record(uint16_t connId, bool broadcast, Message *message)
{
    void (*action)(void) = nullptr;
    {
        std::lock_guard<std::mutex> lock(sentLock);
        if (hookAction && Message_type(message) == hookType) {
            action = hookAction;
            hookAction = nullptr;
        }
    }
    if (action)
        action();
    const uint8_t *bytes = Message_bytes(message);
    std::lock_guard<std::mutex> lock(sentLock);
    sent.push_back({connId, broadcast, std::vector<uint8_t>(bytes, bytes + Message_totalSize(message))});
    Message_free(message);
    sentMore.notify_all();
}
} // namespace

// Sends are recorded as they are made; a hold changes nothing here.
void TCPServer_holdSends(void) {}

void TCPServer_releaseSends(void) {}

void TCPServer_send(uint16_t connId, Message *message)
{
    if (auto *to = sink.load())
        to(connId, message);
    else
        record(connId, false, message);
}

void *TCPServer_takeRequestBuffer(uint16_t, const Message *message)
{
    // By default the handlers copy what they keep.
    return lendBuffers ? const_cast<Message *>(message) : nullptr;
}

// A buffer lent to a handler was the test's own block.
void TCPServer_giveBackRequestBuffer(uint16_t, void *buffer)
{
    free(buffer);
}

void FakeTcpServer_setSink(void (*to)(uint16_t connId, Message *message))
{
    sink = to;
}

void FakeTcpServer_lendRequestBuffers(bool lend)
{
    lendBuffers = lend;
}

void TCPServer_broadcast(Message *message)
{
    record(0, true, message);
}

// Delivers to the connection among the first few whose uuid it is; else frees the message.
void TCPServer_sendByUuid(const uint8_t uuid[16], Message *message)
{
    uint8_t expected[16];
    for (uint16_t connId = 1; connId < 16; connId++) {
        TCPServer_getConnectionUuid(connId, expected);
        if (memcmp(uuid, expected, sizeof expected) == 0) {
            record(connId, false, message);
            return;
        }
    }
    Message_free(message);
}

__attribute__((weak)) bool TCPServer_isOpen(uint16_t connId)
{
    std::lock_guard<std::mutex> lock(sentLock);
    return closed.count(connId) == 0;
}

// Holder details made from the id: uuid bytes id*16+i, IPv4 peer 10.0.0.id, client id
// "client-<id>", client info "info-<id>". These accessors and the password list are
// weak: tests that link the device tests' connection fake (devices/fake_connections.h) get
// that fake's connections instead.
__attribute__((weak)) void TCPServer_getConnectionUuid(uint16_t connId, uint8_t out[16])
{
    for (int i = 0; i < 16; i++)
        out[i] = static_cast<uint8_t>(connId * 16 + i);
}

__attribute__((weak)) void TCPServer_getPeerAddress(uint8_t out[128], uint16_t connId)
{
    memset(out, 0, 128);
    struct sockaddr_in *peer = reinterpret_cast<struct sockaddr_in *>(out);
    peer->sin_family = AF_INET;
    peer->sin_addr.s_addr = htonl(0x0a000000u | connId);
}

__attribute__((weak)) void TCPServer_getClientId(uint16_t connId, char out[64])
{
    Util_copyText(out, 64, ("client-" + std::to_string(connId)).c_str());
}

__attribute__((weak)) void TCPServer_getClientInfo(uint16_t connId, char out[64])
{
    Util_copyText(out, 64, ("info-" + std::to_string(connId)).c_str());
}

// No connection holds a device password.
__attribute__((weak)) void TCPServer_forEachPassword(uint16_t, const void *, SyncListPredicate, SyncListAction, void *)
{
}

__attribute__((weak)) void TCPServer_replacePassword(uint16_t, SyncListPredicate, DevicePassword *entry)
{
    DevicePassword_freeCb(entry, nullptr);
}

std::vector<std::pair<uint16_t, std::string>> FakeTcpServer_texts(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    std::vector<std::pair<uint16_t, std::string>> texts;
    for (const auto &message : sent)
        if (message.bytes[0] == MSG_TEXT)
            texts.emplace_back(message.connId, reinterpret_cast<const char *>(message.bytes.data() + 33));
    return texts;
}

std::vector<FakeMessage> FakeTcpServer_records(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    return sent;
}

namespace {
size_t directCountLocked(void)
{
    size_t count = 0;
    for (const auto &message : sent)
        count += message.broadcast ? 0 : 1;
    return count;
}
} // namespace

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> FakeTcpServer_messages(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> direct;
    for (const auto &message : sent)
        if (!message.broadcast)
            direct.emplace_back(message.connId, message.bytes);
    return direct;
}

bool FakeTcpServer_waitMessages(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(sentLock);
    return sentMore.wait_for(lock, std::chrono::milliseconds(timeoutMs), [count] { return directCountLocked() >= count; });
}

void FakeTcpServer_setOpen(uint16_t connId, bool open)
{
    std::lock_guard<std::mutex> lock(sentLock);
    if (open)
        closed.erase(connId);
    else
        closed.insert(connId);
}

void FakeTcpServer_onNext(uint8_t type, void (*action)(void))
{
    std::lock_guard<std::mutex> lock(sentLock);
    hookType = type;
    hookAction = action;
}

void FakeTcpServer_clear(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    sent.clear();
    closed.clear();
    hookAction = nullptr;
    sink = nullptr;
    lendBuffers = false;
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

void TCPServer_setOutDataAreas(const OutDataAreas *areas)
{
    registeredAreas = areas;
}

const OutDataAreas *FakeTcpServer_outDataAreas(void)
{
    return registeredAreas;
}
