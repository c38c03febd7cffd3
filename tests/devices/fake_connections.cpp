/*
 * Replaces the connection server's accessors with a process-wide map from connection id to a
 * client id, a peer address and a password list. FakeConnections_add creates entries and
 * FakeConnections_clear frees them. The fixture's TearDown calls FakeConnections_clear, so entries
 * last one test. Every TCPServer_ function below takes the same mutex. For an id not in the map,
 * each either leaves its output untouched, zeroes it, or does nothing.
 */
#include "devices/fake_connections.h"

#include "devices/passwords.h"
#include "runtime/sync_list.h"
#include "runtime/util.h"
#include "server/tcp_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

struct FakeConnection {
    char clientId[64];
    struct sockaddr_storage peer;
    SyncList *passwords;
};

std::mutex lock;
std::map<uint16_t, FakeConnection> connections;

} // namespace

void FakeConnections_add(uint16_t connId, const char *clientId, const char *peer)
{
    std::lock_guard<std::mutex> hold(lock);
    // Value-initialised, so peer stays all zero, with family 0 (AF_UNSPEC), when the text parses
    // as neither address family.
    FakeConnection c {};
    Util_copyText(c.clientId, sizeof c.clientId, clientId);
    auto *in4 = reinterpret_cast<sockaddr_in *>(&c.peer);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&c.peer);
    if (inet_pton(AF_INET, peer, &in4->sin_addr) == 1)
        in4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, peer, &in6->sin6_addr) == 1)
        in6->sin6_family = AF_INET6;
    c.passwords = SyncList_create();
    connections[connId] = c;
}

void FakeConnections_clear(void)
{
    std::lock_guard<std::mutex> hold(lock);
    for (auto &[id, c] : connections) {
        SyncList_clear(c.passwords, DevicePassword_freeCb, nullptr);
        SyncList_destroy(c.passwords);
    }
    connections.clear();
}

void TCPServer_getClientId(uint16_t connId, char out[64])
{
    std::lock_guard<std::mutex> hold(lock);
    auto it = connections.find(connId);
    // An unknown id leaves out exactly as the caller passed it.
    if (it != connections.end())
        memcpy(out, it->second.clientId, 64);
}

void TCPServer_getConnectionUuid(uint16_t connId, uint8_t out[16])
{
    std::lock_guard<std::mutex> hold(lock);
    memset(out, 0, 16);
    // Built from the id's low byte alone, with no lookup, so ids 1 and 257 give the same value and
    // unknown ids still get one.
    out[0] = static_cast<uint8_t>(connId);
}

void TCPServer_getPeerAddress(uint8_t out[128], uint16_t connId)
{
    std::lock_guard<std::mutex> hold(lock);
    memset(out, 0, 128);
    auto it = connections.find(connId);
    if (it != connections.end())
        memcpy(out, &it->second.peer, 128);
}

void TCPServer_forEachPassword(uint16_t connId, const void *key, SyncListPredicate match, SyncListAction action,
                               void *arg)
{
    // The non-recursive lock is held while match and action run, so those callbacks must not call
    // back into these functions.
    std::lock_guard<std::mutex> hold(lock);
    auto it = connections.find(connId);
    if (it != connections.end())
        SyncList_forEach(it->second.passwords, match, action, key, arg, 1);
}

void TCPServer_replacePassword(uint16_t connId, SyncListPredicate match, DevicePassword *entry)
{
    std::lock_guard<std::mutex> hold(lock);
    auto it = connections.find(connId);
    if (it == connections.end()) {
        // Without such a connection the entry is freed here, so the caller hands over ownership of
        // entry either way.
        DevicePassword_freeCb(entry, nullptr);
        return;
    }
    SyncList_replace(it->second.passwords, match, DevicePassword_freeCb, nullptr, entry, nullptr, nullptr, entry);
}

void TCPServer_setClientId(uint16_t connId, const char *text)
{
    std::lock_guard<std::mutex> hold(lock);
    auto it = connections.find(connId);
    if (it != connections.end())
        Util_copyText(it->second.clientId, sizeof it->second.clientId, text);
}

void TCPServer_setClientInfo(uint16_t, const char *) {}

void TCPServer_touch(uint16_t) {}
