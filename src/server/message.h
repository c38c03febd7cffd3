// The protocol message: a 33-byte header and its payload in one heap block. Every
// multi-byte field is little-endian and unaligned, so fields are read and written byte
// by byte through the helpers below, never through casts.
#pragma once

#include <cstddef>
#include <cstdint>

enum MessageType : uint8_t {
    MSG_HELLO = 0,
    MSG_SERVER_INFO = 1,
    MSG_ECHO = 2,
    MSG_DEVICE_UNBOUND = 7,
    MSG_LIST_DEVICES = 9,
    MSG_NULL = 10,
    MSG_NULL_REPLY = 11,
    MSG_PING = 12,
    MSG_CONTROL_TRANSFER = 13,
    MSG_CONTROL_TRANSFER_REPLY = 14,
    MSG_PONG = 15,
    MSG_DEVICE_INFO = 16,
    MSG_ECHO_REPLY = 17,
    MSG_BULK_TRANSFER = 18,
    MSG_BULK_TRANSFER_REPLY = 19,
    MSG_GET_PORT_STATUS = 20,
    MSG_GET_PORT_STATUS_REPLY = 21,
    MSG_RESET_DEVICE = 22,
    MSG_RESET_DEVICE_REPLY = 23,
    MSG_TEXT = 24,
    MSG_BIND_DEVICE = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_REPLY = 27,
    MSG_RESET_ENDPOINT = 28,
    MSG_RESET_ENDPOINT_REPLY = 29,
    MSG_ABORT_ENDPOINT = 30,
    MSG_ABORT_ENDPOINT_REPLY = 31,
    MSG_ABORT_CLEAR_RESET_REPLY = 32,
    MSG_BLANK_QUERY = 33,
    MSG_BLANK_QUERY_REPLY = 34,
    MSG_UNBIND_DEVICE = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_REPLY = 37,
    MSG_BIND_RESULT = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_RENAMED = 41,
    MSG_SET_NICKNAME = 42,
    MSG_RELAY = 45,
    MSG_CUSTOM_EVENT = 47,
    MSG_SET_PORT_POWER = 48,
    MSG_SET_PORT_POWER_REPLY = 49,
    MSG_ABORT_CLEAR_RESET = 50,
    MSG_SET_CONFIGURATION = 51,
    MSG_HUB_REQUEST = 59,
    MSG_HUB_REQUEST_REPLY = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_GET_REVERSE_CLIENTS = 64,
    MSG_REVERSE_CLIENTS = 65,
    MSG_SET_DEVICE_PASSWORD = 66,
    MSG_DEVICE_PASSWORD_ACK = 67,
    MSG_IGNORED = 68,
};

// Header offsets.
constexpr size_t MESSAGE_TYPE_OFFSET = 0;
constexpr size_t MESSAGE_ECHO_OFFSET = 5;     // five u32 echo words at 5, 9, 13, 17, 21
constexpr size_t MESSAGE_ADDRESS_OFFSET = 25; // u32 device address
constexpr size_t MESSAGE_LENGTH_OFFSET = 29;  // u32 payload length
constexpr size_t MESSAGE_HEADER_SIZE = 33;
// A direct reply copies bytes 5 to 28 of its request: the echo words and the address.
constexpr size_t MESSAGE_ECHO_BLOCK_SIZE = 24;
// The largest message (header and payload) that a frame carries, in either direction.
constexpr uint64_t MESSAGE_SIZE_LIMIT = 9437184;

// The header is the first 33 bytes; the payload follows in the same block.
struct Message {
    uint8_t header[MESSAGE_HEADER_SIZE];
};

uint32_t Message_getU32(const void *bytes, size_t offset);
void Message_putU32(void *bytes, size_t offset, uint32_t value);
uint16_t Message_getU16(const void *bytes, size_t offset);
void Message_putU16(void *bytes, size_t offset, uint16_t value);

// The 8-byte USB setup packet that control and hub requests carry at a fixed offset.
struct UsbSetup {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};
UsbSetup Message_getSetup(const void *bytes, size_t offset);

uint8_t Message_type(const Message *message);
uint32_t Message_address(const Message *message);
uint32_t Message_payloadLength(const Message *message);
// 33 + payload length, computed in 64 bits so a peer-given length cannot wrap.
uint64_t Message_totalSize(const Message *message);
uint8_t *Message_bytes(Message *message);
const uint8_t *Message_bytes(const Message *message);

// A zero-filled message of 33 + payloadLength bytes with its type and payload length set;
// NULL when it cannot be allocated.
Message *Message_alloc(uint8_t type, uint32_t payloadLength);
// A direct reply: Message_alloc plus bytes 5 to 28 copied from the request.
Message *Message_newReply(const Message *request, uint8_t type, uint32_t payloadLength);
// Message_newReply for a large reply whose data the device writes: only the header and
// the first `cleared` payload bytes are zeroed. The caller writes or clears every other
// byte before the reply leaves.
Message *Message_newReplyUncleared(const Message *request, uint8_t type, uint32_t payloadLength, uint32_t cleared);
// Message_newReplyUncleared with room for a record of trailerSize bytes behind the message,
// in the same block: it is not part of the message (never sent) and is freed with it, so
// what lives exactly as long as the reply costs no allocation of its own. *trailer gets
// the record's place (zero-filled, aligned for any record); the sender frees the block.
Message *Message_newReplyWithTrailer(const Message *request, uint8_t type, uint32_t payloadLength, uint32_t cleared,
                                     size_t trailerSize, void **trailer);
// A heap copy of the first 33 + payload length bytes; NULL when it cannot be allocated.
Message *Message_copy(const Message *message);
// A heap message of head's bytes followed by tailLength bytes of tail, its payload length
// grown by tailLength; NULL when it cannot be allocated or would exceed MESSAGE_SIZE_LIMIT.
Message *Message_withTail(const Message *head, const uint8_t *tail, uint32_t tailLength);
// MSG_PING with the sender's time in seconds; the liveness thread sends one every PingInterval.
Message *Message_newPing(uint32_t seconds);
void Message_free(Message *message);
