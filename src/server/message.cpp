/*
 * Reads and writes the protocol message's little-endian fields one byte at a time, and builds each
 * message as one heap block holding the 33-byte header and then the payload. Every constructor
 * goes through newMessage. It sizes the block in 64 bits, picks calloc or malloc by how much must
 * be zeroed, and stamps the type and payload length. Replies then copy the 24 echo-and-address
 * bytes from their request. Message_copy and Message_withTail size their blocks from the header's
 * payload length, so that field must match the bytes that follow it.
 */
#include "server/message.h"

#include <cstdlib>
#include <cstddef>
#include <cstring>

uint32_t Message_getU32(const void *bytes, size_t offset)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes) + offset;
    // Lowest byte first: bytes 01 02 03 04 give 0x04030201.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void Message_putU32(void *bytes, size_t offset, uint32_t value)
{
    uint8_t *p = static_cast<uint8_t *>(bytes) + offset;
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

uint16_t Message_getU16(const void *bytes, size_t offset)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes) + offset;
    // The bytes promote to int, so shifting p[1] by 8 keeps all its bits until the final cast.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

UsbSetup Message_getSetup(const void *bytes, size_t offset)
{
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    // Two single bytes, then three u16 fields at +2, +4 and +6; reads bytes offset to offset + 7.
    return UsbSetup{b[offset], b[offset + 1], Message_getU16(bytes, offset + 2), Message_getU16(bytes, offset + 4),
                    Message_getU16(bytes, offset + 6)};
}

void Message_putU16(void *bytes, size_t offset, uint16_t value)
{
    uint8_t *p = static_cast<uint8_t *>(bytes) + offset;
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

uint8_t Message_type(const Message *message)
{
    return message->header[MESSAGE_TYPE_OFFSET];
}

uint32_t Message_address(const Message *message)
{
    return Message_getU32(message->header, MESSAGE_ADDRESS_OFFSET);
}

uint32_t Message_payloadLength(const Message *message)
{
    return Message_getU32(message->header, MESSAGE_LENGTH_OFFSET);
}

uint64_t Message_totalSize(const Message *message)
{
    // Widening before the add keeps a length of 0xFFFFFFFF from wrapping, giving 4294967328.
    return MESSAGE_HEADER_SIZE + static_cast<uint64_t>(Message_payloadLength(message));
}

uint8_t *Message_bytes(Message *message)
{
    return message->header;
}

const uint8_t *Message_bytes(const Message *message)
{
    return message->header;
}

namespace {

// A block of 33 + payloadLength bytes with its type and payload length set, of which the
// header and the first `cleared` payload bytes are zero; NULL when it cannot be allocated.
// trailerSize more bytes follow the message at a multiple of kTrailerAlignment, cleared;
// *trailer gets their place when trailerSize is not 0.
constexpr uint64_t kTrailerAlignment = alignof(std::max_align_t);

Message *newMessage(uint8_t type, uint32_t payloadLength, uint32_t cleared, size_t trailerSize = 0,
                    void **trailer = nullptr)
{
    uint64_t total = MESSAGE_HEADER_SIZE + static_cast<uint64_t>(payloadLength);
    // Rounds the message end up to the alignment: with 10 payload bytes and an alignment of 16,
    // total 43 puts the trailer at 48.
    uint64_t trailerAt = (total + kTrailerAlignment - 1) / kTrailerAlignment * kTrailerAlignment;
    uint64_t block = trailerSize > 0 ? trailerAt + static_cast<uint64_t>(trailerSize) : total;
    // Refuses a block too large for size_t, a trailer whose 64-bit add could wrap without raising
    // block, and a cleared prefix longer than the payload.
    if (block > SIZE_MAX || trailerSize > SIZE_MAX - trailerAt || cleared > payloadLength)
        return nullptr;
    // calloc zeroes all only when every payload byte is to be cleared and there is no trailer;
    // otherwise malloc and zero just the header and cleared prefix.
    bool whole = cleared == payloadLength && trailerSize == 0;
    auto *message = static_cast<Message *>(whole ? calloc(1, static_cast<size_t>(block))
                                                 : malloc(static_cast<size_t>(block)));
    if (!message)
        return nullptr;
    if (!whole)
        memset(message, 0, MESSAGE_HEADER_SIZE + static_cast<size_t>(cleared));
    if (trailerSize > 0) {
        uint8_t *bytes = reinterpret_cast<uint8_t *>(message);
        // The bytes between the message and the trailer are never read.
        memset(bytes + trailerAt, 0, trailerSize);
        *trailer = bytes + trailerAt;
    }
    // Written after the zeroing, so the memset cannot erase the type and length.
    message->header[MESSAGE_TYPE_OFFSET] = type;
    Message_putU32(message->header, MESSAGE_LENGTH_OFFSET, payloadLength);
    return message;
}

// Passes a null reply straight through, so each constructor can wrap newMessage without its own
// check.
Message *withEchoOf(Message *reply, const Message *request)
{
    if (reply)
        memcpy(reply->header + MESSAGE_ECHO_OFFSET, request->header + MESSAGE_ECHO_OFFSET, MESSAGE_ECHO_BLOCK_SIZE);
    return reply;
}

} // namespace

Message *Message_alloc(uint8_t type, uint32_t payloadLength)
{
    return newMessage(type, payloadLength, payloadLength);
}

Message *Message_newReply(const Message *request, uint8_t type, uint32_t payloadLength)
{
    return withEchoOf(newMessage(type, payloadLength, payloadLength), request);
}

Message *Message_newReplyUncleared(const Message *request, uint8_t type, uint32_t payloadLength, uint32_t cleared)
{
    return withEchoOf(newMessage(type, payloadLength, cleared), request);
}

Message *Message_newReplyWithTrailer(const Message *request, uint8_t type, uint32_t payloadLength, uint32_t cleared,
                                     size_t trailerSize, void **trailer)
{
    return withEchoOf(newMessage(type, payloadLength, cleared, trailerSize, trailer), request);
}

Message *Message_copy(const Message *message)
{
    // Copies the header and declared payload only; a trailer behind the message is left out.
    uint64_t total = Message_totalSize(message);
    if (total > SIZE_MAX)
        return nullptr;
    auto *copy = static_cast<Message *>(malloc(static_cast<size_t>(total)));
    if (copy)
        memcpy(copy, message, static_cast<size_t>(total));
    return copy;
}

Message *Message_withTail(const Message *head, const uint8_t *tail, uint32_t tailLength)
{
    uint64_t headSize = Message_totalSize(head);
    uint64_t total = headSize + tailLength;
    // The limit also keeps the malloc size within size_t and the new payload length within 32
    // bits.
    if (total > MESSAGE_SIZE_LIMIT)
        return nullptr;
    auto *joined = static_cast<Message *>(malloc(static_cast<size_t>(total)));
    if (!joined)
        return nullptr;
    memcpy(joined, head, static_cast<size_t>(headSize));
    if (tailLength > 0)
        memcpy(Message_bytes(joined) + headSize, tail, tailLength);
    // Grows the payload length to cover the tail: a 10-byte payload plus a 5-byte tail gives 15.
    Message_putU32(joined, MESSAGE_LENGTH_OFFSET, static_cast<uint32_t>(total - MESSAGE_HEADER_SIZE));
    return joined;
}

void Message_free(Message *message)
{
    free(message);
}

Message *Message_newPing(uint32_t seconds)
{
    Message *message = Message_alloc(MSG_PING, 4);
    // The 4-byte payload starts right after the 33-byte header.
    if (message)
        Message_putU32(Message_bytes(message), 33, seconds);
    return message;
}
