// The device manager's test fixture over the fake kernel and the recording connection
// server, and the messages that server recorded, told as short texts.
#pragma once

#include "fakes/fake_tcp_server.h"
#include "usb/usb_test_support.h"

#include "protocol/protocol.h"
#include "server/message.h"

#include <cstring>
#include <string>
#include <vector>

inline uint32_t u32(const FakeMessage &message, size_t offset)
{
    return Message_getU32(message.bytes.data(), offset);
}

inline uint8_t typeOf(const FakeMessage &message)
{
    return message.bytes[0];
}

// DEVICE_INFO: device address at 165, state at 169, holder uuid at 170, IPv4 at 186,
// client id at 259, client info at 467.
struct Notice {
    uint32_t address;
    uint8_t state;
    uint8_t uuid0;
    uint32_t peer;
    std::string clientId;
    std::string clientInfo;
};

inline Notice noticeOf(const FakeMessage &message)
{
    const uint8_t *b = message.bytes.data();
    uint32_t peer;
    memcpy(&peer, b + 186, 4);
    return {u32(message, 165), b[169], b[170], peer, reinterpret_cast<const char *>(b + 259),
            reinterpret_cast<const char *>(b + 467)};
}

// The messages as short texts, in order: "bind 7 1" (result to 7), "info* 112 3" (a
// broadcast notice), "unbound 7 2" (reason to 7), "text 7".
inline std::vector<std::string> story()
{
    std::vector<std::string> lines;
    for (const auto &m : FakeTcpServer_records()) {
        std::string to = m.broadcast ? "*" : " " + std::to_string(m.connId);
        switch (typeOf(m)) {
        case MSG_BIND_RESULT:
            lines.push_back("bind" + to + " " + std::to_string(static_cast<int32_t>(u32(m, 33))));
            break;
        case MSG_DEVICE_INFO:
            lines.push_back("info" + to + " " + std::to_string(u32(m, 165)) + " " + std::to_string(m.bytes[169]));
            break;
        case MSG_DEVICE_UNBOUND:
            lines.push_back("unbound" + to + " " + std::to_string(u32(m, 33)));
            break;
        case MSG_TEXT:
            lines.push_back("text" + to);
            break;
        default:
            lines.push_back("type " + std::to_string(typeOf(m)));
        }
    }
    return lines;
}

using Story = std::vector<std::string>;

struct DeviceManagerTest : BackendTest {
    // A shared device with one interface that the kernel's usbhid driver holds.
    int addKeyboard(uint32_t address, const char *devPath)
    {
        int fd = addDevice(address, devPath);
        FakeKernel_setInterfaces(fd, 1, {"usbhid"});
        return fd;
    }
};
