// Stands in for the connection server: records what the layers above hand to it.
#include "fakes/fake_tcp_server.h"

#include "runtime/util.h"
#include "server/message.h"
#include "server/tcp_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <set>

std::vector<FakeMessage> fakeSent;
std::vector<FakePassword> fakePasswords;
std::vector<uint16_t> fakeTouched;
std::map<uint16_t, std::string> fakeClientId;
std::map<uint16_t, std::string> fakeClientInfo;
int fakeSetClientIdCalls;

namespace {
// Sends may come from worker threads (completions, renames): what they touch is guarded.
std::mutex sentLock;
std::condition_variable sentMore;
std::set<uint16_t> closed; /* protected by sentLock */
uint8_t hookType;          /* protected by sentLock */
void (*hookAction)(void);  /* protected by sentLock */
std::atomic<void (*)(uint16_t, Message *)> sink{nullptr};
std::atomic<bool> lendBuffers{false};
std::atomic<const OutDataAreas *> registeredAreas{nullptr};
std::atomic<size_t> tailSends{0};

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
    fakeSent.push_back({connId, broadcast, std::vector<uint8_t>(bytes, bytes + Message_totalSize(message))});
    Message_free(message);
    sentMore.notify_all();
}

size_t directCountLocked(void)
{
    size_t count = 0;
    for (const auto &message : fakeSent)
        count += message.broadcast ? 0 : 1;
    return count;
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

// Recorded as the whole message the client would receive; counts as a send with a tail.
void TCPServer_sendWithTail(uint16_t connId, Message *head, const uint8_t *tail, uint32_t tailLength)
{
    Message *whole = Message_withTail(head, tail, tailLength);
    free(head);
    tailSends.fetch_add(1);
    if (whole)
        TCPServer_send(connId, whole);
}

size_t FakeTcpServer_tailSends(void)
{
    return tailSends.load();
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

// The holder accessors, the client texts and the password list are weak: tests that link
// the device tests' connection fake (devices/fake_connections.h) get that fake's
// connections instead.
__attribute__((weak)) bool TCPServer_isOpen(uint16_t connId)
{
    std::lock_guard<std::mutex> lock(sentLock);
    return closed.count(connId) == 0;
}

// A uuid that tells connections apart: byte i of connection c is c * 16 + i.
__attribute__((weak)) void TCPServer_getConnectionUuid(uint16_t connId, uint8_t out[16])
{
    for (int i = 0; i < 16; i++)
        out[i] = static_cast<uint8_t>(connId * 16 + i);
}

__attribute__((weak)) void TCPServer_getPeerAddress(uint8_t out[128], uint16_t connId)
{
    memset(out, 0, 128);
    auto *peer = reinterpret_cast<struct sockaddr_in *>(out);
    peer->sin_family = AF_INET;
    peer->sin_addr.s_addr = htonl(FAKE_PEER_NETWORK | (connId & 0xff));
}

namespace {
// The text stored for the connection; "<prefix>-<id>" until one is.
void storedText(const std::map<uint16_t, std::string> &texts, const char *prefix, uint16_t connId, char out[64])
{
    std::lock_guard<std::mutex> lock(sentLock);
    auto stored = texts.find(connId);
    std::string text = stored != texts.end() ? stored->second : prefix + ("-" + std::to_string(connId));
    Util_copyText(out, 64, text.c_str());
}
} // namespace

__attribute__((weak)) void TCPServer_getClientId(uint16_t connId, char out[64])
{
    storedText(fakeClientId, "client", connId, out);
}

__attribute__((weak)) void TCPServer_getClientInfo(uint16_t connId, char out[64])
{
    storedText(fakeClientInfo, "info", connId, out);
}

__attribute__((weak)) void TCPServer_setClientId(uint16_t connId, const char *text)
{
    std::lock_guard<std::mutex> lock(sentLock);
    fakeClientId[connId] = std::string(text, strnlen(text, 63));
    fakeSetClientIdCalls++;
}

__attribute__((weak)) void TCPServer_setClientInfo(uint16_t connId, const char *text)
{
    std::lock_guard<std::mutex> lock(sentLock);
    fakeClientInfo[connId] = std::string(text, strnlen(text, 63));
}

__attribute__((weak)) void TCPServer_touch(uint16_t connId)
{
    std::lock_guard<std::mutex> lock(sentLock);
    fakeTouched.push_back(connId);
}

// Passwords are recorded in the order they were handed over and never read back.
__attribute__((weak)) void TCPServer_forEachPassword(uint16_t, const void *, SyncListPredicate, SyncListAction, void *)
{
}

__attribute__((weak)) void TCPServer_replacePassword(uint16_t connId, SyncListPredicate, DevicePassword *entry)
{
    {
        std::lock_guard<std::mutex> lock(sentLock);
        fakePasswords.push_back({connId, entry->address, std::string(entry->password)});
    }
    DevicePassword_freeCb(entry, nullptr);
}

int TCPServer_init(void)
{
    return 1;
}

int TCPServer_connect(void)
{
    return 1;
}

void TCPServer_disconnect(void) {}

void TCPServer_cleanup(void) {}

// The layers above register with the connection server; the stand-in has no connections to
// dispatch to or remove.
void TCPServer_setProtocol(const TCPServerProtocol *) {}

void TCPServer_setConnectionEnd(TCPServerConnectionEnd) {}

void TCPServer_setDeviceReleaser(TCPServerDeviceReleaser) {}

// Nothing is received here: a test hands requests whose data is in an area to the
// registered handler itself.
void TCPServer_setOutDataAreas(const OutDataAreas *areas)
{
    registeredAreas = areas;
}

const OutDataAreas *FakeTcpServer_outDataAreas(void)
{
    return registeredAreas;
}

std::vector<std::pair<uint16_t, std::string>> FakeTcpServer_texts(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    std::vector<std::pair<uint16_t, std::string>> texts;
    for (const auto &message : fakeSent)
        if (message.bytes[0] == MSG_TEXT)
            texts.emplace_back(message.connId, reinterpret_cast<const char *>(message.bytes.data() + 33));
    return texts;
}

std::vector<FakeMessage> FakeTcpServer_records(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    return fakeSent;
}

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> FakeTcpServer_messages(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> direct;
    for (const auto &message : fakeSent)
        if (!message.broadcast)
            direct.emplace_back(message.connId, message.bytes);
    return direct;
}

bool FakeTcpServer_waitMessages(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(sentLock);
    return sentMore.wait_for(lock, std::chrono::milliseconds(timeoutMs), [count] { return directCountLocked() >= count; });
}

bool FakeTcpServer_waitSent(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(sentLock);
    return sentMore.wait_for(lock, std::chrono::milliseconds(timeoutMs), [count] { return fakeSent.size() >= count; });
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

void FakeTcpServer_setSink(void (*to)(uint16_t connId, Message *message))
{
    sink = to;
}

void FakeTcpServer_lendRequestBuffers(bool lend)
{
    lendBuffers = lend;
}

void FakeTcpServer_clear(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    fakeSent.clear();
    fakePasswords.clear();
    fakeTouched.clear();
    fakeClientId.clear();
    fakeClientInfo.clear();
    fakeSetClientIdCalls = 0;
    closed.clear();
    hookAction = nullptr;
    sink = nullptr;
    lendBuffers = false;
}
