// The table of unfinished TLS handshakes of accepted clients and the choice of which one
// to drop when a new client needs room.
#include "server/handshake_slots.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>

namespace {

enum SlotState {
    SLOT_FREE,
    SLOT_WAITING,    // accepted; the client has sent nothing yet
    SLOT_QUEUED,     // its first bytes arrived; waits until its address may run one more
    SLOT_RUNNING,    // the TLS handshake runs
    SLOT_SUCCEEDED,  // the handshake succeeded and the connection is being set up
};

// The order in which unfinished handshakes are dropped: a client that has sent nothing
// has cost nothing and is the likeliest to be idle; a running one is nearest its end.
constexpr SlotState kDropOrder[] = {SLOT_WAITING, SLOT_QUEUED, SLOT_RUNNING};

constexpr size_t kAddressKeySize = 16;
// An IPv6 host picks addresses from its /64 network at will: the network is its address.
constexpr size_t kIpv6NetworkBytes = 8;

struct HandshakeSlot {
    SlotState state;
    HandshakeDrop drop;
    uint64_t arrival; // order of acceptance
    uint8_t address[kAddressKeySize];
    int socket;
};

std::mutex slotLock;
// Signalled when a running handshake ends, a handshake is dropped or a slot is freed.
std::condition_variable slotsChanged;
HandshakeSlot slots[HANDSHAKE_SLOT_COUNT]; // protected by slotLock
uint64_t arrivals = 0;                     // protected by slotLock

// IPv4 addresses as IPv4-mapped IPv6 ones, so a dual-stack listener and an IPv4 one
// count the same client alike.
void addressKey(const struct sockaddr_storage *peer, uint8_t key[kAddressKeySize])
{
    memset(key, 0, kAddressKeySize);
    if (peer->ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const struct sockaddr_in *>(peer);
        key[10] = 0xff;
        key[11] = 0xff;
        memcpy(key + 12, &v4->sin_addr, 4);
    } else if (peer->ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const struct sockaddr_in6 *>(peer);
        bool mapped = IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
        memcpy(key, &v6->sin6_addr, mapped ? kAddressKeySize : kIpv6NetworkBytes);
    }
}

bool unfinished(const HandshakeSlot &slot)
{
    return slot.drop == HANDSHAKE_KEPT &&
           (slot.state == SLOT_WAITING || slot.state == SLOT_QUEUED || slot.state == SLOT_RUNNING);
}

int countUnfinished(void)
{
    int n = 0;
    for (const HandshakeSlot &slot : slots)
        n += unfinished(slot) ? 1 : 0;
    return n;
}

int countRunning(const uint8_t address[kAddressKeySize])
{
    int n = 0;
    for (const HandshakeSlot &slot : slots)
        if (slot.state == SLOT_RUNNING && slot.drop == HANDSHAKE_KEPT &&
            memcmp(slot.address, address, kAddressKeySize) == 0)
            n++;
    return n;
}

// The oldest unfinished handshake in the first state of the drop order that has one.
HandshakeSlot *dropCandidate(void)
{
    for (SlotState state : kDropOrder) {
        HandshakeSlot *oldest = nullptr;
        for (HandshakeSlot &slot : slots)
            if (slot.state == state && slot.drop == HANDSHAKE_KEPT && (!oldest || slot.arrival < oldest->arrival))
                oldest = &slot;
        if (oldest)
            return oldest;
    }
    return nullptr;
}

// The socket stays open (its thread closes it once it released the slot), so shutting
// it down here can never reach another file that took its number.
void dropLocked(HandshakeSlot &slot, HandshakeDrop reason)
{
    slot.drop = reason;
    shutdown(slot.socket, SHUT_RDWR);
    slotsChanged.notify_all();
}

} // namespace

int HandshakeSlots_admit(int socket, const struct sockaddr_storage *peer)
{
    std::lock_guard<std::mutex> lock(slotLock);
    if (countUnfinished() >= HANDSHAKE_LIMIT) {
        if (HandshakeSlot *victim = dropCandidate())
            dropLocked(*victim, HANDSHAKE_DROPPED_FULL);
    }
    for (int i = 0; i < HANDSHAKE_SLOT_COUNT; i++) {
        HandshakeSlot &slot = slots[i];
        if (slot.state != SLOT_FREE)
            continue;
        slot.state = SLOT_WAITING;
        slot.drop = HANDSHAKE_KEPT;
        slot.arrival = arrivals++;
        addressKey(peer, slot.address);
        slot.socket = socket;
        return i;
    }
    return -1;
}

bool HandshakeSlots_startRunning(int index, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(slotLock);
    HandshakeSlot &slot = slots[index];
    if (slot.drop != HANDSHAKE_KEPT)
        return false;
    slot.state = SLOT_QUEUED;
    auto mayRun = [&] { return slot.drop != HANDSHAKE_KEPT || countRunning(slot.address) < HANDSHAKE_ADDRESS_LIMIT; };
    if (!slotsChanged.wait_until(lock, deadline, mayRun) || slot.drop != HANDSHAKE_KEPT)
        return false;
    slot.state = SLOT_RUNNING;
    return true;
}

HandshakeDrop HandshakeSlots_dropReason(int index)
{
    std::lock_guard<std::mutex> lock(slotLock);
    return slots[index].drop;
}

bool HandshakeSlots_succeeded(int index)
{
    std::lock_guard<std::mutex> lock(slotLock);
    HandshakeSlot &slot = slots[index];
    if (slot.drop != HANDSHAKE_KEPT)
        return false;
    slot.state = SLOT_SUCCEEDED;
    // Its address may run another handshake now.
    slotsChanged.notify_all();
    return true;
}

void HandshakeSlots_release(int index)
{
    std::lock_guard<std::mutex> lock(slotLock);
    slots[index].state = SLOT_FREE;
    slots[index].socket = -1;
    slotsChanged.notify_all();
}

void HandshakeSlots_dropAllAndWait(void)
{
    std::unique_lock<std::mutex> lock(slotLock);
    for (HandshakeSlot &slot : slots)
        if (unfinished(slot))
            dropLocked(slot, HANDSHAKE_DROPPED_STOP);
    slotsChanged.wait(lock, [] {
        for (const HandshakeSlot &slot : slots)
            if (slot.state != SLOT_FREE)
                return false;
        return true;
    });
}

int HandshakeSlots_inUse(void)
{
    std::lock_guard<std::mutex> lock(slotLock);
    int n = 0;
    for (const HandshakeSlot &slot : slots)
        n += slot.state != SLOT_FREE ? 1 : 0;
    return n;
}
