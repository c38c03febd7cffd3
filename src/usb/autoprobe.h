// The kernel's driver autoprobe switch (/sys/bus/usb/drivers_autoprobe), held off while
// the server runs unless AutoAttachToKernel is set or the platform leaves it alone.
#pragma once

// 1 when autoprobe was switched off or is left alone, 0 on failure (the server does not start).
int Autoprobe_disableUnlessAutoAttach(void);
// Puts back the value the switch-off found, whatever AutoAttachToKernel says now; nothing
// when no value was saved. Failures are logged and ignored.
void Autoprobe_restoreUnlessAutoAttach(void);
// Reads the attribute's first byte into the saved value; 1 on success.
int Autoprobe_read(void);
// 1 when the attribute holds the value afterwards (nothing is written when it already does).
int Autoprobe_write(char value);
