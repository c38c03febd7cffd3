// The usbfs back end: URB submission and reaping, device and endpoint operations.
#pragma once

// Undoes what an installation set up; nothing to do on Linux.
void Usbfs_uninstall(void);
