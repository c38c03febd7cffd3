// The daemon's life from its start to its stop: the signal handlers, daemonising with the
// starting command's wait for the start's status, the start sequence and the wait for a stop.
#include "daemon/startup.h"

#include "daemon/crash.h"
#include "daemon/server.h"
#include "runtime/command.h"
#include "runtime/config.h"
#include "runtime/config_check.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/sd_notify.h"
#include "runtime/server_settings.h"
#include "runtime/thread.h"
#include "runtime/util.h"
#include "server/tls.h"
#include "usb/usbfs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <iterator>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

StartupOptions &startupOptions = *Startup_options();
// The stop signal handler only writes a byte here; the main thread waits on the other end.
// The daemon's alone: the starting command of -b closes its copies at once.
int stopPipe[2] = {-1, -1};
// The starting command's own: its signal handler writes the signal's number here.
int starterInterruptPipe[2] = {-1, -1};
// With -b: the daemon writes its start status (one byte, the exit status of the table)
// here, and the starting command, waiting on the other end, exits with it.
int startStatusPipe = -1;
// How long the starting command waits for the daemon to report.
constexpr int kStartReportSeconds = 60;
// The status the starting command exits with when the daemon ended without reporting.
constexpr int kStatusStartFailed = 5;

void notify(const char *format, unsigned long value)
{
    if (Platform_info()->code == PLATFORM_READYNAS)
        SdNotify_printf(format, value);
}

// The signals that stop the server, in the order their handlers are set. SIGHUP (the
// controlling terminal went away) stops it as SIGTERM does: ending without the stop
// sequence would leave driver autoprobe off and shared devices detached.
constexpr struct {
    int number;
    const char *name;
} kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

sigset_t stopSignalSet(void)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const auto &sig : kStopSignals)
        sigaddset(&stopSignals, sig.number);
    return stopSignals;
}

// Sets handler for every stop signal, the daemon's and the starting command's alike. The
// index in kStopSignals of the first whose handler could not be set, or -1 when all are.
int catchStopSignals(void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); i++)
        if (sigaction(kStopSignals[i].number, &action, nullptr) != 0)
            return static_cast<int>(i);
    return -1;
}

