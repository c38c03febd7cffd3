#include "runtime/log.h"

#include "runtime/command.h"
#include "runtime/platform.h"
#include "runtime/startup.h"
#include "runtime/util.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Both locks live for the whole process, so a thread that logs after Log_shutdown
// finds a valid mutex and a cleared state instead of a destroyed lock.
std::mutex logLock;
std::mutex idLock;
bool syslogOpened = false;
std::atomic<bool> logReady{false};
bool logFileClosed = false;
// Until the server has started, start errors are shown on standard error too.
std::atomic<bool> startErrorsShown{true};

constexpr size_t kMessageSize = 2048;

// The platform's logging command gets the message as one argument of its own:
// no shell ever sees it, whatever characters it holds.
void runQnapLogTool(const char *message)
{
    char tagged[kMessageSize + 16];
    snprintf(tagged, sizeof tagged, "[tarnwick] %s", message);
    std::string tool = Platform_path("/sbin/log_tool");
    const char *argv[] = {tool.c_str(), "-t2", "-uSystem", "-p127.0.0.1", "-mlocalhost", "-a", tagged, nullptr};
    Command_run(argv);
}

void writeLocked(int level, const char *format, va_list args)
{
    FILE *file = Startup_options()->logFile;
    if (file) {
        if (logFileClosed)
            return;
        char stamp[128];
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (strftime(stamp, sizeof stamp, "%c", &local) == 0)
            stamp[0] = '\0';
        char message[kMessageSize];
        vsnprintf(message, sizeof message, format, args);
        fprintf(file, "%s %s %s\n", stamp, Log_levelTag(level), message);
        fflush(file);
        return;
    }
    if (Platform_info()->code == PLATFORM_QNAP) {
        if (level != 3)
            return;
        char message[kMessageSize];
        vsnprintf(message, sizeof message, format, args);
        runQnapLogTool(message);
        return;
    }
    if (!syslogOpened)
        Log_openSyslog();
    vsyslog(level, format, args);
}

} // namespace

const char *Log_levelTag(int level)
{
    switch (level) {
    case 3:
        return "LOG_ERR    ";
    case 4:
        return "LOG_WARNING";
    case 6:
        return "LOG_INFO   ";
    case 7:
        return "LOG_DEBUG  ";
    default:
        return "LOG_       ";
    }
}

void Log_startError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Log_vprint(3, format, args);
    va_end(args);
    if (!startErrorsShown.load() || Startup_options()->logFile == stderr)
        return;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

void Log_endStart(void)
{
    startErrorsShown = false;
}

void Log_init(void)
{
    std::lock_guard<std::mutex> lock(logLock);
    syslogOpened = false;
    logFileClosed = false;
    logReady = true;
}

void Log_vprint(int level, const char *format, va_list args)
{
    if (!logReady)
        return;
    std::lock_guard<std::mutex> lock(logLock);
    if (!logReady)
        return;
    writeLocked(level, format, args);
}

void Log_print(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Log_vprint(level, format, args);
    va_end(args);
}

void Log_printIfFree(int level, const char *format, ...)
{
    if (!logReady)
        return;
    std::unique_lock<std::mutex> lock(logLock, std::try_to_lock);
    if (!lock.owns_lock() || !logReady)
        return;
    va_list args;
    va_start(args, format);
    writeLocked(level, format, args);
    va_end(args);
}

void Log_openSyslog(void)
{
    static char ident[256];
    char path[256] = {0};
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0)
        path[0] = '\0';
    const char *base = Util_baseName(path);
    snprintf(ident, sizeof ident, "%s", base ? base : "");
    openlog(ident, LOG_PID | LOG_CONS, LOG_USER);
    syslogOpened = true;
}

void Log_closeFile(void)
{
    std::lock_guard<std::mutex> lock(logLock);
    FILE *file = Startup_options()->logFile;
    if (file && !logFileClosed) {
        fclose(file);
        logFileClosed = true;
    }
}

void Log_shutdown(void)
{
    std::lock_guard<std::mutex> lock(logLock);
    logReady = false;
    if (syslogOpened) {
        closelog();
        syslogOpened = false;
    }
}

void Log_lockIds(void)
{
    idLock.lock();
}

void Log_unlockIds(void)
{
    idLock.unlock();
}
