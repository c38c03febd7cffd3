// Shared fixture of the back-end tests: a started device manager over the fake kernel,
// a log captured in a file, and a recorder of transfer and operation completions.
#pragma once

#include "fake_usbfs_kernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct CompletionRecord {
    intptr_t context;
    int32_t status;
    int32_t actualLength;
    int32_t errorCount;
    int32_t zero;
    uint16_t connId;
    std::thread::id thread;
};

class Completions {
public:
    static void transferCb(void *context, int32_t status, int32_t actualLength, int32_t errorCount, int32_t zero,
                           uint16_t connId);
    static void opCb(int result, void *context);
    static Completions *instance;

    void record(const CompletionRecord &record);
    // Waits until at least count completions arrived; false on timeout.
    bool waitFor(size_t count, int timeoutMs = 10000);
    std::vector<CompletionRecord> all();
    CompletionRecord of(intptr_t context);
    size_t countOf(intptr_t context);

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<CompletionRecord> records;
};

inline void *ctx(intptr_t id)
{
    return reinterpret_cast<void *>(id);
}

class BackendTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A device on a new fake descriptor entered in the device table; returns the descriptor.
    int addDevice(uint32_t address, const char *devPath = "/sys/bus/usb/devices/1-1");
    std::string logText();
    int logCount(const std::string &text);
    // Small URB sizes (16 KiB bulk and control, 192 KiB isochronous).
    void useSmallUrbs();

    Completions completions;
    char dir[64] = "/tmp/twusbd-usb-XXXXXX";
    std::string logPath;
    bool started = false;
};
