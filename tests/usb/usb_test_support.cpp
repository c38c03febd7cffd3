/*
 * Implements the back-end test fixture and its completion recorder. The static callbacks forward
 * each transfer or operation result, along with the calling thread, to the Completions object that
 * instance points at. That object stores each result under its mutex and wakes any waiters.
 * BackendTest::SetUp points instance at its own recorder, resets the fakes, opens a log in a fresh
 * temporary directory and starts the device manager there; TearDown stops the manager and undoes
 * the rest.
 */
#include "usb_test_support.h"

#include "devices/device_manager.h"
#include "fakes/fake_tcp_server.h"
#include "usb/usb_device.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/startup_options.h"
#include "usb/usbfs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

Completions *Completions::instance = nullptr;

void Completions::transferCb(void *context, int32_t status, int32_t actualLength, int32_t errorCount, int32_t zero,
                             uint16_t connId)
{
    // The callbacks reach the recorder only through instance, which is set in SetUp and nulled in
    // TearDown, so they must complete within that span.
    instance->record({reinterpret_cast<intptr_t>(context), status, actualLength, errorCount, zero, connId,
                      std::this_thread::get_id()});
}

void Completions::opCb(int result, void *context)
{
    instance->record({reinterpret_cast<intptr_t>(context), result, 0, 0, 0, 0, std::this_thread::get_id()});
}

void Completions::record(const CompletionRecord &record)
{
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
    // Notifying under the lock, after the push, lets waitFor's predicate see the new size.
    arrived.notify_all();
}

bool Completions::waitFor(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers spurious wake-ups and records already present; the result is false if
    // fewer than count arrive within timeoutMs.
    return arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return records.size() >= count; });
}

std::vector<CompletionRecord> Completions::all()
{
    std::lock_guard<std::mutex> lock(mutex);
    return records;
}

CompletionRecord Completions::of(intptr_t context)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto &record : records)
        if (record.context == context)
            return record;
    // With no matching record, the context of -1 and status of 1 make a test expecting status 0
    // fail.
    return {-1, 1, -1, -1, -1, 0, {}};
}

size_t Completions::countOf(intptr_t context)
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t count = 0;
    for (auto &record : records)
        count += record.context == context ? 1 : 0;
    return count;
}

void BackendTest::SetUp()
{
    Completions::instance = &completions;
    FakeKernel_reset();
    FakeTcpServer_clear();
    ASSERT_TRUE(mkdtemp(dir));
    logPath = std::string(dir) + "/log.txt";
    Startup_options()->logFile = fopen(logPath.c_str(), "a");
    ASSERT_TRUE(Startup_options()->logFile);
    Log_init();
    Platform_setRoot(dir);
    ASSERT_EQ(DeviceManager_start(), 1);
    started = true;
    // The temporary root is in force only while the manager starts.
    Platform_setRoot(nullptr);
}

void BackendTest::TearDown()
{
    if (started)
        DeviceManager_stop();
    EXPECT_EQ(FakeKernel_useAfterClose(), 0);
    Log_closeFile();
    Log_shutdown();
    Startup_options()->logFile = nullptr;
    Platform_setRoot(nullptr);
    std::string command = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(command.c_str()), 0);
    Completions::instance = nullptr;
}

int BackendTest::addDevice(uint32_t address, const char *devPath)
{
    int fd = FakeKernel_createDevice();
    // Per the USB device descriptor layout, bytes 0 and 1 give length 18 and type device, and
    // bytes 8 to 11 give vendor 0x1234 and product 0x5678, little-endian.
    static uint8_t block[USB_DESCRIPTOR_BLOCK_SIZE];
    block[0] = 18;
    block[1] = 1;
    block[8] = 0x34;
    block[9] = 0x12;
    block[10] = 0x78;
    block[11] = 0x56;
    UsbDevice *device = UsbDevice_new(address, devPath, "Maker", "Gadget", 2, block, USB_DESCRIPTOR_BLOCK_SIZE, "SN1", 1);
    UsbfsAttachInfo info = {};
    info.fd = fd;
    info.hubFd = -1;
    Usbfs_attach(device, &info);
    DeviceManager_addDevice(device);
    return fd;
}

std::string BackendTest::logText()
{
    fflush(Startup_options()->logFile);
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int BackendTest::logCount(const std::string &text)
{
    std::string all = logText();
    int count = 0;
    // Resuming at at + 1 counts overlapping matches, so "aa" occurs twice in "aaa".
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        count++;
    return count;
}

void BackendTest::useSmallUrbs()
{
    // This release string makes Usbfs_chooseUrbSizes pick the 16 KiB and 192 KiB sizes.
    char release[] = "3.2.0";
    Usbfs_chooseUrbSizes(release);
}
