// The kernel's driver autoprobe switch: off while the server runs, put back at its stop.
#include "usb/autoprobe.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

const char *const AUTOPROBE_PATH = "/sys/bus/usb/drivers_autoprobe";

// What the switch-off found; 0 until then and again once it was put back. Touched only by
// the thread that starts and stops the server.
char savedValue = 0;

bool leftToTheKernel()
{
    return ConfigKey_getBool(&CONFIG_AUTO_ATTACH_TO_KERNEL) || !Platform_info()->managesAutoprobe;
}

}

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
    if (leftToTheKernel())
        return 1;
    if (!Autoprobe_read())
        return 0;
    return Autoprobe_write('0');
}

void Autoprobe_restoreUnlessAutoAttach(void)
{
    // What the switch-off saved goes back even when AutoAttachToKernel was set meanwhile:
    // otherwise autoprobe would stay off after the server. Nothing was saved when the
    // switch-off left the kernel alone, and autoprobe then stays as the server found it.
    if (savedValue == 0)
        return;
    char value = savedValue;
    savedValue = 0;
    Autoprobe_write(value);
}
