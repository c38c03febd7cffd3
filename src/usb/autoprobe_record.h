// The record under /run of the run that switched driver autoprobe off: the value it found
// and its owner, held under a lock for as long as the owner runs.
//
// The record is one line, "VALUE PID BOOT_ID": the value autoprobe had before the switch-off,
// the owner's process id and the boot it runs in (/proc/sys/kernel/random/boot_id). Runs before
// the owner's were named wrote the value alone ("1"); such a record is still read. The owner
// holds an exclusive flock(2) on the record through a descriptor it keeps (close-on-exec, so
// no command it runs inherits it): the lock ends with the process however it ends, so a
// record that can be locked was left by a run that is gone, and one that cannot belongs to a
// run that still has autoprobe off and must not be undone. Where the file system gives no
// locks, the owner's process id and boot id decide instead.
#pragma once

#include "usb/autoprobe.h"

// Looks for a record before anything is touched. false, with one error line naming the
// owner, when a live run holds it: this start must stop and change nothing. Otherwise true;
// a record left by a run that ended without its stop is then held by this run, and its
// value is AutoprobeRecord_leftValue's until this run writes, removes or releases it.
bool AutoprobeRecord_claim(void);
// The value of the record the claim found left behind; 0 when it found none (or one that
// holds no value).
char AutoprobeRecord_leftValue(void);
// Makes the record this run's: the value, this process, this boot, held under the lock.
// false when another run took the record since the claim (the refusal is logged; the start
// must stop); a record that cannot be written is a warning, and true.
bool AutoprobeRecord_write(char value);
// Removes the record this run holds (its own, or the left one it claimed) and lets it go.
void AutoprobeRecord_remove(void);
// Lets the record go and leaves it where it is, for the next start.
void AutoprobeRecord_release(void);
// For the crash path: removes the record this run wrote, with async-signal-safe calls only
// (its path was resolved when it was written). Nothing when this run wrote none.
void AutoprobeRecord_removeAfterCrash(void);
