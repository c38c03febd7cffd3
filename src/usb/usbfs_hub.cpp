// Requests on the port of a device's parent hub, through the hub's own usbfs node, and the
// allow list that keeps a device's user to what concerns its device alone.
#include "usb/sysfs.h"
#include "usb/usb_device.h"
#include "usb/usbfs_internal.h"
#include "usb/usbfs_kernel.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

enum { HUB_REQUEST_TIMEOUT_MS = 2000 };
// The hub-class requests (USB 2.0 11.24.2; GET_PORT_ERR_COUNT: USB 3.2 10.16.2) and port
// features named here.
enum {
    HUB_GET_STATUS = 0,
    HUB_CLEAR_FEATURE = 1,
    HUB_SET_FEATURE = 3,
    HUB_GET_DESCRIPTOR = 6,
    HUB_CLEAR_TT_BUFFER = 8,
    HUB_GET_PORT_ERR_COUNT = 13,
};
enum { PORT_POWER_FEATURE = 8, PORT_TEST_FEATURE = 21 };
// bmRequestType of the class requests to the hub itself and to one of its ports.
enum { TYPE_HUB_IN = 0xA0, TYPE_PORT_OUT = 0x23, TYPE_PORT_IN = 0xA3 };
// CLEAR_TT_BUFFER's wValue names the device by its USB address in bits 4 to 10.
enum { TT_ADDRESS_SHIFT = 4, TT_ADDRESS_MASK = 0x7f };
enum { USB_DIR_IN = 0x80 };
// A hub with one transaction translator for all its ports calls it TT 1 (USB 2.0 11.24.2.3).
enum { SINGLE_TT_PORT = 1 };

// What an allowed request may act on.
enum HubRequestScope {
    SCOPE_HUB_READ,  // reads the hub's own status or descriptor: sent as asked
    SCOPE_PORT,      // acts on one port: sent to the device's own port, whatever port was named
    SCOPE_TT_BUFFER, // clears a TT buffer: only for the device's own address
};

// The hub serves every device behind it: what a device's user may send it. Anything else
// would act on the whole hub or on other devices: SET_CONFIGURATION or SET_ADDRESS takes
// every device behind it away, SET_HUB_DEPTH, the hub's features and its descriptor change
// the hub, RESET_TT and STOP_TT the translator that other devices' transfers go through,
// and PORT_TEST leaves test mode only with a reset of the whole hub.
struct AllowedHubRequest {
    uint8_t bmRequestType;
    uint8_t bRequest;
    HubRequestScope scope;
};
constexpr AllowedHubRequest kAllowedHubRequests[] = {
    {TYPE_HUB_IN, HUB_GET_STATUS, SCOPE_HUB_READ},
    {TYPE_HUB_IN, HUB_GET_DESCRIPTOR, SCOPE_HUB_READ},
    {TYPE_PORT_IN, HUB_GET_STATUS, SCOPE_PORT},
    {TYPE_PORT_OUT, HUB_CLEAR_FEATURE, SCOPE_PORT},
    {TYPE_PORT_OUT, HUB_SET_FEATURE, SCOPE_PORT},
    {TYPE_PORT_IN, HUB_GET_PORT_ERR_COUNT, SCOPE_PORT},
    {TYPE_PORT_OUT, HUB_CLEAR_TT_BUFFER, SCOPE_TT_BUFFER},
};

const AllowedHubRequest *allowedForm(uint8_t bmRequestType, uint8_t bRequest)
{
    for (const AllowedHubRequest &form : kAllowedHubRequests)
        if (form.bmRequestType == bmRequestType && form.bRequest == bRequest)
            return &form;
    return nullptr;
}

// The device's USB address (its devnum in sysfs); 0, which no configured device has, when
// it cannot be read.
uint8_t busAddressOf(const char *devPath)
{
    char *text = Sysfs_readFile(devPath, "devnum", false);
    if (!text)
        return 0;
    char *end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    bool number = end != text && value <= TT_ADDRESS_MASK;
    free(text);
    return number ? static_cast<uint8_t>(value) : 0;
}

struct HubLookup {
    uint8_t found;
    uint8_t port;
    UsbfsHandle *hub;
    char devPath[255];
};

void lookupHubCb(void *element, void *arg)
{
    UsbDevice *device = static_cast<UsbDevice *>(element);
    HubLookup *lookup = static_cast<HubLookup *>(arg);
    lookup->found = 1;
    lookup->port = device->hubPort;
    memcpy(lookup->devPath, device->devPath, sizeof lookup->devPath);
    if (device->hubUsbfs) {
        UsbfsHandle_retain(device->hubUsbfs);
        lookup->hub = device->hubUsbfs;
    }
}

// The device's hub handle (retained; NULL when it has none) and port; false when no
// device has the address. The request itself is made outside the table's lock.
bool lookupHub(uint32_t address, HubLookup *lookup)
{
    memset(lookup, 0, sizeof *lookup);
    DeviceManager_withDevice(address, lookupHubCb, lookup);
    return lookup->found != 0;
}

