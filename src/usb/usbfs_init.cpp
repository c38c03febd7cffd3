#include "usb/usbfs.h"

void Usbfs_uninstall(void)
{
}
