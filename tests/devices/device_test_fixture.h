// A started device manager over the fake kernel (BackendTest) with a configuration store,
// fake connections and a scratch directory for what the commands under test write.
#pragma once

#include "devices/fake_connections.h"
#include "runtime/config.h"
#include "usb/usb_test_support.h"

#include <fstream>
#include <sstream>
#include <string>

struct DeviceHookTest : BackendTest {
    static inline DeviceHookTest *current = nullptr;
    std::string log() { return logText(); }

    void SetUp() override
    {
        current = this;
        BackendTest::SetUp();
        ASSERT_EQ(Config_load((std::string(dir) + "/config.ini").c_str(), false), 1);
    }
    void TearDown() override
    {
        Config_shutdown();
        FakeConnections_clear();
        BackendTest::TearDown();
        current = nullptr;
    }
    std::string path(const char *name) const { return std::string(dir) + "/" + name; }
    std::string read(const char *name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// The lines the fixture's log received since the capture was made.
class LogCapture {
public:
    LogCapture() : start_(DeviceHookTest::current->log().size()) {}
    std::string text() const { return DeviceHookTest::current->log().substr(start_); }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string &needle) const
    {
        std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            n++;
        return n;
    }

private:
    size_t start_;
};
