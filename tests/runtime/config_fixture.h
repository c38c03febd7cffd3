// Shared test fixture: a temporary directory, a captured log and a loaded store.
#pragma once

#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/startup_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's whole content, creating the file if it does not exist.
inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

struct ConfigFixture : ::testing::Test {
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards dir names the directory it
    // created.
    char dir[64] = "/tmp/twusbd-config-XXXXXX";
    std::string logPath;
    std::string configPath;
    // Set by load and by tests that call Config_load themselves, and cleared by tests that shut
    // the store down themselves, so TearDown shuts it down only when still loaded.
    bool loaded = false;

    void SetUp() override
    {
        ASSERT_TRUE(mkdtemp(dir));
        logPath = std::string(dir) + "/log.txt";
        configPath = std::string(dir) + "/config.ini";
        // Opened before Log_init so that log() reads back what the code under test logs.
        Startup_options()->logFile = fopen(logPath.c_str(), "a");
        ASSERT_TRUE(Startup_options()->logFile);
        Log_init();
    }
    void TearDown() override
    {
        if (loaded)
            Config_shutdown();
        Log_closeFile();
        Log_shutdown();
        Startup_options()->logFile = nullptr;
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Writes config.ini with the content (unless null) and loads it.
    void load(const char *content)
    {
        if (content)
            writeFile(configPath, content);
        ASSERT_EQ(Config_load(configPath.c_str(), false), 1);
        loaded = true;
    }
    std::string log() const { return readFile(logPath); }
    std::string get(const char *name, bool expand = false)
    {
        // A null result shows as "<null>"; the string returned is freed here.
        char *value = Config_getString(name, nullptr, expand);
        std::string result = value ? value : "<null>";
        free(value);
        return result;
    }
    std::string get(const std::string &name, bool expand = false) { return get(name.c_str(), expand); }
};
