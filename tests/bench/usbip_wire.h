// USB/IP on the wire (the kernel's Documentation/usb/usbip_protocol.rst) as the benchmark
// speaks it: its client (usbip_path.cpp) and its user-space server (usbip_relay.cpp). All
// fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kUsbipVersion = 0x0111;
constexpr uint16_t kUsbipReqImport = 0x8003, kUsbipRepImport = 0x0003;
constexpr size_t kUsbipBusIdSize = 32;
// OP_REP_IMPORT after its 8-byte head: the device's path (256), bus id (32), then bus number,
// device number and speed (4 each), ids and bcdDevice (2 each), six one-byte fields.
constexpr size_t kUsbipDeviceSize = 256 + kUsbipBusIdSize + 12 + 6 + 6;
constexpr size_t kUsbipDeviceBusnum = 256 + kUsbipBusIdSize;
constexpr size_t kUsbipDeviceConfiguration = kUsbipDeviceBusnum + 12 + 6 + 3;
constexpr uint32_t kUsbipCmdSubmit = 1, kUsbipRetSubmit = 3;
constexpr size_t kUsbipHeader = 48;
constexpr uint32_t kUsbipDirOut = 0, kUsbipDirIn = 1;
constexpr uint32_t kUsbipNotIso = 0xffffffff; // number_of_packets of a transfer that is not isochronous

inline uint32_t getBe32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
