// The crash path (daemon/crash.h says which calls it may make, and why no others).
#include "daemon/crash.h"

#include "discovery/discovery.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/startup_options.h"
#include "runtime/util.h"
#include "usb/autoprobe.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#define CRASH_TEXT_OF(number) #number
#define CRASH_TEXT(number) CRASH_TEXT_OF(number)

namespace {

// The crash line is these three pieces around the signal's number and name.
constexpr char kLineStart[] = "Tarnwick " CRASH_TEXT(TWUSBD_VERSION_MAJOR) "." CRASH_TEXT(
    TWUSBD_VERSION_MINOR) "." CRASH_TEXT(TWUSBD_VERSION_PATCH) " caught signal ";
constexpr char kLineEnd[] = ") and must exit. Sorry for the inconvenience, please contact "
                            "twusbd-support@maintainers.example for help";

// strsignal's texts, which strsignal itself may not give here (it may allocate or translate).
constexpr struct {
    int number;
    const char *name;
} kCrashSignalNames[] = {
    {SIGSEGV, "Segmentation fault"},
    {SIGILL, "Illegal instruction"},
    {SIGBUS, "Bus error"},
    {SIGABRT, "Aborted"},
};

constexpr const char *kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr long kSecondsPerDay = 86400;

// What Crash_prepare resolved. The descriptors are atomics: the crash path may run on any
// thread, and Crash_forgetLog runs on the main one.
std::atomic<int> logFd{-1};
std::atomic<int> syslogFd{-1};
// Seconds east of UTC when the daemon started: a change of summer time since then puts the
// crash line's stamp an hour off, which beats asking the time zone code (it takes a lock).
long zoneOffset = 0;
char programName[64];
char levelTag[16];

// The thread that runs the crash path; 0 until a crash.
std::atomic<pid_t> crashingThread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "read by a signal handler");

// A line assembled in a fixed buffer; what does not fit is cut.
// Not terminated: length says where it ends.
struct Line {
    char text[1024];
    size_t length = 0;
};

void append(Line &line, const char *text)
{
    for (; *text && line.length < sizeof line.text; text++)
        line.text[line.length++] = *text;
}

void append(Line &line, const Line &other)
{
    for (size_t i = 0; i < other.length && line.length < sizeof line.text; i++)
        line.text[line.length++] = other.text[i];
}

// number in decimal, at least width digits, padded with pad.
void appendNumber(Line &line, unsigned long number, size_t width = 1, char pad = '0')
{
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count < width && count < sizeof digits)
        digits[count++] = pad;
    while (count > 0 && line.length < sizeof line.text)
        line.text[line.length++] = digits[--count];
}

const char *signalName(int sig)
{
    for (const auto &entry : kCrashSignalNames)
        if (entry.number == sig)
            return entry.name;
    return "Unknown signal";
}

struct CivilTime {
    long year;
    unsigned month; // 0 to 11
    unsigned day;   // 1 to 31
    unsigned weekday; // 0 Sunday
    unsigned hour, minute, second;
};

// The calendar date and time of a count of seconds since 1970 (the proleptic Gregorian
// calendar, as gmtime has it), by arithmetic alone: gmtime_r and localtime_r may lock.
CivilTime civilTime(long long seconds)
{
    long long days = seconds / kSecondsPerDay;
    long long rest = seconds % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        days--;
    }
    CivilTime civil{};
    civil.hour = static_cast<unsigned>(rest / 3600);
    civil.minute = static_cast<unsigned>(rest / 60 % 60);
    civil.second = static_cast<unsigned>(rest % 60);
    // 1 January 1970 was a Thursday.
    civil.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);
    // Days counted from 1 March of year 0, in eras of 400 years of 146097 days each.
    long long shifted = days + 719468;
    long long era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    long long dayOfEra = shifted - era * 146097;
    long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    civil.day = static_cast<unsigned>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    civil.month = static_cast<unsigned>(monthFromMarch < 10 ? monthFromMarch + 2 : monthFromMarch - 10);
    civil.year = static_cast<long>(yearOfEra + era * 400 + (civil.month <= 1 ? 1 : 0));
    return civil;
}

