// The /run record of the run that has driver autoprobe off: who owns it, whether that owner
// still runs, and the lock that tells.
#include "usb/autoprobe_record.h"

#include "runtime/log.h"
#include "runtime/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char *const BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";
// A boot id is a UUID: 36 characters.
constexpr size_t kBootIdSize = 37;
// Longer than any record this program writes; a longer file is not one of its records.
constexpr size_t kRecordTextSize = 96;
// A record replaced or removed between the open and the lock is looked at again, a few times.
constexpr int kClaimAttempts = 8;

// What a record says. pid 0 and an empty bootId: an old record, which names no owner.
struct RecordText {
    char value;
    long pid;
    char bootId[kBootIdSize];
};

// The record this run holds locked (its own, or a left one it claimed); -1 when none.
// Only the thread that starts and stops the server touches it.
int heldFd = -1;
// The value of the left record the claim found; 0 when none.
char leftValue = 0;

// For the crash path, which may not allocate: the path of the record this run wrote.
char crashRecordPath[PATH_MAX];
std::atomic<bool> crashRecordWritten{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

bool isAutoprobeValue(char value)
{
    return value >= '0' && value <= '9';
}

std::string recordPath(void)
{
    return Platform_path(AUTOPROBE_RECORD_PATH);
}

// This boot's id, "" when the kernel does not tell it.
std::string currentBootId(void)
{
    std::string path = Platform_path(BOOT_ID_PATH);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char text[kBootIdSize] = {0};
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return "";
    text[strcspn(text, "\n")] = '\0';
    return text;
}

// Reads what the record at fd says. A record whose first byte is no digit holds no value
// (value 0), as before its owner was named; one whose owner fields do not read as a process
// id and a boot id names no owner.
RecordText readRecord(int fd)
{
    RecordText record{0, 0, {0}};
    char text[kRecordTextSize] = {0};
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0 || !isAutoprobeValue(text[0]))
        return record;
    record.value = text[0];
    if (text[1] != ' ')
        return record;
    char *end = nullptr;
    errno = 0;
    long pid = strtol(text + 2, &end, 10);
    // A process id is a positive int (the kernel's pid_max is far below INT_MAX).
    if (errno != 0 || end == text + 2 || *end != ' ' || pid <= 0 || pid > INT_MAX)
        return record;
    const char *bootId = end + 1;
    size_t length = strcspn(bootId, "\n");
    if (length == 0 || length >= sizeof record.bootId)
        return record;
    record.pid = pid;
    memcpy(record.bootId, bootId, length);
    record.bootId[length] = '\0';
    return record;
}

// Where no lock can be had: the owner lives when it runs in this boot and its process is
// still there. An old record names no owner and counts as left, as it always did.
bool ownerLives(const RecordText &record)
{
    if (record.pid <= 0 || record.pid == getpid() || record.bootId[0] == '\0')
        return false;
    if (currentBootId() != record.bootId)
        return false;
    return kill(static_cast<pid_t>(record.pid), 0) == 0 || errno == EPERM;
}

// Whether fd still is the file at path: an owner's stop removes its record, and a claim
// replaces a left one, while another start waits for the lock of the old file.
bool isAtPath(int fd, const std::string &path)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

void logRefusal(const RecordText &owner)
{
    if (owner.pid > 0)
        Log_startError("Error, twusbd already runs as process %ld with driver autoprobe off (" AUTOPROBE_RECORD_PATH
                       "): this start stops and changes nothing",
                       owner.pid);
    else
        Log_startError("Error, twusbd already runs with driver autoprobe off (" AUTOPROBE_RECORD_PATH
                       "): this start stops and changes nothing");
}

void dropHeld(void)
{
    if (heldFd >= 0)
        close(heldFd);
    heldFd = -1;
    crashRecordWritten = false;
}

// Writes a new record for this run beside the real one, locked before it becomes visible.
// The descriptor, or -1 with errno set.
int writeOwnRecord(const std::string &temporary, char value)
{
    int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // Without locks on this file system the owner's process and boot id speak for it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    char text[kRecordTextSize];
    int length = snprintf(text, sizeof text, "%c %ld %s\n", value, static_cast<long>(getpid()),
                          currentBootId().c_str());
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text ||
        write(fd, text, static_cast<size_t>(length)) != length) {
        int error = errno ? errno : EIO;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Puts this run's record in place. Where the claim found none, a link: it fails on a record
// another start put there since, which is then judged as the claim judges (its owner named,
// or it is taken over). An entry there that is no record this program can read is replaced
// once the attempts are spent.
bool placeRecord(char value, int attemptsLeft)
{
    std::string path = recordPath();
    std::string temporary = path + "." + std::to_string(getpid());
    int fd = writeOwnRecord(temporary, value);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (heldFd >= 0 || attemptsLeft <= 0) {
            if (rename(temporary.c_str(), path.c_str()) != 0)
                error = errno;
        } else if (link(temporary.c_str(), path.c_str()) != 0) {
            error = errno;
            if (error == EEXIST) {
                unlink(temporary.c_str());
                close(fd);
                if (!AutoprobeRecord_claim())
                    return false;
                return placeRecord(value, attemptsLeft - 1);
            }
        }
        unlink(temporary.c_str());
        if (error != 0)
            close(fd);
    }
    if (error != 0) {
        Log_print(LOG_WARNING,
                  "Warning, error %d recording driver autoprobe's value in %s, %s: if this run is killed, autoprobe "
                  "stays off until it is switched on by hand",
                  error, path.c_str(), strerror(error));
        return true;
    }
    dropHeld();
    heldFd = fd;
    snprintf(crashRecordPath, sizeof crashRecordPath, "%s", path.c_str());
    crashRecordWritten = true;
    return true;
}

} // namespace

bool AutoprobeRecord_claim(void)
{
    dropHeld();
    leftValue = 0;
    std::string path = recordPath();
    for (int attempt = 0; attempt < kClaimAttempts; attempt++) {
        // Read-only: the lock needs no more, and a record another user made stays theirs.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return true; // none (or none that can be read, which counted as none before)
        bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        int lockError = locked ? 0 : errno;
        RecordText record = readRecord(fd);
        if (lockError == EWOULDBLOCK || (!locked && ownerLives(record))) {
            close(fd);
            logRefusal(record);
            return false;
        }
        if (!isAtPath(fd, path)) {
            close(fd);
            continue;
        }
        heldFd = fd;
        leftValue = record.value;
        return true;
    }
    // The record keeps changing under this start: some other start is at work on it.
    Log_startError("Error, " AUTOPROBE_RECORD_PATH " keeps changing: another twusbd is starting or stopping, this "
                   "start stops and changes nothing");
    return false;
}

char AutoprobeRecord_leftValue(void)
{
    return leftValue;
}

bool AutoprobeRecord_write(char value)
{
    return placeRecord(value, kClaimAttempts);
}

void AutoprobeRecord_remove(void)
{
    if (heldFd < 0)
        return;
    crashRecordWritten = false;
    std::string path = recordPath();
    // Removed while still locked: a start waiting for the lock then finds it gone.
    if (isAtPath(heldFd, path))
        unlink(path.c_str());
    dropHeld();
}

void AutoprobeRecord_release(void)
{
    dropHeld();
}

void AutoprobeRecord_removeAfterCrash(void)
{
    if (crashRecordWritten.load())
        unlink(crashRecordPath);
}
