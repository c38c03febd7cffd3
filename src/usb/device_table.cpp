// The device table, the device record and its callbacks.
#include "runtime/util.h"
#include "usb/usb_device.h"
#include "usb/usbfs_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Every table element is a UsbDevice allocated by UsbDevice_new, so this cast is all the callbacks
// below need to reach the record.
UsbDevice *asDevice(void *element)
{
    return static_cast<UsbDevice *>(element);
}

}

// The table is made on first use and kept for the life of the process: a thread that
// looks a device up after the manager stopped finds an empty table, never a freed one,
// and the pointer needs no publishing between threads.
SyncList *DeviceManager_deviceTable(void)
{
    // The function-local static is built once, thread-safely under C++ rules, and never destroyed.
    // Keying by UsbDevice_addressOfCb lets SyncList_withKey find a device by its 32-bit address.
    static SyncList *const table = SyncList_createKeyed(UsbDevice_addressOfCb);
    return table;
}

namespace {

// idVendor and idProduct in the device descriptor at the block's start.
constexpr uint64_t kVendorIdOffset = 8;
constexpr uint64_t kProductIdOffset = 10;

// The little-endian word at offset, or 0 when the block ends before it.
uint16_t blockWord(const uint8_t *block, uint64_t length, uint64_t offset)
{
    // Both bytes must lie inside the kept length. With kept = 9, the vendor word at offset 8 needs
    // bytes 8 and 9 and reads 0 instead of running past the buffer.
    if (offset + 2 > length)
        return 0;
    // Low byte first: bytes 0x6B, 0x1D at the offset give 0x1D6B.
    return uint16_t(block[offset] | (block[offset + 1] << 8));
}

}

// Aborts rather than returns null when memory runs out, so callers never check the result. A null
// descriptors pointer counts as an empty block. Null texts become empty strings.
UsbDevice *UsbDevice_new(uint32_t address, const char *devPath, const char *manufacturer, const char *product,
                         uint8_t speed, const uint8_t *descriptors, uint64_t descriptorLength, const char *serial,
                         uint8_t hubPort)
{
    UsbDevice *device = static_cast<UsbDevice *>(calloc(1, sizeof(UsbDevice)));
    if (!device)
        abort();
    device->address = address;
    // Clamped to USB_DESCRIPTOR_BLOCK_SIZE. UsbDevice_copyDescriptorBlock relies on this, since
    // its memset length is the block size minus descriptorLength and would wrap if the length were
    // larger.
    uint64_t kept = descriptors ? std::min<uint64_t>(descriptorLength, USB_DESCRIPTOR_BLOCK_SIZE) : 0;
    // One byte at least, so the record always owns a buffer.
    device->descriptors = static_cast<uint8_t *>(calloc(1, kept > 0 ? size_t(kept) : 1));
    if (!device->descriptors)
        abort();
    if (kept > 0)
        memcpy(device->descriptors, descriptors, size_t(kept));
    device->descriptorLength = uint32_t(kept);
    // Read from the kept copy, so a block too short to reach the ids gives vendor and product 0.
    device->vendorId = blockWord(device->descriptors, kept, kVendorIdOffset);
    device->productId = blockWord(device->descriptors, kept, kProductIdOffset);
    // Util_copyText is given each field's size, so the texts fit the fixed arrays that the copy
    // callbacks later memcpy whole.
    Util_copyText(device->serial, sizeof device->serial, serial ? serial : "");
    Util_copyText(device->manufacturer, sizeof device->manufacturer, manufacturer ? manufacturer : "");
    Util_copyText(device->product, sizeof device->product, product ? product : "");
    Util_copyText(device->devPath, sizeof device->devPath, devPath ? devPath : "");
    device->hubPort = hubPort;
    device->speed = speed;
    device->opQueue = SyncList_create();
    device->submitting = SyncList_create();
    device->state = DEVICE_AVAILABLE;
    // -1 marks that no descriptor is open yet, for both the device and its hub.
    device->fd = -1;
    device->hubFd = -1;
    return device;
}

// block must hold USB_DESCRIPTOR_BLOCK_SIZE bytes. The stored descriptors are copied and the rest
// is zeroed, so every copy has the full size whatever was kept.
void UsbDevice_copyDescriptorBlock(const UsbDevice *device, uint8_t *block)
{
    memcpy(block, device->descriptors, device->descriptorLength);
    memset(block + device->descriptorLength, 0, USB_DESCRIPTOR_BLOCK_SIZE - device->descriptorLength);
}

// Null is accepted. The two lists are checked because a record zeroed by calloc may lack them.
void UsbDevice_free(UsbDevice *device)
{
    if (!device)
        return;
    if (device->opQueue)
        SyncList_destroy(device->opQueue);
    if (device->submitting)
        SyncList_destroy(device->submitting);
    free(device->descriptors);
    free(device);
}