void waitForStopSignal(void)
{
    sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    char byte;
    for (;;) {
        ssize_t got = read(stopPipe[0], &byte, 1);
        if (got == 1 || (got < 0 && errno != EINTR))
            break;
    }
    // A second signal during the stop sequence changes nothing.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

// Tells which handler could not be set, then gives back the default action to those set
// before it: the first stopSignalsSet of kStopSignals and othersSet.
bool reportSignalError(const char *name, size_t stopSignalsSet, std::initializer_list<int> othersSet)
{
    int err = errno;
    fprintf(stderr, "Error %d setting %s, %s\n", err, name, strerror(err));
    for (size_t i = 0; i < stopSignalsSet; i++)
        signal(kStopSignals[i].number, SIG_DFL);
    for (int sig : othersSet)
        signal(sig, SIG_DFL);
    return false;
}

void onStarterSignal(int sig)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t written = write(starterInterruptPipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

// The starting command's stop signals end its wait, never the daemon: it has no share in
// the daemon's stop pipe. false when its handlers cannot be set (the wait is then one
// without interruption, as before).
bool takeStarterSignals(void)
{
    for (int &fd : stopPipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (pipe2(starterInterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    return catchStopSignals(onStarterSignal) < 0;
}

// What an interrupted starting command tells about the daemon: whether it reported its
// start (and how), still starts, or has ended.
[[noreturn]] void reportInterruptedStart(int readEnd, pid_t daemonPid, int sig)
{
    unsigned char status = 0;
    fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    ssize_t got = read(readEnd, &status, 1);
    int pid = static_cast<int>(daemonPid);
    int waitStatus;
    if (got == 1 && status == 0)
        fprintf(stderr, "Interrupted, the daemon (process %d) has started and runs\n", pid);
    else if (got == 1)
        fprintf(stderr, "Interrupted, the daemon (process %d) failed to start (status %d)\n", pid, status);
    else if (got == 0 || waitpid(daemonPid, &waitStatus, WNOHANG) == daemonPid)
        fprintf(stderr, "Interrupted, the daemon (process %d) has ended\n", pid);
    else
        fprintf(stderr, "Interrupted, the daemon (process %d) is still starting and runs on\n", pid);
    _exit(128 + sig);
}

// The starting command: waits for the daemon's start status and exits with it. Its stop
// signals (blocked across the fork, restored with savedMask) end the wait: it then exits
// with 128 + the signal and says whether the daemon runs.
[[noreturn]] void waitForDaemonStart(int readEnd, pid_t daemonPid, const sigset_t &savedMask)
{
    bool interruptible = takeStarterSignals();
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    struct pollfd entries[2] = {{readEnd, POLLIN, 0}, {interruptible ? starterInterruptPipe[0] : -1, POLLIN, 0}};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartReportSeconds);
    int ready;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = poll(entries, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if (entries[1].revents & POLLIN) {
            unsigned char sig = 0;
            ssize_t got = read(starterInterruptPipe[0], &sig, 1);
            (void)got;
            // A report that came at the same moment still counts.
            if (!(entries[0].revents & (POLLIN | POLLHUP)))
                reportInterruptedStart(readEnd, daemonPid, sig);
        }
        if (entries[0].revents)
            break;
    }
    unsigned char status = kStatusStartFailed;
    if (ready == 0) {
        fprintf(stderr, "Error, the daemon (process %d) did not report its start within %d seconds\n",
                static_cast<int>(daemonPid), kStartReportSeconds);
    } else {
        ssize_t got;
        do
            got = read(readEnd, &status, 1);
        while (got < 0 && errno == EINTR);
        if (got != 1) {
            status = kStatusStartFailed;
            fprintf(stderr, "Error, the daemon (process %d) ended before it reported its start\n",
                    static_cast<int>(daemonPid));
        }
    }
    _exit(status);
}

// In the daemon: tells the starting command how the start ended. Standard error, kept
// until now so that start-up errors reach whoever started the daemon, then leads to
// /dev/null like the other standard descriptors.
void reportStart(int status)
{
    if (startStatusPipe < 0)
        return;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, STDERR_FILENO) < 0) {
        int err = errno;
        Log_print(3, "Error %d reopening stderr while daemonising, %s", err, strerror(err));
    }
    if (null > STDERR_FILENO)
        close(null);
    unsigned char byte = static_cast<unsigned char>(status);
    ssize_t written = write(startStatusPipe, &byte, 1);
    (void)written;
    close(startStatusPipe);
    startStatusPipe = -1;
}

// A stop asked for while the server starts. The start may wait on a command without limit
// (the first enumeration runs each device's onEnumeration hook), so while it runs a thread
// of its own takes the stop signals and begins the stop at once: the commands running then
// get the stop's grace, the start ends, and the stop follows without a wait.
struct StartWatch {
    Thread thread;
    int started = -1;                   // eventfd: readable once the start has ended
    std::atomic<bool> stopAsked{false}; // the watch took a stop signal's byte from the stop pipe
};

void watchForStopDuringStart(StartWatch *watch)
{
    // The only thread with the stop signals unblocked: the handler runs here and writes
    // the stop pipe.
    sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    for (;;) {
        struct pollfd entries[2] = {{stopPipe[0], POLLIN, 0}, {watch->started, POLLIN, 0}};
        int ready = poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // The start's end first: a stop that came with it stays in the pipe for the main
        // thread's wait.
        if (ready < 0 || (entries[1].revents & POLLIN))
            break;
        char byte;
        if ((entries[0].revents & POLLIN) && read(stopPipe[0], &byte, 1) == 1) {
            watch->stopAsked = true;
            Log_print(LOG_INFO, "Stopping during the start: commands still running get the stop's grace");
            Command_beginStop();
            break;
        }
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

// Starts the watch; without its eventfd or thread the start goes on unwatched, as a stop
// signal is still taken after it.
void StartWatch_begin(StartWatch *watch)
{
    watch->started = eventfd(0, EFD_CLOEXEC);
    if (watch->started < 0)
        return;
    try {
        watch->thread = Thread(watchForStopDuringStart, watch);
    } catch (const std::system_error &) {
        close(watch->started);
        watch->started = -1;
    }
}

// Ends the watch; true when a stop signal came during the start.
bool StartWatch_end(StartWatch *watch)
{
    if (watch->started >= 0) {
        uint64_t one = 1;
        ssize_t written = write(watch->started, &one, sizeof one);
        (void)written;
    }
    if (watch->thread.joinable())
        watch->thread.join();
    if (watch->started >= 0)
        close(watch->started);
    watch->started = -1;
    return watch->stopAsked.load();
}

} // namespace

void Startup_blockStopSignals(void)
{
    sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}


void Startup_onStopSignal(int)
{
    int saved = errno;
    if (stopPipe[1] >= 0) {
        char byte = 1;
        ssize_t written = write(stopPipe[1], &byte, 1);
        (void)written;
    }
    errno = saved;
}

bool Startup_installSignalHandlers(void)
{
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return reportSignalError("SIGTERM", 0, {});
    // The read end blocks; only the handler's write end must never block.
    fcntl(stopPipe[0], F_SETFL, fcntl(stopPipe[0], F_GETFL) & ~O_NONBLOCK);
    int failed = catchStopSignals(Startup_onStopSignal);
    if (failed >= 0)
        return reportSignalError(kStopSignals[failed].name, static_cast<size_t>(failed), {});
    const size_t everyStopSignal = std::size(kStopSignals);
    Crash_prepare();
    if (signal(SIGSEGV, Crash_onSignal) == SIG_ERR || signal(SIGILL, Crash_onSignal) == SIG_ERR ||
        signal(SIGBUS, Crash_onSignal) == SIG_ERR)
        return reportSignalError("SIGSEGV", everyStopSignal, {});
    if (signal(SIGABRT, Crash_onSignal) == SIG_ERR)
        return reportSignalError("SIGABRT", everyStopSignal, {SIGABRT});
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return reportSignalError("SIGPIPE", everyStopSignal, {SIGABRT, SIGPIPE});
    return true;
}

bool Startup_daemonise(void)
{
    fflush(nullptr);
    int statusPipe[2];
    if (pipe2(statusPipe, O_CLOEXEC) != 0) {
        int err = errno;
        fprintf(stderr, "Error %d creating daemon (pid), %s\n", err, strerror(err));
        return false;
    }
    // Blocked across the fork: a stop signal to the starting command must reach its own
    // handlers, never the daemon's stop pipe, which it still shares until it closes it.
    sigset_t stopSignals = stopSignalSet(), savedMask;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &savedMask);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
        fprintf(stderr, "Error %d creating daemon (pid), %s\n", err, strerror(err));
        close(statusPipe[0]);
        close(statusPipe[1]);
        return false;
    }
    if (pid > 0) {
        close(statusPipe[1]);
        waitForDaemonStart(statusPipe[0], pid, savedMask);
    }
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    close(statusPipe[0]);
    startStatusPipe = statusPipe[1];
    // config.ini holds commands run as root: nothing the daemon creates is world-writable.
    umask(022);
    if (setsid() < 0) {
        int err = errno;
        fprintf(stderr, "Error %d, setting sid, failed to continue daemon execution, %s\n", err, strerror(err));
        return false;
    }
    if (chdir("/") != 0) {
        int err = errno;
        fprintf(stderr, "Error %d setting working path in daemon, %s\n", err, strerror(err));
        return false;
    }
    // Standard error stays until the start is reported (reportStart).
    static const struct {
        int fd;
        int flags;
        const char *error;
    } kStreams[] = {
        {STDIN_FILENO, O_RDONLY, "Error %d reopening stdin while daemonising, %s"},
        {STDOUT_FILENO, O_WRONLY, "Error %d reopening stdout while daemonising, %s"},
    };
    for (const auto &stream : kStreams) {
        int null = open("/dev/null", stream.flags | O_CLOEXEC);
        if (null < 0 || dup2(null, stream.fd) < 0) {
            int err = errno;
            Log_print(3, stream.error, err, strerror(err));
            return false;
        }
        if (null != stream.fd)
            close(null);
    }
    return true;
}

void Startup_waitForeground(void)
{
    fputs("Tarnwick USB Server is running...press CTRL-C to stop\n", stdout);
    fflush(stdout);
    waitForStopSignal();
    fputs("Stopping...\n", stdout);
    fflush(stdout);
}

int Startup_run(void)
{
    if (Platform_needsRoot() && !Util_isRoot()) {
        notify("STATUS=Permission denied\nERRNO=%lu", 1);
        fputs("Permission denied, did you run with sudo?\n", stderr);
        return 2;
    }
    if (!Startup_installSignalHandlers()) {
        notify("STATUS=Sighandler installation failed\nERRNO=%lu", 5);
        return 8;
    }
    if (startupOptions.daemon && !Startup_daemonise()) {
        notify("STATUS=Daemon failed to start\nERRNO=%lu", 10);
        reportStart(7);
        return 7;
    }
    // Every thread the server starts inherits this mask; during the start the watch
    // alone takes SIGTERM, SIGINT and SIGHUP, afterwards the main thread, in its wait below.
    Startup_blockStopSignals();
    if (!Server_init()) {
        notify("STATUS=Server failed to inintialize\nERRNO=%lu", 5);
        reportStart(9);
        return 9;
    }
    // Checked in the daemon itself, after it changed to "/", as its connections will read
    // the files: a server whose every TLS client would be refused does not start.
    if (!Tls_checkFiles()) {
        notify("STATUS=TLS certificate cannot be used\nERRNO=%lu", 1);
        Server_cleanup();
        reportStart(1);
        return 1;
    }
    // A stop signal that came during the initialisation waits, blocked, for the watch.
    StartWatch watch;
    StartWatch_begin(&watch);
    bool started = Server_start();
    bool stopAsked = StartWatch_end(&watch);
    if (!started) {
        notify("STATUS=Server failed to start\nERRNO=%lu", 5);
        Server_cleanup();
        reportStart(5);
        return 5;
    }
    notify("STATUS=Successfully started\nREADY=1\nMAINPID=%lu", static_cast<unsigned long>(getpid()));
    Log_endStart();
    reportStart(0);
    Config_startWriter();
    if (stopAsked) {
        if (!startupOptions.daemon) {
            fputs("Stopping...\n", stdout);
            fflush(stdout);
        }
    } else if (startupOptions.daemon) {
        waitForStopSignal();
    } else {
        Startup_waitForeground();
    }
    Server_stop();
    Server_cleanup();
    return 0;
}

int Startup_main(int argc, char **argv)
{
    Platform_detect();
    if (Platform_info()->code == PLATFORM_LENOVO)
        Platform_chdirToExe(argv);
    int parsed = Startup_parseOptions(argc, argv);
    // A refused or fully handled command line (-h, -l) starts nothing: no banners then.
    if (parsed != 2) {
        Log_closeFile();
        Log_shutdown();
        return parsed == 1 ? 0 : 6;
    }
    Log_print(6, ">>> Starting %s v%u.%u.%u (Built: %s, %s)<<<", "Tarnwick USB Server", TWUSBD_VERSION_MAJOR,
              TWUSBD_VERSION_MINOR, TWUSBD_VERSION_PATCH, __DATE__, __TIME__);
    if (const std::string &strayWords = Startup_strayWords(); !strayWords.empty())
        Log_print(4, "Warning, ignoring the words after the options: %s (a configuration file is named with -c)",
                  strayWords.c_str());
    int status;
    if (startupOptions.uninstall) {
        Usbfs_uninstall();
        status = 0;
    } else if (!Config_load(startupOptions.configPath, true)) {
        fprintf(stderr, "Failed to load configuration %s, %s\n", Config_getPath(), Config_loadFailure());
        status = 1;
    } else {
        ConfigCheck_warnMistakes();
        status = Startup_run();
        Config_shutdown();
    }
    Log_print(6, ">>> Shutdown <<<");
    Crash_forgetLog();
    Log_closeFile();
    Log_shutdown();
    return status;
}