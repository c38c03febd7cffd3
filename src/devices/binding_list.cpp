// The binding list: its records, predicates and actions, and the holder's facts read
// through the connection server.
#include "devices/bindings.h"
#include "runtime/util.h"
#include "server/tcp_server.h"

#include <cstdlib>
#include <cstring>

namespace {

// Key function of the keyed list: each binding is indexed by the address of the device it holds,
// and SyncList_withKey below looks bindings up by that address.
uint32_t bindingAddressOf(const void *element)
{
    return static_cast<const Binding *>(element)->address;
}

}

// Made on first use and kept for the life of the process, as the device table is; indexed
// by address, as the holder gate looks the holder up on every request.
SyncList *DeviceManager_bindingList(void)
{
    // As a function-local static, the list is created once, on the first call, even when several
    // threads make that call at once, and it is never destroyed.
    static SyncList *const bindings = SyncList_createKeyed(bindingAddressOf);
    return bindings;
}

// Key points to a uint16_t binding id; a nonzero result means the element matches.
int Binding_idMatchesCb(const void *element, const void *key)
{
    return static_cast<const Binding *>(element)->id == *static_cast<const uint16_t *>(key);
}

// Key points to a uint16_t connection id; one connection may hold several bindings, so several
// elements can match.
int Binding_connIdMatchesCb(const void *element, const void *key)
{
    return static_cast<const Binding *>(element)->connId == *static_cast<const uint16_t *>(key);
}

void Binding_getIdCb(void *element, void *arg)
{
    *static_cast<uint16_t *>(arg) = static_cast<Binding *>(element)->id;
}

void Binding_getConnIdCb(void *element, void *arg)
{
    *static_cast<uint16_t *>(arg) = static_cast<Binding *>(element)->connId;
}

void Binding_getAddressCb(void *element, void *arg)
{
    *static_cast<uint32_t *>(arg) = static_cast<Binding *>(element)->address;
}

// Adds one for each element it runs on; the caller starts the counter at zero.
void Binding_countCb(void *, void *arg)
{
    (*static_cast<uint32_t *>(arg))++;
}

// Each id goes into its own heap cell in the list passed as arg, so the ids can be acted on after
// the binding list's mutex is released; allocation failure aborts.
void Binding_snapshotIdCb(void *element, void *arg)
{
    uint16_t *copy = static_cast<uint16_t *>(malloc(sizeof(uint16_t)));
    if (!copy)
        abort();
    *copy = static_cast<Binding *>(element)->id;
    SyncList_append(static_cast<SyncList *>(arg), copy);
}

namespace {

// Tells Util_nextIdExcept whether an id is taken; each call walks the binding list under its
// mutex.
int bindingIdInUse(uint16_t id, void *)
{
    return SyncList_any(DeviceManager_bindingList(), Binding_idMatchesCb, &id);
}

Binding *asBinding(void *element)
{
    return static_cast<Binding *>(element);
}

}

Binding *Binding_new(uint16_t connId, uint32_t address)
{
    Binding *binding = static_cast<Binding *>(calloc(1, sizeof(Binding)));
    if (!binding)
        abort();
    // The binding is not yet appended, so the id is free only among bindings already listed.
    binding->id = Util_nextIdExcept(bindingIdInUse, nullptr);
    binding->connId = connId;
    binding->address = address;
    return binding;
}

// The holder actions read the holding connection through the connection server while
// the binding list's mutex is held: binding list before connection table.
void Binding_getHolderUuidCb(void *element, void *arg)
{
    TCPServer_getConnectionUuid(asBinding(element)->connId, static_cast<uint8_t *>(arg));
}

void Binding_getHolderPeerAddressCb(void *element, void *arg)
{
    // Starting from zeros means anything the server leaves unwritten reaches arg as zero; arg must
    // hold 128 bytes, as HolderFacts::peerAddress does.
    uint8_t peer[128] = {0};
    TCPServer_getPeerAddress(peer, asBinding(element)->connId);
    memcpy(arg, peer, sizeof peer);
}

void Binding_getHolderClientIdCb(void *element, void *arg)
{
    TCPServer_getClientId(asBinding(element)->connId, static_cast<char *>(arg));
}

void Binding_getHolderClientInfoCb(void *element, void *arg)
{
    TCPServer_getClientInfo(asBinding(element)->connId, static_cast<char *>(arg));
}

void DeviceManager_getHolderFacts(uint32_t address, HolderFacts *out)
{
    // Zeroed first: when no binding has the address, out stays all zero and bound stays false.
    memset(out, 0, sizeof *out);
    // Runs under the binding list's mutex, so every field comes from one binding; the holder reads
    // keep the order of binding list before connection table.
    auto copy = [](void *element, void *arg) {
        HolderFacts *facts = static_cast<HolderFacts *>(arg);
        facts->bound = true;
        facts->connId = asBinding(element)->connId;
        Binding_getHolderUuidCb(element, facts->uuid);
        Binding_getHolderPeerAddressCb(element, &facts->peerAddress);
        Binding_getHolderClientIdCb(element, facts->clientId);
        Binding_getHolderClientInfoCb(element, facts->clientInfo);
    };
    SyncList_withKey(DeviceManager_bindingList(), address, copy, out);
}

bool DeviceManager_isBound(uint32_t address)
{
    // The action does nothing; only whether SyncList_withKey found a binding for the address
    // matters.
    return SyncList_withKey(DeviceManager_bindingList(), address, [](void *, void *) {}, nullptr) != 0;
}

uint16_t DeviceManager_getHolder(uint32_t address)
{
    uint16_t connId = 0;
    // An ending binding leaves connId at 0, so the holder gate treats the device as held by
    // nobody.
    auto holderOf = [](void *element, void *arg) {
        const Binding *binding = static_cast<const Binding *>(element);
        if (!binding->ending)
            *static_cast<uint16_t *>(arg) = binding->connId;
    };
    SyncList_withKey(DeviceManager_bindingList(), address, holderOf, &connId);
    return connId;
}

bool DeviceManager_markEnding(uint16_t bindingId)
{
    bool marked = false;
    // The action alone sets marked, so false means no binding had the id.
    auto mark = [](void *element, void *arg) {
        static_cast<Binding *>(element)->ending = 1;
        *static_cast<bool *>(arg) = true;
    };
    SyncList_forEach(DeviceManager_bindingList(), Binding_idMatchesCb, mark, &bindingId, &marked, 1);
    return marked;
}
