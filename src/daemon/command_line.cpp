// The daemon's command line: its options read into the start-up options, and the usage,
// version and licence texts it prints.
#include "daemon/startup.h"

#include "runtime/platform.h"
#include "runtime/util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

StartupOptions &startupOptions = *Startup_options();
// Absolute copies of the -c and -d operands: the daemon changes to "/" before it
// reads the configuration again or creates a device node.
std::string configPathStorage;
std::string nodeDirStorage;
// The words after the options, which nothing reads; told at start.
std::string strayWords;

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

// -r's operand: "stdout", "stderr" or a file appended to. false, with the usage printed,
// when the file cannot be opened.
bool takeLogFile(const char *operand, const char *argv0)
{
    FILE *file;
    if (strcmp(operand, "stdout") == 0) {
        file = stdout;
    } else if (strcmp(operand, "stderr") == 0) {
        file = stderr;
    } else {
        file = fopen(operand, "a");
        if (!file) {
            int err = errno;
            fprintf(stderr, "ERROR, Cannot write to log file %s, error %d (%s)\n\n", operand, err, strerror(err));
            Startup_printUsage(argv0);
            return false;
        }
    }
    closeLogFileIfOwned();
    startupOptions.logFile = file;
    return true;
}

// The daemon's standard output and error lead to /dev/null once it runs: its log would
// end after the first lines. false, with the usage printed, for -b with -r stdout or stderr.
bool logFileSuitsTheMode(const char *argv0)
{
    FILE *log = startupOptions.logFile;
    if (!startupOptions.daemon || (log != stdout && log != stderr))
        return true;
    const char *name = log == stdout ? "stdout" : "stderr";
    fprintf(stderr, "ERROR, -r %s cannot be used with -b: the daemon has no %s, give -r a file\n\n", name, name);
    Startup_printUsage(argv0);
    return false;
}

// Words after the options are not read: a configuration file named without -c would
// otherwise leave the server on the defaults, sharing every device, without a word.
void noteStrayWords(int argc, char **argv)
{
    strayWords.clear();
    for (int i = optind; i < argc; i++)
        strayWords += std::string(strayWords.empty() ? "" : " ") + argv[i];
    if (!strayWords.empty())
        fprintf(stderr, "Warning, ignoring the words after the options: %s (a configuration file is named with -c)\n",
                strayWords.c_str());
}

} // namespace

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
        case 'r':
            if (!takeLogFile(optarg, argv[0]))
                return 0;
            break;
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
    if (!logFileSuitsTheMode(argv[0]))
        return 0;
    noteStrayWords(argc, argv);
    return 2;
}

const std::string &Startup_strayWords(void)
{
    return strayWords;
}
