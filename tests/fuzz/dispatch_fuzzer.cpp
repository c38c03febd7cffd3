// Message dispatch: one message into the dispatcher with every handler of the table
// registered, the real device manager and usbfs back end over the fake kernel, and a
// shared device (address 11) that connection 7 holds. The first input byte picks a type of
// the table, so every type's validation, holder check and reply building is reached; the
// second picks the sender, the address and the device's state. Each input runs until its
// work is done, so inputs do not leak into one another.
#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "devices/fake_connections.h"
#include "usb/usb_device.h"
#include "fuzz/fuzz_support.h"
#include "server/message.h"
#include "protocol/protocol.h"
#include "runtime/config.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"
#include "fakes/fake_tcp_server.h"
#include "usb/fake_usbfs_kernel.h"
#include "usb/usbfs.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kDevice = 11;
constexpr uint16_t kHolder = 7;
constexpr uint16_t kOther = 8;
// Its bind requests name no device: its answer tells that the bind queue got past
// everything queued before it.
constexpr uint16_t kSentinel = 99;
constexpr uint32_t kAbsentAddress = 0x7ffffff0;
constexpr int kQuietTimeoutMs = 20000;

std::string configPath;
std::vector<uint8_t> typesWithHandler;
int deviceFd = -1;

// Flags of the second input byte.
enum { FROM_OTHER = 1, RAW_ADDRESS = 2, RAW_LENGTH = 4, DEVICE_UNBOUND = 8, REMOTE_ADMIN = 16 };

std::vector<uint8_t> request(uint8_t type, uint32_t address, uint32_t payloadLength, const uint8_t *payload,
                             size_t size)
{
    std::vector<uint8_t> bytes(MESSAGE_HEADER_SIZE + size, 0);
    bytes[MESSAGE_TYPE_OFFSET] = type;
    Message_putU32(bytes.data(), MESSAGE_ADDRESS_OFFSET, address);
    Message_putU32(bytes.data(), MESSAGE_LENGTH_OFFSET, payloadLength);
    if (size)
        memcpy(bytes.data() + MESSAGE_HEADER_SIZE, payload, size);
    return bytes;
}

size_t messagesTo(uint16_t connId)
{
    size_t count = 0;
    for (const auto &message : FakeTcpServer_messages())
        count += message.first == connId;
    return count;
}