void UsbDevice_freeCb(void *element, void *)
{
    UsbDevice_free(asDevice(element));
}

// ---- predicates ----

uint32_t UsbDevice_addressOfCb(const void *element)
{
    return static_cast<const UsbDevice *>(element)->address;
}

int UsbDevice_addressMatchesCb(const void *element, const void *key)
{
    // key points to a uint32_t address, the same form that UsbDevice_addressOfCb returns.
    return static_cast<const UsbDevice *>(element)->address == *static_cast<const uint32_t *>(key);
}

// key packs both ids into one word: vendor in the high 16 bits, product in the low. For example,
// 0x1D6B0002 matches vendor 0x1D6B and product 0x0002.
int UsbDevice_idsMatchCb(const void *element, const void *key)
{
    const UsbDevice *device = static_cast<const UsbDevice *>(element);
    uint32_t ids = *static_cast<const uint32_t *>(key);
    return device->vendorId == (uint16_t)(ids >> 16) && device->productId == (uint16_t)(ids & 0xffff);
}

// ---- actions ----

void UsbDevice_getVendorIdCb(void *element, void *arg)
{
    *static_cast<uint16_t *>(arg) = asDevice(element)->vendorId;
}

void UsbDevice_getProductIdCb(void *element, void *arg)
{
    *static_cast<uint16_t *>(arg) = asDevice(element)->productId;
}

void UsbDevice_getStateCb(void *element, void *arg)
{
    *static_cast<uint8_t *>(arg) = asDevice(element)->state;
}

void UsbDevice_getSpeedCb(void *element, void *arg)
{
    *static_cast<uint8_t *>(arg) = asDevice(element)->speed;
}

void UsbDevice_getAddressCb(void *element, void *arg)
{
    *static_cast<uint32_t *>(arg) = asDevice(element)->address;
}

// The action runs only for a device that was found. Setting found lets the caller tell a real
// thread value from the zeroed default.
void UsbDevice_getReaperThreadCb(void *element, void *arg)
{
    ThreadLookup *out = static_cast<ThreadLookup *>(arg);
    out->thread = asDevice(element)->reaperThread;
    out->found = 1;
}

void UsbDevice_getWorkerThreadCb(void *element, void *arg)
{
    ThreadLookup *out = static_cast<ThreadLookup *>(arg);
    out->thread = asDevice(element)->workerThread;
    out->found = 1;
}

void UsbDevice_setStateCb(void *element, void *arg)
{
    asDevice(element)->state = *static_cast<const uint8_t *>(arg);
}

// arg is two bytes: pair[0] is the state to compare, and pair[1] receives 1 on a match or 0
// otherwise.
void UsbDevice_stateEqualsCb(void *element, void *arg)
{
    uint8_t *pair = static_cast<uint8_t *>(arg);
    pair[1] = asDevice(element)->state == pair[0] ? 1 : 0;
}

void UsbDevice_copyManufacturerCb(void *element, void *arg)
{
    memcpy(arg, asDevice(element)->manufacturer, sizeof asDevice(element)->manufacturer);
}

void UsbDevice_copyProductCb(void *element, void *arg)
{
    memcpy(arg, asDevice(element)->product, sizeof asDevice(element)->product);
}

void UsbDevice_copySerialCb(void *element, void *arg)
{
    memcpy(arg, asDevice(element)->serial, sizeof asDevice(element)->serial);
}

void UsbDevice_copyDevPathCb(void *element, void *arg)
{
    memcpy(arg, asDevice(element)->devPath, sizeof asDevice(element)->devPath);
}

void UsbDevice_copyDescriptorsCb(void *element, void *arg)
{
    UsbDevice_copyDescriptorBlock(asDevice(element), static_cast<uint8_t *>(arg));
}

// Both buffers come from malloc and pass to the caller, who frees them. When no device matches,
// the caller's pointers are left untouched.
void UsbDevice_dupPathAndDescriptorsCb(void *element, void *arg)
{
    PathAndDescriptors *out = static_cast<PathAndDescriptors *>(arg);
    char *path = static_cast<char *>(malloc(sizeof asDevice(element)->devPath));
    uint8_t *block = static_cast<uint8_t *>(malloc(USB_DESCRIPTOR_BLOCK_SIZE));
    if (!path || !block)
        abort();
    memcpy(path, asDevice(element)->devPath, sizeof asDevice(element)->devPath);
    UsbDevice_copyDescriptorBlock(asDevice(element), block);
    *out->path = path;
    *out->descriptors = block;
}

// Each address is copied to the heap and appended, so the list still holds values once the devices
// are gone.
void UsbDevice_snapshotAddressCb(void *element, void *arg)
{
    uint32_t *copy = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (!copy)
        abort();
    *copy = asDevice(element)->address;
    SyncList_append(static_cast<SyncList *>(arg), copy);
}

// ---- lookups ----

