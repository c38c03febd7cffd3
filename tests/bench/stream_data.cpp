// Stream data: numbered packets, different in every packet, checked packet by packet
// (and usb_bench stream-check, the check against the faults it is there to catch).
//
// The pattern gadget sends the same bytes in every packet, which compresses 100 times and
// cannot show a stale, duplicated or swapped buffer. Stream data is a sequence of packets,
// numbered from 0: packet n holds n (8 bytes, little-endian) and then bytes no compressor
// shrinks, drawn from n. The bench's FunctionFS gadget (usb_bench gadget) sends it on IN
// and checks it on OUT; the client checks every IN packet: its number the one due next
// (the first of a run sets where it starts, as the gadget keeps sending between runs) and
// its bytes those of that number.
#include "usb_bench.h"

#include <cstdio>
#include <cstring>

namespace {

void streamPacket(uint64_t n, uint8_t *packet)
{
    putU64(packet, n);
    // xorshift64*, seeded by the packet's number (never 0)
    uint64_t x = n * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull;
    if (x == 0)
        x = 1;
    for (uint32_t i = 8; i < kStreamPacket; i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        uint64_t value = x * 0x2545f4914f6cdd1dull;
        memcpy(packet + i, &value, 8);
    }
}

} // namespace

uint64_t streamNumber(const uint8_t *packet)
{
    return getU64(packet);
}

// Fills size bytes (whole packets) with the packets due next.
void StreamCursor_fill(StreamCursor &cursor, uint8_t *buffer, uint32_t size)
{
    for (uint32_t at = 0; at < size; at += kStreamPacket)
        streamPacket(cursor.next++, buffer + at);
    cursor.started = true;
}

// Whether size bytes are the packets due next; what differs is described in problem.
bool StreamCursor_check(StreamCursor &cursor, const uint8_t *buffer, uint32_t size, std::string &problem)
{
    uint8_t want[kStreamPacket];
    for (uint32_t at = 0; at < size; at += kStreamPacket) {
        uint64_t n = streamNumber(buffer + at);
        if (!cursor.started) {
            cursor.started = true;
            cursor.next = n;
        }
        if (n != cursor.next) {
            problem = "packet " + std::to_string(n) + " where " + std::to_string(cursor.next) +
                      " was due (stale, duplicated or swapped data)";
            return false;
        }
        streamPacket(n, want);
        if (memcmp(buffer + at, want, kStreamPacket) != 0) {
            problem = "packet " + std::to_string(n) + " does not hold its bytes";
            return false;
        }
        cursor.next++;
    }
    return true;
}

// The stream check against the faults it is there to catch: four transfers of 2 packets
// as a gadget sends them, delivered as given (by index into the transfers sent, -1: a
// buffer left poisoned), and whether the check passes them. The exit status is 1 when any
// case came out otherwise.
int runStreamCheck(const CommandLine &)
{
    constexpr uint32_t kSize = 2 * kStreamPacket;
    struct Case {
        const char *name;
        std::vector<int> delivered;
        int corruptByte; // a byte of the second transfer flipped, -1 for none
        bool passes;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, -1, true},
        {"in order from a later start", {1, 2, 3}, -1, true},
        {"two transfers swapped", {0, 2, 1, 3}, -1, false},
        {"a transfer duplicated", {0, 1, 1, 2}, -1, false},
        {"a transfer lost", {0, 1, 3}, -1, false},
        {"a buffer never filled (stale)", {0, -1, 2, 3}, -1, false},
        {"a byte changed", {0, 1, 2, 3}, 700, false},
    };
    std::vector<std::vector<uint8_t>> sent(4, std::vector<uint8_t>(kSize));
    StreamCursor source;
    for (auto &transfer : sent)
        StreamCursor_fill(source, transfer.data(), kSize);
    int failures = 0;
    for (const Case &c : cases) {
        StreamCursor cursor;
        std::string problem;
        bool passed = true;
        for (size_t i = 0; i < c.delivered.size() && passed; i++) {
            std::vector<uint8_t> buffer(kSize, kPoison);
            if (c.delivered[i] >= 0)
                buffer = sent[size_t(c.delivered[i])];
            if (i == 1 && c.corruptByte >= 0)
                buffer[size_t(c.corruptByte)] ^= 1;
            passed = StreamCursor_check(cursor, buffer.data(), kSize, problem);
        }
        bool right = passed == c.passes;
        failures += right ? 0 : 1;
        printf("%s: %s%s%s\n", right ? "ok" : "FAILED", c.name, passed ? "" : ", refused: ", passed ? "" : problem.c_str());
    }
    return failures == 0 ? 0 : 1;
}