// Waits until the bind queue has performed everything queued so far.
void drainBindQueue(void)
{
    size_t before = messagesTo(kSentinel);
    std::vector<uint8_t> sentinel = request(MSG_BIND_DEVICE, kAbsentAddress, 0, nullptr, 0);
    Protocol_dispatch(kSentinel, reinterpret_cast<const Message *>(sentinel.data()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuietTimeoutMs);
    while (messagesTo(kSentinel) == before) {
        // A bind request that never ends is a finding.
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

struct QueueCounts {
    uint32_t total;
    std::vector<uint32_t> addresses;
};

void countQueuesCb(void *element, void *arg)
{
    auto *device = static_cast<UsbDevice *>(element);
    auto *counts = static_cast<QueueCounts *>(arg);
    for (SyncList *list : {device->opQueue, device->completionQueue})
        if (list)
            counts->total += SyncList_count(list);
    counts->addresses.push_back(device->address);
}

uint32_t pendingOnDevices(void)
{
    QueueCounts counts = {0, {}};
    SyncList_forEach(DeviceManager_deviceTable(), SyncList_matchAllCb, countQueuesCb, nullptr, &counts, 0);
    // In flight is counted through each device's own lookup, outside the table's mutex.
    for (uint32_t address : counts.addresses)
        counts.total += DeviceManager_countInflight(address);
    return counts.total;
}

// Waits until no operation, transfer or completion is pending on any device and every
// detached job thread ended, twice in a row (a completion may start more work).
void waitQuiet(void)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuietTimeoutMs);
    int quietRounds = 0;
    while (quietRounds < 2) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        FUZZ_CHECK(Server_waitDetachedThreads(kQuietTimeoutMs));
        if (pendingOnDevices() == 0) {
            quietRounds++;
        } else {
            quietRounds = 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void addDevice(void)
{
    deviceFd = FakeKernel_createDevice();
    FakeKernel_setResponder(deviceFd, FakeKernel_completeAll());
    int hubFd = FakeKernel_createDevice();
    static uint8_t block[USB_DESCRIPTOR_BLOCK_SIZE];
    // A device descriptor (vendor 1234, product 5678, one configuration) and a
    // configuration with one interface and a bulk endpoint pair.
    const uint8_t descriptors[] = {18, 1,    0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x01, 0x00, 1, 2, 3, 1,
                                   9,  2,    32,   0,    1, 1, 0, 0x80, 50,
                                   9,  4,    0,    0,    2, 0xff, 0, 0, 0,
                                   7,  5,    0x81, 2,    0, 2, 0,
                                   7,  5,    0x02, 2,    0, 2, 0};
    memcpy(block, descriptors, sizeof descriptors);
    UsbDevice *device = UsbDevice_new(kDevice, "/sys/bus/usb/devices/1-3", "Maker", "Gadget", 2, block, USB_DESCRIPTOR_BLOCK_SIZE, "SN", 3);
    UsbfsAttachInfo info = {};
    info.fd = deviceFd;
    info.hubFd = hubFd;
    Usbfs_attach(device, &info);
    DeviceManager_addDevice(device);
}

// Brings the device back (a request may have removed it) in the state the input asks for,
// through the protocol's own bind and unbind requests.
void prepareDevice(bool bound)
{
    if (!DeviceManager_exists(kDevice))
        addDevice();
    uint16_t holder = DeviceManager_isBound(kDevice) ? DeviceManager_getHolder(kDevice) : 0;
    if (holder != 0 && (!bound || holder != kHolder)) {
        std::vector<uint8_t> unbind = request(MSG_UNBIND_DEVICE, kDevice, 0, nullptr, 0);
        Protocol_dispatch(holder, reinterpret_cast<const Message *>(unbind.data()));
        drainBindQueue();
        waitQuiet();
    }
    if (bound && !DeviceManager_isBound(kDevice)) {
        std::vector<uint8_t> bind = request(MSG_BIND_DEVICE, kDevice, 0, nullptr, 0);
        Protocol_dispatch(kHolder, reinterpret_cast<const Message *>(bind.data()));
        drainBindQueue();
        waitQuiet();
    }
}

void resetConfiguration(bool remoteAdmin)
{
    // A store with nothing but the administration switch: the requests run no commands,
    // and what one request stored (an ignored device, a reverse client, a server name) is
    // gone for the next.
    std::ofstream(configPath, std::ios::trunc) << (remoteAdmin ? "RemoteAdmin=1\n" : "");
    Config_load(configPath.c_str(), false);
    // What the server's start reads from it (its other settings need the whole lifecycle).
    Server_getSettings()->remoteAdmin = remoteAdmin;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport_quietLog();
    std::string scratch = FuzzSupport_scratchDirectory();
    configPath = scratch + "/config.ini";
    resetConfiguration(false);
    FakeKernel_reset();
    Platform_setRoot(scratch.c_str());
    if (DeviceManager_start() != 1)
        abort();
    Platform_setRoot(nullptr);
    FakeConnections_add(kHolder, "client-seven", "192.0.2.7");
    FakeConnections_add(kOther, "client-eight", "2001:db8::8");
    FakeConnections_add(kSentinel, "sentinel", "192.0.2.99");
    if (Protocol_init() != 1)
        abort();
    // The manager's threads end before the process does.
    atexit([] {
        Protocol_shutdown();
        DeviceManager_stop();
        FakeConnections_clear();
    });
    for (int type = 0; type < MESSAGE_HANDLER_COUNT; type++) {
        const MessageHandlerEntry *entry = Protocol_handlerEntry(static_cast<uint8_t>(type));
        if (entry && entry->handler)
            typesWithHandler.push_back(static_cast<uint8_t>(type));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 + 20 || typesWithHandler.empty())
        return 0;
    uint8_t type = typesWithHandler[data[0] % typesWithHandler.size()];
    uint8_t flags = data[1];
    const uint8_t *p = data + 2;
    size_t left = size - 2;
    uint32_t address = kDevice;
    if ((flags & RAW_ADDRESS) && left >= 4) {
        address = Message_getU32(p, 0);
        p += 4;
        left -= 4;
    }
    uint32_t declared = 0;
    bool rawLength = (flags & RAW_LENGTH) && left >= 4;
    if (rawLength) {
        declared = Message_getU32(p, 0);
        p += 4;
        left -= 4;
    }
    if (left < 20)
        return 0;
    std::vector<uint8_t> echo(p, p + 20);
    p += 20;
    left -= 20;
    // The receive path guarantees 33 + payload length bytes: a declared length never
    // exceeds what follows the header.
    resetConfiguration(flags & REMOTE_ADMIN);
    prepareDevice(!(flags & DEVICE_UNBOUND));
    uint32_t payloadLength = rawLength ? static_cast<uint32_t>(declared % (left + 1)) : static_cast<uint32_t>(left);
    std::vector<uint8_t> bytes = request(type, address, payloadLength, p, left);
    memcpy(bytes.data() + MESSAGE_ECHO_OFFSET, echo.data(), echo.size());
    Protocol_dispatch(flags & FROM_OTHER ? kOther : kHolder, reinterpret_cast<const Message *>(bytes.data()));

    drainBindQueue();
    waitQuiet();
    // Every reply is a whole message within the frame limit.
    for (const FakeMessage &record : FakeTcpServer_records()) {
        FUZZ_CHECK(record.bytes.size() >= MESSAGE_HEADER_SIZE);
        FUZZ_CHECK(Message_totalSize(reinterpret_cast<const Message *>(record.bytes.data())) == record.bytes.size());
        FUZZ_CHECK(record.bytes.size() <= MESSAGE_SIZE_LIMIT);
    }
    FakeTcpServer_clear();
    if (deviceFd >= 0)
        FakeKernel_forgetHistory(deviceFd);
    return 0;
}