bool DeviceManager_withDevice(uint32_t address, SyncListAction action, void *arg)
{
    // True only when a device with this address is in the table and the action ran on it.
    return SyncList_withKey(DeviceManager_deviceTable(), address, action, arg) != 0;
}

bool DeviceManager_exists(uint32_t address)
{
    // The captureless lambda converts to a SyncListAction. It does nothing, so only the lookup's
    // result counts.
    return DeviceManager_withDevice(address, [](void *, void *) {}, nullptr);
}

uint16_t DeviceManager_getVendorId(uint32_t address)
{
    uint16_t out = 0;
    DeviceManager_withDevice(address, UsbDevice_getVendorIdCb, &out);
    return out;
}

uint16_t DeviceManager_getProductId(uint32_t address)
{
    uint16_t out = 0;
    DeviceManager_withDevice(address, UsbDevice_getProductIdCb, &out);
    return out;
}

uint8_t DeviceManager_getSpeed(uint32_t address)
{
    // 2 is returned when no device has this address.
    uint8_t out = 2;
    DeviceManager_withDevice(address, UsbDevice_getSpeedCb, &out);
    return out;
}

// When no device matches, out is returned as the caller passed it, unchanged.
char *DeviceManager_getDevPath(uint32_t address, char out[255])
{
    DeviceManager_withDevice(address, UsbDevice_copyDevPathCb, out);
    return out;
}

// The block is zeroed before the lookup, so an absent device gives an all-zero block. The caller
// owns it either way.
uint8_t *DeviceManager_dupDescriptors(uint32_t address)
{
    uint8_t *block = static_cast<uint8_t *>(calloc(1, USB_DESCRIPTOR_BLOCK_SIZE));
    if (!block)
        abort();
    DeviceManager_withDevice(address, UsbDevice_copyDescriptorsCb, block);
    return block;
}

// The outputs are set only when the device exists. The caller should preset them, for example to
// null, to tell that case apart.
void DeviceManager_dupPathAndDescriptors(uint32_t address, char **path, uint8_t **descriptors)
{
    PathAndDescriptors out = {path, descriptors};
    DeviceManager_withDevice(address, UsbDevice_dupPathAndDescriptorsCb, &out);
}

namespace {

void copyFacts(const UsbDevice *device, DeviceFacts *facts)
{
    facts->found = true;
    facts->vendorId = device->vendorId;
    facts->productId = device->productId;
    facts->state = device->state;
    facts->speed = device->speed;
    memcpy(facts->manufacturer, device->manufacturer, sizeof facts->manufacturer);
    memcpy(facts->product, device->product, sizeof facts->product);
    memcpy(facts->serial, device->serial, sizeof facts->serial);
    memcpy(facts->devPath, device->devPath, sizeof facts->devPath);
    UsbDevice_copyDescriptorBlock(device, facts->descriptors);
}

void emptyFacts(DeviceFacts *out)
{
    memset(out, 0, sizeof *out);
    // An absent device reads as found false, zeroed texts, speed 2 and a zeroed descriptor block,
    // the same defaults as the single-field getters.
    out->speed = 2;
    out->descriptors = static_cast<uint8_t *>(calloc(1, USB_DESCRIPTOR_BLOCK_SIZE));
    if (!out->descriptors)
        abort();
}

}

// out always owns a fresh block after this, device or not, so DeviceFacts_free must follow every
// call.
void DeviceManager_getFacts(uint32_t address, DeviceFacts *out)
{
    emptyFacts(out);
    DeviceManager_withDevice(address, [](void *element, void *arg) { copyFacts(asDevice(element), static_cast<DeviceFacts *>(arg)); },
              out);
}

// Nulling the pointer makes a second call free only null.
void DeviceFacts_free(DeviceFacts *facts)
{
    free(facts->descriptors);
    facts->descriptors = nullptr;
}

// The count comes through a usbfs handle rather than the table. No handle gives 0, and each
// acquired handle is released after counting.
uint32_t DeviceManager_countInflight(uint32_t address)
{
    UsbfsHandle *handle = Usbfs_acquire(address);
    if (!handle)
        return 0;
    uint32_t count = UsbfsHandle_countInflight(handle, nullptr);
    UsbfsHandle_release(handle);
    return count;
}

// found is 0 and the thread value-initialized when no device has the address.
pthread_t DeviceManager_getReaperThread(uint32_t address, uint8_t *found)
{
    ThreadLookup out = {};
    DeviceManager_withDevice(address, UsbDevice_getReaperThreadCb, &out);
    *found = out.found;
    return out.thread;
}

pthread_t DeviceManager_getWorkerThread(uint32_t address, uint8_t *found)
{
    ThreadLookup out = {};
    DeviceManager_withDevice(address, UsbDevice_getWorkerThreadCb, &out);
    *found = out.found;
    return out.thread;
}