// "Dec 16 18:11:29": the stamp a syslog message begins with.
void appendSyslogStamp(Line &line, const CivilTime &civil)
{
    append(line, kMonthNames[civil.month]);
    append(line, " ");
    appendNumber(line, civil.day, 2, ' ');
    append(line, " ");
    appendNumber(line, civil.hour, 2);
    append(line, ":");
    appendNumber(line, civil.minute, 2);
    append(line, ":");
    appendNumber(line, civil.second, 2);
}

// Not Util_writeAll: it retries EAGAIN without end, and a crash must not spin on a full
// non-blocking pipe; what cannot be written at once is given up.
void writeAll(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

[[noreturn]] void endBySignal(int sig)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Not reached: the default action of every crash signal ends the process.
    _exit(128 + sig);
}

// The daemon's own socket to the syslog daemon: syslog(3) may allocate and lock.
int openSyslogSocket(void)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string path = Platform_path("/dev/log");
    if (path.size() >= sizeof address.sun_path)
        return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

size_t Crash_formatStamp(time_t when, long offsetSeconds, char *text)
{
    CivilTime civil = civilTime(static_cast<long long>(when) + offsetSeconds);
    Line line;
    append(line, kDayNames[civil.weekday]);
    append(line, " ");
    appendSyslogStamp(line, civil);
    append(line, " ");
    appendNumber(line, static_cast<unsigned long>(civil.year));
    memcpy(text, line.text, line.length);
    text[line.length] = '\0';
    return line.length;
}

void Crash_prepare(void)
{
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        zoneOffset = local.tm_gmtoff;
    snprintf(levelTag, sizeof levelTag, "%s", Log_levelTag(LOG_ERR));
    char path[PATH_MAX] = {0};
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    const char *base = length > 0 ? Util_baseName(path) : nullptr;
    snprintf(programName, sizeof programName, "%s", base && *base ? base : "twusbd");
    FILE *file = Startup_options()->logFile;
    int fd = file ? fileno(file) : -1;
    // A log on standard error has the line already.
    logFd = fd == STDERR_FILENO ? -1 : fd;
    if (!file && Platform_info()->code != PLATFORM_QNAP && syslogFd.load() < 0) {
        // QNAP's log is a command, which the crash path cannot run.
        syslogFd = openSyslogSocket();
    }
}

void Crash_forgetLog(void)
{
    logFd = -1;
}

void Crash_writeLine(int sig)
{
    Line text;
    append(text, kLineStart);
    appendNumber(text, static_cast<unsigned long>(sig));
    append(text, " (");
    append(text, signalName(sig));
    append(text, kLineEnd);

    Line toStderr;
    append(toStderr, text);
    append(toStderr, "\n");
    writeAll(STDERR_FILENO, toStderr.text, toStderr.length);

    time_t now = time(nullptr);
    if (int fd = logFd.load(); fd >= 0) {
        // As the logger writes its lines: "STAMP TAG TEXT".
        Line line;
        char stamp[40];
        line.length = Crash_formatStamp(now, zoneOffset, stamp);
        memcpy(line.text, stamp, line.length);
        append(line, " ");
        append(line, levelTag);
        append(line, " ");
        append(line, text);
        append(line, "\n");
        writeAll(fd, line.text, line.length);
    }
    if (int fd = syslogFd.load(); fd >= 0) {
        // As syslog(3) sends a message: "<PRIORITY>STAMP NAME[PID]: TEXT".
        Line message;
        append(message, "<");
        appendNumber(message, LOG_USER | LOG_ERR);
        append(message, ">");
        appendSyslogStamp(message, civilTime(static_cast<long long>(now) + zoneOffset));
        append(message, " ");
        append(message, programName);
        append(message, "[");
        appendNumber(message, static_cast<unsigned long>(getpid()));
        append(message, "]: ");
        append(message, text);
        ssize_t sent = send(fd, message.text, message.length, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
    }
}

void Crash_onSignal(int sig)
{
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t first = 0;
    if (!crashingThread.compare_exchange_strong(first, self)) {
        // A crash within the crash path ends the process at once; another thread's crash
        // waits for the first one's path, which ends the process.
        if (first == self)
            endBySignal(sig);
        for (;;)
            pause();
    }
    // Autoprobe first: left off, it keeps every USB device plugged in later without a driver.
    Autoprobe_restoreAfterCrash();
    Discovery_removeServiceFileAfterCrash();
    Crash_writeLine(sig);
    endBySignal(sig);
}
