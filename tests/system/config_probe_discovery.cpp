// Service discovery stand-in for the configuration probe daemon: when the server starts
// it records the daemon's pid beside the configuration and changes a setting; when the
// server stops it changes one more, which only the flush at shutdown can write.
#include "discovery/discovery.h"

#include "runtime/config.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {
std::string besideConfig(const char *name)
{
    std::string path = Config_getPath();
    return path.substr(0, path.rfind('/') + 1) + name;
}
} // namespace

int Discovery_start(void)
{
    Config_setString("ServerName", "Renamed while running");
    std::string temporary = besideConfig("probe.pid.tmp");
    if (FILE *file = fopen(temporary.c_str(), "w")) {
        fprintf(file, "%ld\n", static_cast<long>(getpid()));
        fclose(file);
        rename(temporary.c_str(), besideConfig("probe.pid").c_str());
    }
    return 1;
}

void Discovery_stop(void)
{
    Config_setString("StoppedAt", "shutdown");
}

// The probe writes no service file, so it has none left to remove.
void Discovery_removeLeftServiceFile(void) {}
void Discovery_removeServiceFileAfterCrash(void) {}
