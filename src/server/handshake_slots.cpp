// The table of unfinished TLS handshakes of accepted clients and the choice of which one
// to drop when a new client needs room.
#include "server/handshake_slots.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iterator>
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

// When every address is within its limit, the order in which unfinished handshakes are
// dropped: a client that has sent nothing has cost nothing and is the likeliest to be idle;
// a running one is nearest its end.
constexpr SlotState kDropOrder[] = {SLOT_WAITING, SLOT_QUEUED, SLOT_RUNNING};
// Within an address that holds more than it may run: one that sent its first bytes and
// waits behind the address's own handshakes has the least chance of running in time, and
// one whose thread has not looked yet may have sent its bytes already.
constexpr SlotState kOverLimitDropOrder[] = {SLOT_QUEUED, SLOT_WAITING};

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

int rankIn(const SlotState *order, size_t count, SlotState state)
{
    for (size_t i = 0; i < count; i++)
        if (order[i] == state)
            return static_cast<int>(i);
    return static_cast<int>(count);
}

// Of the handshakes of the addresses that hold more than HANDSHAKE_ADDRESS_LIMIT unfinished
// ones, the one to drop: from the address holding most, its oldest queued, else its oldest
// that has sent nothing. Null when every address is within its limit. Only such an address
// can have made the table full by itself; dropping any other client for it would let one
// host's stalled handshakes lock out everybody else's.
HandshakeSlot *overLimitCandidate(void)
{
    int order[HANDSHAKE_SLOT_COUNT];
    int count = 0;
    for (int i = 0; i < HANDSHAKE_SLOT_COUNT; i++)
        if (unfinished(slots[i]))
            order[count++] = i;
    std::sort(order, order + count,
              [](int a, int b) { return memcmp(slots[a].address, slots[b].address, kAddressKeySize) < 0; });
    HandshakeSlot *best = nullptr;
    int bestHeld = 0;
    int bestRank = 0;
    for (int first = 0, end; first < count; first = end) {
        end = first + 1;
        while (end < count && memcmp(slots[order[end]].address, slots[order[first]].address, kAddressKeySize) == 0)
            end++;
        int held = end - first;
        if (held <= HANDSHAKE_ADDRESS_LIMIT)
            continue;
        // More than the limit are unfinished, so at least one of them does not run.
        for (int i = first; i < end; i++) {
            HandshakeSlot &slot = slots[order[i]];
            int rank = rankIn(kOverLimitDropOrder, std::size(kOverLimitDropOrder), slot.state);
            if (rank == static_cast<int>(std::size(kOverLimitDropOrder)))
                continue;
            bool better = !best || held > bestHeld ||
                          (held == bestHeld && (rank < bestRank || (rank == bestRank && slot.arrival < best->arrival)));
            if (better) {
                best = &slot;
                bestHeld = held;
                bestRank = rank;
            }
        }
    }
    return best;
}

// The unfinished handshake to drop for a new client. The address holding most goes first
// (as nginx's per-address limits make a host compete with itself, not with the others);
// with every address within its limit, the oldest in the first state of the drop order
// that has one.
HandshakeSlot *dropCandidate(void)
{
    if (HandshakeSlot *slot = overLimitCandidate())
        return slot;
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
    HandshakeSlot *room = nullptr;
    for (HandshakeSlot &slot : slots)
        if (slot.state == SLOT_FREE) {
            room = &slot;
            break;
        }
    // Refused before anybody is dropped for it: a drop would gain the newcomer nothing.
    if (!room)
        return -1;
    if (countUnfinished() >= HANDSHAKE_LIMIT) {
        if (HandshakeSlot *victim = dropCandidate())
            dropLocked(*victim, HANDSHAKE_DROPPED_FULL);
    }
    room->state = SLOT_WAITING;
    room->drop = HANDSHAKE_KEPT;
    room->arrival = arrivals++;
    addressKey(peer, room->address);
    room->socket = socket;
    return static_cast<int>(room - slots);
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

int HandshakeSlots_queued(void)
{
    std::lock_guard<std::mutex> lock(slotLock);
    int n = 0;
    for (const HandshakeSlot &slot : slots)
        n += slot.state == SLOT_QUEUED && slot.drop == HANDSHAKE_KEPT ? 1 : 0;
    return n;
}

int HandshakeSlots_inUse(void)
{
    std::lock_guard<std::mutex> lock(slotLock);
    int n = 0;
    for (const HandshakeSlot &slot : slots)
        n += slot.state != SLOT_FREE ? 1 : 0;
    return n;
}
