#include "daemon/startup.h"

#include "daemon/server.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/sd_notify.h"
#include "runtime/server.h"
#include "runtime/util.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define TWUSBD_SUPPORT_ADDRESS "twusbd-support@maintainers.example"

namespace {

StartupOptions &startupOptions = *Startup_options();
// Absolute copies of the -c and -d operands: the daemon changes to "/" before it
// reads the configuration again or creates a device node.
std::string configPathStorage;
std::string nodeDirStorage;
// The stop signal handler only writes a byte here; the main thread waits on the other end.
int stopPipe[2] = {-1, -1};

const char kLicenceText[] =
    "twusbd - USB device sharing server\n"
    "\n"
    "This program is provided as is, without warranty of any kind. You may use it to share\n"
    "the USB devices of machines you administer. By using it you accept that its authors are\n"
    "not liable for any damage or loss of data caused by its use.";

const char *absolutePath(const char *path, std::string &storage)
{
    storage = Util_absolutePath(path);
    return storage.c_str();
}

void closeLogFileIfOwned(void)
{
    FILE *file = startupOptions.logFile;
    if (file && file != stdout && file != stderr)
        fclose(file);
    startupOptions.logFile = nullptr;
}

void notify(const char *format, unsigned long value)
{
    if (Platform_info()->code == PLATFORM_READYNAS)
        SdNotify_printf(format, value);
}

// SIGHUP (the controlling terminal went away) stops the server as SIGTERM does: ending
// without the stop sequence would leave driver autoprobe off and shared devices detached.
sigset_t stopSignalSet(void)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    return stopSignals;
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

void resetSignals(std::initializer_list<int> signals)
{
    for (int sig : signals)
        signal(sig, SIG_DFL);
}

bool reportSignalError(const char *text, std::initializer_list<int> reset)
{
    int err = errno;
    fprintf(stderr, text, err, strerror(err));
    resetSignals(reset);
    return false;
}

} // namespace

void Startup_blockStopSignals(void)
{
    sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

void Startup_versionText(char *buffer, const char *argv0)
{
    const char *name = Util_baseName(argv0);
    sprintf(buffer + strlen(buffer), "%s v%d.%d.%d\n", name, TWUSBD_VERSION_MAJOR, TWUSBD_VERSION_MINOR,
            TWUSBD_VERSION_PATCH);
    sprintf(buffer + strlen(buffer), "Tarnwick USB Server for %s\n", Platform_name());
    strcat(buffer, "Share USB Devices over the network\n");
}

void Startup_printUsage(const char *argv0)
{
    const char *name = Util_baseName(argv0);
    std::string text(3 * strlen(name) + 1024, '\0');
    char *buffer = text.data();
    Startup_versionText(buffer, argv0);
    strcat(buffer, "\n");
    sprintf(buffer + strlen(buffer), "usage: %s [-hlbiu] [-c <configuration file>] [-r <log file>]\n", name);
    strcat(buffer, "\n"
                   "options:\n"
                   "   -b run as daemon in the background\n"
                   "   -c configuration file\n"
                   "   -h display this usage\n"
                   "   -l display license text\n"
                   "   -i prefer ipv6 (dual/stack)\n"
                   "   -r log to file instead of syslog\n"
                   "\n");
    fputs(buffer, stdout);
    fflush(stdout);
}

int Startup_parseOptions(int argc, char **argv)
{
    opterr = 0;
    optind = 1;
    int option;
    // "+" stops at the first non-option on glibc too; ":" reports missing operands.
    while ((option = getopt(argc, argv, "+:hliboud:c:r:s")) != -1) {
        switch (option) {
        case 'h':
            Startup_printUsage(argv[0]);
            return 1;
        case 'l':
            printf("%s\n", kLicenceText);
            fflush(stdout);
            return 1;
        case 'i':
            startupOptions.preferIpv6 = true;
            break;
        case 'b':
            startupOptions.daemon = true;
            break;
        case 'o':
        case 's':
            break;
        case 'u':
            startupOptions.uninstall = true;
            break;
        case 'd':
            startupOptions.nodeDir = absolutePath(optarg, nodeDirStorage);
            break;
        case 'c':
            startupOptions.configPath = absolutePath(optarg, configPathStorage);
            break;
        case 'r': {
            FILE *file;
            if (strcmp(optarg, "stdout") == 0) {
                file = stdout;
            } else if (strcmp(optarg, "stderr") == 0) {
                file = stderr;
            } else {
                file = fopen(optarg, "a");
                if (!file) {
                    int err = errno;
                    fprintf(stderr, "ERROR, Cannot write to log file %s, error %d (%s)\n\n", optarg, err,
                            strerror(err));
                    Startup_printUsage(argv[0]);
                    return 0;
                }
            }
            closeLogFileIfOwned();
            startupOptions.logFile = file;
            break;
        }
        case ':':
            fprintf(stderr, "ERROR, Option -%c requires an operand\n\n", optopt);
            Startup_printUsage(argv[0]);
            return 0;
        default:
            fprintf(stderr, "ERROR, Unrecognized option: -%c\n\n", optopt);
            Startup_printUsage(argv[0]);
            return 0;
        }
    }
    return 2;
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

void Startup_onCrashSignal(int sig)
{
    char text[512];
    snprintf(text, sizeof text,
             "Tarnwick %d.%d.%d caught signal %d (%s) and must exit. Sorry for the inconvenience, please contact "
             "%s for help",
             TWUSBD_VERSION_MAJOR, TWUSBD_VERSION_MINOR, TWUSBD_VERSION_PATCH, sig, strsignal(sig),
             TWUSBD_SUPPORT_ADDRESS);
    // Standard error first: the log lock may be held by the thread that crashed.
    size_t length = strlen(text);
    text[length] = '\n';
    ssize_t written = write(STDERR_FILENO, text, length + 1);
    (void)written;
    text[length] = '\0';
    Log_printIfFree(3, "%s", text);
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
}

bool Startup_installSignalHandlers(void)
{
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return reportSignalError("Error %d setting SIGTERM, %s", {});
    // The read end blocks; only the handler's write end must never block.
    fcntl(stopPipe[0], F_SETFL, fcntl(stopPipe[0], F_GETFL) & ~O_NONBLOCK);
    if (signal(SIGTERM, Startup_onStopSignal) == SIG_ERR)
        return reportSignalError("Error %d setting SIGTERM, %s", {});
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = Startup_onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGINT, &action, nullptr) != 0)
        return reportSignalError("Error %d setting SIGINT, %s", {SIGTERM});
    if (sigaction(SIGHUP, &action, nullptr) != 0)
        return reportSignalError("Error %d setting SIGHUP, %s", {SIGTERM, SIGINT});
    if (signal(SIGSEGV, Startup_onCrashSignal) == SIG_ERR || signal(SIGILL, Startup_onCrashSignal) == SIG_ERR ||
        signal(SIGBUS, Startup_onCrashSignal) == SIG_ERR)
        return reportSignalError("Error %d setting SIGSEGV, %s", {SIGTERM, SIGINT, SIGHUP});
    if (signal(SIGABRT, Startup_onCrashSignal) == SIG_ERR)
        return reportSignalError("Error %d setting SIGABRT, %s", {SIGTERM, SIGINT, SIGHUP, SIGABRT});
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return reportSignalError("Error %d setting SIGPIPE, %s", {SIGTERM, SIGINT, SIGHUP, SIGABRT, SIGPIPE});
    return true;
}