// The request's result; -19 when connection connId does not hold the device.
int hubControl(UsbfsHandle *hub, uint16_t connId, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
               uint16_t wIndex, uint16_t wLength, void *data)
{
    if (!UsbfsHandle_mayUse(hub, connId))
        return -19;
    struct usbdevfs_ctrltransfer transfer;
    memset(&transfer, 0, sizeof transfer);
    transfer.bRequestType = bmRequestType;
    transfer.bRequest = bRequest;
    transfer.wValue = wValue;
    transfer.wIndex = wIndex;
    transfer.wLength = wLength;
    transfer.timeout = HUB_REQUEST_TIMEOUT_MS;
    transfer.data = data;
    int result = UsbfsHandle_callFor(hub, connId, [&](int fd) { return UsbfsKernel_control(fd, &transfer); });
    return result < 0 ? -1 : result;
}

uint16_t madeUpPortStatus(uint8_t speed)
{
    switch (speed) {
    case 0:
        return 0x0303;
    case 2:
        return 0x0503;
    default:
        return 0x0103;
    }
}

// The allow list for the device the lookup found; the device's address is read only for
// the one request that names it.
bool judge(const HubLookup &lookup, HubRequestSetup *setup)
{
    const AllowedHubRequest *form = allowedForm(setup->bmRequestType, setup->bRequest);
    uint8_t busAddress = form && form->scope == SCOPE_TT_BUFFER ? busAddressOf(lookup.devPath) : 0;
    return Usbfs_allowHubRequest(setup, lookup.port, busAddress);
}

}

bool Usbfs_allowHubRequest(HubRequestSetup *setup, uint8_t port, uint8_t busAddress)
{
    const AllowedHubRequest *form = allowedForm(setup->bmRequestType, setup->bRequest);
    if (!form)
        return false;
    switch (form->scope) {
    case SCOPE_HUB_READ:
        return true;
    case SCOPE_PORT:
        if (setup->bRequest == HUB_SET_FEATURE && setup->wValue == PORT_TEST_FEATURE)
            return false;
        // The low byte of wIndex is the port; the high byte a test or indicator selector
        // (USB 3: a link timeout or a wake mask), kept as sent.
        setup->wIndex = static_cast<uint16_t>((setup->wIndex & 0xff00) | port);
        return true;
    case SCOPE_TT_BUFFER:
        if (busAddress == 0 || ((setup->wValue >> TT_ADDRESS_SHIFT) & TT_ADDRESS_MASK) != busAddress)
            return false;
        // wIndex names the translator: the port's own on a hub with one per port, else the
        // single one. Either holds only this device's transfers under its address.
        setup->wIndex = setup->wIndex == SINGLE_TT_PORT ? uint16_t{SINGLE_TT_PORT} : uint16_t{port};
        return true;
    }
    return false;
}

bool Usbfs_refusesHubRequest(uint32_t address, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue)
{
    HubLookup lookup;
    if (!lookupHub(address, &lookup))
        return false;
    if (lookup.hub)
        UsbfsHandle_release(lookup.hub);
    HubRequestSetup setup = {bmRequestType, bRequest, wValue, 0};
    return !judge(lookup, &setup);
}

uint16_t Usbfs_getPortStatus(uint32_t address, int *requestResult, uint16_t connId)
{
    HubLookup lookup;
    if (!lookupHub(address, &lookup))
        return 0;
    if (!lookup.hub)
        return madeUpPortStatus(DeviceManager_getSpeed(address));
    uint8_t status[4] = {0, 0, 0, 0};
    int result =
        hubControl(lookup.hub, connId, TYPE_PORT_IN, HUB_GET_STATUS, 0, lookup.port, sizeof status, status);
    UsbfsHandle_release(lookup.hub);
    if (requestResult)
        *requestResult = result;
    if (result < 0)
        return 0;
    return (uint16_t)(status[0] | (status[1] << 8));
}

int Usbfs_setPortPower(uint32_t address, bool on, uint16_t connId)
{
    HubLookup lookup;
    if (!lookupHub(address, &lookup))
        return -19;
    if (!lookup.hub)
        return 0;
    int result = hubControl(lookup.hub, connId, TYPE_PORT_OUT, on ? HUB_SET_FEATURE : HUB_CLEAR_FEATURE,
                            PORT_POWER_FEATURE, lookup.port, 0, nullptr);
    UsbfsHandle_release(lookup.hub);
    return result;
}

int Usbfs_hubPortRequest(uint32_t address, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                         uint16_t wLength, const void *outData, void *inBuffer, uint16_t connId)
{
    HubLookup lookup;
    if (!lookupHub(address, &lookup))
        return -19;
    HubRequestSetup setup = {bmRequestType, bRequest, wValue, wIndex};
    if (!judge(lookup, &setup)) {
        if (lookup.hub)
            UsbfsHandle_release(lookup.hub);
        return -EPERM;
    }
    if (!lookup.hub)
        return 0;
    // The kernel only reads the data of an OUT request.
    void *data = (bmRequestType & USB_DIR_IN) ? inBuffer : const_cast<void *>(outData);
    int result = hubControl(lookup.hub, connId, bmRequestType, bRequest, wValue, setup.wIndex, wLength, data);
    UsbfsHandle_release(lookup.hub);
    return result;
}

int Usbfs_powerCyclePort(uint32_t address)
{
    Usbfs_setPortPower(address, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Usbfs_setPortPower(address, true);
    return 1;
}
