// The USB/IP path (usb_bench usbip): usbipd and usbip-host driven from user space.
//
// The same loop as the twusbd path, speaking USB/IP instead (the kernel's
// Documentation/usb/usbip_protocol.rst): OP_REQ_IMPORT of a bus id to usbipd, which hands
// the connection to usbip-host, then USBIP_CMD_SUBMIT and USBIP_RET_SUBMIT on it. So both
// servers are driven by one client program with the same transfers and checks, and the
// client machine's USB stack (vhci-hcd, usbfs) is left out of both.
#include "usb_bench.h"
#include "usbip_wire.h"

#include <cstring>
#include <linux/usb/ch9.h>
#include <unistd.h>

namespace {

struct UsbipPath {
    int fd = -1;
    uint32_t devid = 0;        // (bus number << 16) | device number, from the import reply
    uint32_t nextSeqnum = 1;
    uint8_t configuration = 0; // bConfigurationValue, from the import reply
    // Per tag: the request's sequence number (0: none in flight), its direction and length,
    // and where IN data goes.
    std::vector<uint32_t> seqnums = std::vector<uint32_t>(64);
    std::vector<bool> inbound = std::vector<bool>(64);
    std::vector<uint32_t> lengths = std::vector<uint32_t>(64);
    std::vector<uint8_t *> buffers = std::vector<uint8_t *>(64);
    ReadAhead ahead;
};

// One OP_REQ_IMPORT on a new connection; true when usbipd handed the device over.
bool UsbipPath_import(UsbipPath &path, const std::string &host, uint16_t port, const std::string &busid)
{
    path.fd = connectTo(host, port, kAnswerSeconds);
    uint8_t request[8 + kUsbipBusIdSize] = {uint8_t(kUsbipVersion >> 8), uint8_t(kUsbipVersion),
                                            uint8_t(kUsbipReqImport >> 8), uint8_t(kUsbipReqImport)};
    memcpy(request + 8, busid.data(), busid.size());
    iovec part = {request, sizeof request};
    writeAll(path.fd, &part, 1);
    uint8_t head[8];
    readExact(path.fd, path.ahead, head, sizeof head);
    uint16_t code = uint16_t(head[2] << 8 | head[3]);
    if (code != kUsbipRepImport)
        die("usbipd answered the import with code 0x%04x", code);
    if (getBe32(head + 4) != 0) {
        close(path.fd);
        path.fd = -1;
        path.ahead.start = path.ahead.end = 0;
        return false;
    }
    uint8_t device[kUsbipDeviceSize];
    readExact(path.fd, path.ahead, device, sizeof device);
    if (strncmp(reinterpret_cast<const char *>(device + 256), busid.c_str(), kUsbipBusIdSize) != 0)
        die("usbipd imported another device than %s", busid.c_str());
    path.devid = getBe32(device + kUsbipDeviceBusnum) << 16 | getBe32(device + kUsbipDeviceBusnum + 4);
    path.configuration = device[kUsbipDeviceConfiguration];
    return true;
}

// setup: the control transfer's setup packet, nullptr for bulk.
void UsbipPath_submit(UsbipPath &path, uint32_t tag, uint8_t endpoint, bool in, const uint8_t *setup,
                      uint8_t *buffer, uint32_t length)
{
    if (tag >= path.seqnums.size() || path.seqnums[tag] != 0)
        die("tag %u submitted twice", tag);
    uint32_t seqnum = path.nextSeqnum++;
    uint8_t header[kUsbipHeader] = {};
    putBe32(header, kUsbipCmdSubmit);
    putBe32(header + 4, seqnum);
    putBe32(header + 8, path.devid);
    putBe32(header + 12, in ? kUsbipDirIn : kUsbipDirOut);
    putBe32(header + 16, endpoint & 0x0f);
    putBe32(header + 24, length);
    putBe32(header + 32, kUsbipNotIso);
    if (setup)
        memcpy(header + 40, setup, 8);
    path.seqnums[tag] = seqnum;
    path.inbound[tag] = in;
    path.lengths[tag] = length;
    path.buffers[tag] = buffer;
    iovec parts[2] = {{header, sizeof header}, {buffer, in ? 0 : length}};
    writeAll(path.fd, parts, in ? 1 : 2);
}

void UsbipPath_submitBulk(UsbipPath &path, uint32_t tag, uint8_t endpoint, uint8_t *buffer, uint32_t length)
{
    UsbipPath_submit(path, tag, endpoint, endpoint & 0x80, nullptr, buffer, length);
}

// buffer holds the setup packet; an IN reply's data goes behind it, as usbfs puts it.
void UsbipPath_submitControl(UsbipPath &path, uint32_t tag, uint8_t *buffer, uint16_t wLength)
{
    bool in = buffer[0] & 0x80;
    UsbipPath_submit(path, tag, 0, in, buffer, buffer + 8, wLength);
}

// A reply is taken only when it answers a request in flight and carries what it reports:
// a length beyond what was asked, or iso descriptors on a transfer that has none, ends the run.
Completion UsbipPath_wait(UsbipPath &path)
{
    uint8_t header[kUsbipHeader];
    readExact(path.fd, path.ahead, header, sizeof header);
    uint32_t command = getBe32(header), seqnum = getBe32(header + 4);
    if (command != kUsbipRetSubmit)
        die("usbip-host sent command %u, expected a reply to a submission", command);
    uint32_t tag = 0;
    while (tag < path.seqnums.size() && path.seqnums[tag] != seqnum)
        tag++;
    if (seqnum == 0 || tag == path.seqnums.size())
        die("usbip-host answered sequence number %u, which is not in flight", seqnum);
    path.seqnums[tag] = 0;
    int32_t status = int32_t(getBe32(header + 20));
    uint32_t actual = getBe32(header + 24), packets = getBe32(header + 32);
    if (packets != 0 && packets != kUsbipNotIso)
        die("usbip-host reported %u isochronous packets on request %u", packets, tag);
    if (actual > path.lengths[tag])
        badReply("reported length", tag, actual, path.lengths[tag]);
    if (path.inbound[tag])
        readExact(path.fd, path.ahead, path.buffers[tag], actual);
    if (status < 0)
        return {tag, status};
    return {tag, int32_t(actual)};
}

// Imports busid; usbip-host takes a moment to let the device go after the previous
// connection closed (usbipd refuses the import meanwhile), so a refusal is tried again.
void UsbipPath_open(UsbipPath &path, const std::string &host, uint16_t port, const std::string &busid)
{
    if (busid.empty() || busid.size() >= kUsbipBusIdSize)
        die("--device takes the bus id usbipd exports, e.g. 1-1");
    auto start = Clock::now();
    while (!UsbipPath_import(path, host, port, busid)) {
        if (secondsSince(start) > kAnswerSeconds)
            die("usbipd refused to import %s for %d s", busid.c_str(), kAnswerSeconds);
        usleep(100 * 1000);
    }
    // usbip-host enables the endpoints when a client configures the device, as vhci-hcd's
    // enumeration does on every attach.
    uint8_t setup[8] = {0x00, USB_REQ_SET_CONFIGURATION, path.configuration ? path.configuration : uint8_t(1), 0,
                        0, 0, 0, 0};
    UsbipPath_submitControl(path, 0, setup, 0);
    Completion c = UsbipPath_wait(path);
    if (c.result < 0)
        die("SET_CONFIGURATION through usbip-host failed with %d", c.result);
}

} // namespace

int runUsbip(const CommandLine &line)
{
    UsbipPath path;
    UsbipPath_open(path, line.host, uint16_t(line.port), line.device);
    BenchPath bench = BenchPath_of<UsbipPath, UsbipPath_submitBulk, UsbipPath_submitControl, UsbipPath_wait>(path);
    runWorkloads(bench, line.opt, line.workloads);
    close(path.fd);
    return 0;
}