bool Startup_daemonise(void)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        fprintf(stderr, "Error %d creating daemon (pid), %s\n", err, strerror(err));
        return false;
    }
    if (pid > 0)
        _exit(0);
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
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    static const struct {
        int flags;
        const char *error;
    } kStreams[] = {
        {O_RDONLY, "Error %d reopening stdin while daemonising, %s"},
        {O_WRONLY, "Error %d reopening stdout while daemonising, %s"},
        {O_RDWR, "Error %d reopening stderr while daemonising, %s"},
    };
    for (const auto &stream : kStreams) {
        if (open("/dev/null", stream.flags) < 0) {
            int err = errno;
            Log_print(3, stream.error, err, strerror(err));
            return false;
        }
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
        return 7;
    }
    // Every thread the server starts inherits this mask; the main thread alone
    // takes SIGTERM, SIGINT and SIGHUP, in its wait below.
    Startup_blockStopSignals();
    if (!Server_init()) {
        notify("STATUS=Server failed to inintialize\nERRNO=%lu", 5);
        return 9;
    }
    if (!Server_start()) {
        notify("STATUS=Server failed to start\nERRNO=%lu", 5);
        Server_cleanup();
        return 5;
    }
    notify("STATUS=Successfully started\nREADY=1\nMAINPID=%lu", static_cast<unsigned long>(getpid()));
    Config_startWriter();
    if (startupOptions.daemon)
        waitForStopSignal();
    else
        Startup_waitForeground();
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
    Log_print(6, ">>> Starting %s v%u.%u.%u (Built: %s, %s)<<<", "Tarnwick USB Server", TWUSBD_VERSION_MAJOR,
              TWUSBD_VERSION_MINOR, TWUSBD_VERSION_PATCH, __DATE__, __TIME__);
    int status;
    if (parsed == 1) {
        status = 0;
    } else if (parsed == 0) {
        status = 6;
    } else if (startupOptions.uninstall) {
        Usbfs_uninstall();
        status = 0;
    } else if (!Config_load(startupOptions.configPath, true)) {
        fputs("Failed to load configuration", stderr);
        status = 1;
    } else {
        status = Startup_run();
        Config_shutdown();
    }
    Log_print(6, ">>> Shutdown <<<");
    Log_closeFile();
    Log_shutdown();
    return status;
}
