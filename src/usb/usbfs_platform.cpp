// The back end's platform steps in the stop sequence and for uninstalling: none on Linux.
#include "usb/usbfs.h"

void Usbfs_prepareStop(void)
{
}

void Usbfs_uninstall(void)
{
}
