// The kernel's driver autoprobe switch: off while the server runs, put back at its stop, at
// a crash, or by the next start after a run that was killed.
#include "usb/autoprobe.h"
#include "usb/autoprobe_record.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

const char *const AUTOPROBE_PATH = "/sys/bus/usb/drivers_autoprobe";

// What the switch-off found; 0 until then and again once it was put back. Written only by
// the thread that starts and stops the server; the crash handler reads it too.
std::atomic<char> savedValue{0};
static_assert(std::atomic<char>::is_always_lock_free, "read by a signal handler");

// The attribute's path, resolved at the switch-off for the crash handler, which may not
// allocate.
char crashPath[PATH_MAX];

// Whether the switch-off found the record of a run that ended without its stop.
bool leftRecordFound = false;

bool leftToTheKernel()
{
    return ConfigKey_getBool(&CONFIG_AUTO_ATTACH_TO_KERNEL) || !Platform_info()->managesAutoprobe;
}

} // namespace

int Autoprobe_read(void)
{
    std::string path = Platform_path(AUTOPROBE_PATH);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Log_startError(
            "Error %d opening auto_probe to obtain the current value. Do you have usb support in your kernel?", errno);
        return 0;
    }
    char value = 0;
    ssize_t got = read(fd, &value, 1);
    int result = 1;
    if (got != 1) {
        // An empty attribute reads as no byte at all: no saved value either.
        int error = got < 0 ? errno : EIO;
        Log_startError("Error %d reading auto_probe, %s", error, strerror(error));
        result = 0;
    } else {
        savedValue = value;
    }
    close(fd);
    return result;
}

int Autoprobe_write(char value)
{
    std::string path = Platform_path(AUTOPROBE_PATH);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char current = 0;
        ssize_t got = read(fd, &current, 1);
        close(fd);
        if (got == 1 && current == value)
            return 1;
    }
    fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        Log_startError("Error %d opening auto_probe failed, %s", error, strerror(error));
        return 0;
    }
    ssize_t written = write(fd, &value, 1);
    int result = 1;
    if (written != 1) {
        int error = written < 0 ? errno : EIO;
        Log_startError("Error %d writing to auto_probe, %s", error, strerror(error));
        result = 0;
    }
    close(fd);
    return result;
}

int Autoprobe_disableUnlessAutoAttach(void)
{
    // A run that still has autoprobe off owns it: this start stops before it touches anything.
    if (!AutoprobeRecord_claim())
        return 0;
    // A record left behind means a run switched autoprobe off and never put it back (a
    // kill -9, an out-of-memory kill): the 0 found now is that run's, the record holds what
    // the machine had before it.
    char recorded = AutoprobeRecord_leftValue();
    leftRecordFound = recorded != 0;
    if (leftRecordFound)
        Log_print(LOG_WARNING,
                  "Warning, the last run ended without its stop: driver autoprobe goes back to %c, the value it found",
                  recorded);
    if (leftToTheKernel()) {
        if (leftRecordFound && Autoprobe_write(recorded))
            AutoprobeRecord_remove();
        else
            AutoprobeRecord_release();
        return 1;
    }
    if (!Autoprobe_read()) {
        AutoprobeRecord_release();
        return 0;
    }
    if (leftRecordFound)
        savedValue = recorded;
    snprintf(crashPath, sizeof crashPath, "%s", Platform_path(AUTOPROBE_PATH).c_str());
    if (!AutoprobeRecord_write(savedValue.load()) || !Autoprobe_write('0')) {
        // Only what this start did is undone: a left record stays for the next start.
        savedValue = 0;
        if (leftRecordFound)
            AutoprobeRecord_release();
        else
            AutoprobeRecord_remove();
        return 0;
    }
    return 1;
}

void Autoprobe_restoreUnlessAutoAttach(void)
{
    // What the switch-off saved goes back even when AutoAttachToKernel was set meanwhile:
    // otherwise autoprobe would stay off after the server. Nothing was saved when the
    // switch-off left the kernel alone, and autoprobe then stays as the server found it.
    char value = savedValue.load();
    if (value == 0)
        return;
    savedValue = 0;
    // The record stays when the value could not be put back: the next start tries again.
    if (Autoprobe_write(value))
        AutoprobeRecord_remove();
    else
        AutoprobeRecord_release();
}

void Autoprobe_restoreAfterCrash(void)
{
    // Only calls a signal handler may make. The record goes once the value is back, so the
    // next start finds nothing left to undo; it stays when the write failed, for the next
    // start to try again.
    char value = savedValue.load();
    if (value == 0 || crashPath[0] == '\0')
        return;
    int fd = open(crashPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t written = write(fd, &value, 1);
    close(fd);
    if (written == 1)
        AutoprobeRecord_removeAfterCrash();
}

bool Autoprobe_leftByAnUnstoppedRun(void)
{
    return leftRecordFound;
}
