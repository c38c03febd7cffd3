// Gives a test process a configuration store of its own: an empty config.ini in a fresh
// temporary directory, loaded once, so tests can set and remove keys freely.
#pragma once

#include "runtime/config.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

inline void TestConfig_useTemporaryStore(void)
{
    static const bool loaded = [] {
        static char dir[] = "/tmp/twusbd-test-config-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        atexit([] {
            std::string ini = std::string(dir) + "/config.ini";
            unlink(ini.c_str());
            rmdir(dir);
        });
        return Config_load((std::string(dir) + "/config.ini").c_str(), false) == 1;
    }();
    if (!loaded)
        abort();
}
