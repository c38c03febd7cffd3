// What every fuzz target shares: a quiet log, a scratch directory and the check that
// turns a broken property into a finding.
#pragma once

#include "runtime/log.h"
#include "runtime/startup_options.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// A property the target checks itself; a failure is a finding like a crash.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);      \
            abort();                                                                              \
        }                                                                                         \
    } while (0)

// Every message is formatted (so format faults show) and then dropped.
inline void FuzzSupport_quietLog(void)
{
    Startup_options()->logFile = fopen("/dev/null", "a");
    Log_init();
}

// A fresh directory, removed when the process ends: in /dev/shm when there is one (the
// configuration store syncs every file it writes, which a disk makes slow), else under
// TMPDIR or /tmp.
inline std::string FuzzSupport_scratchDirectory(void)
{
    const char *base = getenv("TMPDIR");
    if (access("/dev/shm", W_OK) == 0)
        base = "/dev/shm";
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/twusbd-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
        abort();
    static std::string removeAtExit;
    removeAtExit = pattern;
    atexit([] {
        std::string command = "rm -rf '" + removeAtExit + "'";
        if (system(command.c_str()) != 0) {
        }
    });
    return pattern;
}
