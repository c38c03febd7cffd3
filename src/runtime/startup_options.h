// The version and the parsed command line, read by every layer; the start-up sequence that
// fills them is the daemon's (daemon/startup.h).
#pragma once

#include <cstdio>

#define TWUSBD_VERSION_MAJOR 3
#define TWUSBD_VERSION_MINOR 3
#define TWUSBD_VERSION_PATCH 9

struct StartupOptions {
    bool preferIpv6;
    FILE *logFile;
    const char *nodeDir;
    bool daemon;
    const char *configPath;
    bool uninstall;
};

StartupOptions *Startup_options(void);
