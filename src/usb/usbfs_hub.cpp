// Requests on the port of a device's parent hub, through the hub's own usbfs node.
#include "usb/usb_device.h"
#include "usb/usbfs_internal.h"
#include "usb/usbfs_kernel.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

enum { HUB_REQUEST_TIMEOUT_MS = 2000 };
enum { PORT_POWER_FEATURE = 8, REQUEST_GET_STATUS = 0, REQUEST_CLEAR_FEATURE = 1, REQUEST_SET_FEATURE = 3 };
enum { TYPE_PORT_OUT = 0x23, TYPE_PORT_IN = 0xA3 };
// The fields of bmRequestType (USB 2.0, 9.3): direction, type and recipient.
enum { USB_DIR_IN = 0x80, USB_TYPE_MASK = 0x60, USB_TYPE_CLASS = 0x20, USB_RECIP_MASK = 0x1f, USB_RECIP_OTHER = 3 };

struct HubLookup {
    uint8_t found;
    uint8_t port;
    UsbfsHandle *hub;
};

void lookupHubCb(void *element, void *arg)
{
    UsbDevice *device = static_cast<UsbDevice *>(element);
    HubLookup *lookup = static_cast<HubLookup *>(arg);
    lookup->found = 1;
    lookup->port = device->hubPort;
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

// A hub-class request addressed to a port (recipient "other", USB 2.0 11.24.2): the low
// byte of its wIndex is the port, the high byte a test or indicator selector (USB 3: a link
// timeout or a wake mask), kept as sent.
bool isPortRequest(uint8_t bmRequestType)
{
    return Usbfs_isHubClassRequest(bmRequestType) && (bmRequestType & USB_RECIP_MASK) == USB_RECIP_OTHER;
}

}

bool Usbfs_isHubClassRequest(uint8_t bmRequestType)
{
    return (bmRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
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
        hubControl(lookup.hub, connId, TYPE_PORT_IN, REQUEST_GET_STATUS, 0, lookup.port, sizeof status, status);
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
    int result = hubControl(lookup.hub, connId, TYPE_PORT_OUT, on ? REQUEST_SET_FEATURE : REQUEST_CLEAR_FEATURE,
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
    // A standard or vendor request acts on the hub as a whole: SET_CONFIGURATION(0) or
    // SET_ADDRESS takes away every device behind it, those of other clients and the
    // machine's own included. Of the hub, a device's user may send only class requests.
    if (!Usbfs_isHubClassRequest(bmRequestType)) {
        if (lookup.hub)
            UsbfsHandle_release(lookup.hub);
        return -EPERM;
    }
    if (!lookup.hub)
        return 0;
    // A port request reaches the device's own port whatever port the client named.
    if (isPortRequest(bmRequestType))
        wIndex = (uint16_t)((wIndex & 0xff00) | lookup.port);
    // The kernel only reads the data of an OUT request.
    void *data = (bmRequestType & USB_DIR_IN) ? inBuffer : const_cast<void *>(outData);
    int result = hubControl(lookup.hub, connId, bmRequestType, bRequest, wValue, wIndex, wLength, data);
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
