// The transfer tests' fixture: requests built byte by byte, a device over the fake usbfs
// kernel bound to one holder, and the handlers called as the receive thread calls them.
#pragma once

#include "usb/usb_test_support.h"

#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "protocol/transfers.h"
#include "server/message.h"
#include "server/tcp_server.h"
#include "fakes/fake_tcp_server.h"
#include "usb/out_endpoint_device.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace transfer_fixture {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kHolder = 3;
constexpr uint16_t kOther = 9;
constexpr uint32_t kLimit = 9437184;

// A request with the echo words 1 to 5 (the first one tells requests apart), the address
// and the payload; payloadLength overrides the length field when not ~0.
inline Bytes request(uint8_t type, uint32_t address, const Bytes &payload, uint32_t tag = 1,
                     uint32_t payloadLength = ~0u)
{
    Bytes bytes(MESSAGE_HEADER_SIZE, 0);
    bytes[0] = type;
    for (uint32_t i = 0; i < 5; i++)
        Message_putU32(bytes.data(), MESSAGE_ECHO_OFFSET + 4 * i, i == 0 ? tag : i + 1);
    Message_putU32(bytes.data(), MESSAGE_ADDRESS_OFFSET, address);
    Message_putU32(bytes.data(), MESSAGE_LENGTH_OFFSET, payloadLength == ~0u ? (uint32_t)payload.size() : payloadLength);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

inline Bytes controlPayload(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            uint16_t wLength, const Bytes &out = {})
{
    Bytes p(16, 0);
    p[0] = 0; // endpoint
    p[8] = bmRequestType;
    p[9] = bRequest;
    Message_putU16(p.data(), 10, wValue);
    Message_putU16(p.data(), 12, wIndex);
    Message_putU16(p.data(), 14, wLength);
    p.insert(p.end(), out.begin(), out.end());
    return p;
}

inline Bytes bulkPayload(uint8_t endpoint, uint32_t length, const Bytes &out = {},
                         uint8_t urbType = USBDEVFS_URB_TYPE_BULK)
{
    Bytes p(13, 0);
    p[0] = endpoint;
    p[5] = urbType;
    Message_putU32(p.data(), 9, length);
    p.insert(p.end(), out.begin(), out.end());
    return p;
}

inline Bytes isoPayload(uint8_t endpoint, uint32_t total, uint32_t count, const std::vector<uint32_t> &lengths,
                        const Bytes &out = {})
{
    Bytes p(17, 0);
    p[0] = endpoint;
    Message_putU32(p.data(), 5, total);
    Message_putU32(p.data(), 13, count);
    for (uint32_t length : lengths) {
        Bytes descriptor(12, 0);
        Message_putU32(descriptor.data(), 0, length);
        p.insert(p.end(), descriptor.begin(), descriptor.end());
    }
    p.insert(p.end(), out.begin(), out.end());
    return p;
}

inline int32_t i32(const Bytes &bytes, size_t offset)
{
    return (int32_t)Message_getU32(bytes.data(), offset);
}

struct TransferTest : BackendTest {
    const uint32_t address = 21;
    int fd = -1;
    void SetUp() override
    {
        BackendTest::SetUp();
        fd = addDevice(address);
        bindTo(kHolder, address);
    }
    void bindTo(uint16_t connId, uint32_t device)
    {
        Binding *binding = static_cast<Binding *>(calloc(1, sizeof(Binding)));
        binding->id = connId;
        binding->connId = connId;
        binding->address = device;
        SyncList_append(DeviceManager_bindingList(), binding);
    }
    // Hands the request to its handler as the receive thread does, with the message in a
    // block of exactly its size so that a read past it is caught.
    static void handle(uint16_t connId, const Bytes &bytes)
    {
        auto *block = static_cast<uint8_t *>(malloc(bytes.size()));
        memcpy(block, bytes.data(), bytes.size());
        const Message *message = reinterpret_cast<const Message *>(block);
        switch (bytes[0]) {
        case MSG_CONTROL_TRANSFER:
            Protocol_onControlTransfer(connId, message, bytes[0]);
            break;
        case MSG_BULK_TRANSFER:
            Protocol_onBulkTransfer(connId, message, bytes[0]);
            break;
        default:
            Protocol_onIsoTransfer(connId, message, bytes[0]);
            break;
        }
        free(block);
    }
    // Hands a bulk OUT request whose data went to an area to the protocol's handler of such
    // requests as the receive thread does, the message in a block of its fixed part alone
    // (a read of its data there is caught). Returns the area when the handler left it.
    static void *handleInArea(uint16_t connId, const Bytes &bytes, void *area, uint8_t *data)
    {
        Protocol_receiveOutDataInAreas();
        const OutDataAreas *areas = FakeTcpServer_outDataAreas();
        if (!areas || !areas->dispatch)
            return ADD_FAILURE() << "no handler of requests whose data is in an area", area;
        const uint32_t held = 46;
        auto *block = static_cast<uint8_t *>(malloc(held));
        memcpy(block, bytes.data(), held);
        OutDataInArea received = {reinterpret_cast<const Message *>(block), held, area, data,
                                  static_cast<uint32_t>(bytes.size() - held)};
        areas->dispatch(connId, &received);
        free(block);
        return received.area;
    }
    // The one reply expected (waits for it), checked against its request's header.
    Bytes onlyReply(const Bytes &req, uint16_t connId = kHolder)
    {
        EXPECT_TRUE(FakeTcpServer_waitMessages(1));
        auto sent = FakeTcpServer_messages();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty())
            return {};
        EXPECT_EQ(sent[0].first, connId);
        const Bytes &reply = sent[0].second;
        EXPECT_EQ(reply[0], req[0] == MSG_CONTROL_TRANSFER ? 14 : req[0] + 1);
        EXPECT_TRUE(std::equal(reply.begin() + 5, reply.begin() + 29, req.begin() + 5));
        EXPECT_EQ(Message_getU32(reply.data(), MESSAGE_LENGTH_OFFSET), reply.size() - MESSAGE_HEADER_SIZE);
        return reply;
    }
};

} // namespace transfer_fixture
