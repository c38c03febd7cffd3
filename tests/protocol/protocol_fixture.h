// A protocol test's surroundings: the log in a file of its own, the platform detected, a
// server identifier, and a configuration loaded from a text the test gives.
#pragma once

#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"
#include "runtime/startup_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// Each test gets its own temporary directory holding log.txt and config.ini. TearDown shuts the
// configuration down and resets the settings tests change, then closes the log and removes the
// directory.
class ProtocolTest : public ::testing::Test {
protected:
    // 36 characters; the hello test expects them and a NUL in the server-info reply.
    static constexpr const char *kIdentifier = "6f1c2a3b-0000-4000-8000-00000000abcd";

    void SetUp() override
    {
        // mkdtemp writes the real path into dir in place; gtest builds a fresh fixture per test,
        // so each starts from the template.
        ASSERT_TRUE(mkdtemp(dir));
        logPath = std::string(dir) + "/log.txt";
        // Opened before Log_init so that the log writes to this file.
        Startup_options()->logFile = fopen(logPath.c_str(), "a");
        Log_init();
        Platform_detect();
        // Duplicated so that TearDown can free it.
        Server_getSettings()->serverIdentifier = strdup(kIdentifier);
    }
    void TearDown() override
    {
        Config_shutdown();
        ServerSettings *settings = Server_getSettings();
        free(settings->serverIdentifier);
        settings->serverIdentifier = nullptr;
        // Flags tests may turn on, reset so that the next test starts with them off.
        settings->remoteAdmin = settings->hideClientInfo = false;
        Log_closeFile();
        Log_shutdown();
        Startup_options()->logFile = nullptr;
        ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }
    // Replaces the configuration by one read from this text.
    void loadConfig(const std::string &text)
    {
        // Shut down first so nothing of the previous configuration remains; Config_load must
        // return 1.
        Config_shutdown();
        std::string path = std::string(dir) + "/config.ini";
        std::ofstream(path) << text;
        ASSERT_EQ(Config_load(path.c_str(), false), 1);
    }
    std::string log() const
    {
        std::ifstream in(logPath);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    int logCount(const std::string &text) const
    {
        std::string all = log();
        int count = 0;
        // The search resumes one past each hit, so overlapping hits count: "aa" occurs twice in
        // "aaa".
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            count++;
        return count;
    }

    char dir[64] = "/tmp/twusbd-protocol-XXXXXX";
    std::string logPath;
};
