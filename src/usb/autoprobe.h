// The kernel's driver autoprobe switch (/sys/bus/usb/drivers_autoprobe), held off while
// the server runs unless AutoAttachToKernel is set or the platform leaves it alone.
//
// The value found before the switch-off is also recorded in a file of the daemon's own under
// /run (usb/autoprobe_record.h), removed once the value is put back: a run that is killed
// (SIGKILL, an out-of-memory kill) cannot put it back, and the next start restores from the
// record rather than keep the 0 that run left. While its owner runs, the record stops every
// other start before it touches anything. /run is emptied at boot, when autoprobe is on
// again anyway.
#pragma once

// The record's path, resolved through Platform_path.
#define AUTOPROBE_RECORD_PATH "/run/twusbd-autoprobe"

// 1 when autoprobe was switched off or is left alone, 0 on failure (the server does not
// start): also when another run still holds the record, before anything is touched. A
// record left by an earlier run gives the value to restore; when the kernel is to keep
// autoprobe now, that value is put back at once.
int Autoprobe_disableUnlessAutoAttach(void);
// Puts back the value the switch-off found, whatever AutoAttachToKernel says now, and
// removes the record; nothing when no value was saved. Failures are logged and ignored.
void Autoprobe_restoreUnlessAutoAttach(void);
// For the crash path: puts the saved value back and then removes the record, with
// async-signal-safe calls only.
void Autoprobe_restoreAfterCrash(void);
// Whether the last switch-off found the record of a run that ended without its stop.
bool Autoprobe_leftByAnUnstoppedRun(void);
// Reads the attribute's first byte into the saved value; 1 on success.
int Autoprobe_read(void);
// 1 when the attribute holds the value afterwards (nothing is written when it already does).
int Autoprobe_write(char value);
