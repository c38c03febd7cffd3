// Device and endpoint operations and the hand-over between kernel drivers and the server.
#include "usb_test_support.h"
#include "fakes/fake_tcp_server.h"

#include "usb/usb_device.h"
#include "runtime/platform.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <fcntl.h>
#include <glob.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Devices here use address 13 and no small URBs, so each transfer is a single URB.
struct DeviceOpsTest : BackendTest {
    int fd = -1;
    const uint32_t address = 13;
    void SetUp() override
    {
        BackendTest::SetUp();
        fd = addDevice(address);
    }
    std::vector<std::string> callsStartingWith(const std::string &prefix)
    {
        return FakeKernel_callsStartingWith(fd, prefix);
    }
};

TEST_F(DeviceOpsTest, UnknownAddress)
{
    // Address 99 was never added. Device and endpoint operations report -19, aborting returns 0
    // with nothing to discard, and releasing does nothing visible.
    EXPECT_EQ(Usbfs_clearHalt(99, 1), -19);
    EXPECT_EQ(Usbfs_resetEndpoint(99, 1), -19);
    EXPECT_EQ(Usbfs_resetDevice(99), -19);
    EXPECT_EQ(syncSetConfig(99, 1), -19);
    EXPECT_EQ(Usbfs_setInterface(99, 0, 1), -19);
    EXPECT_EQ(Usbfs_abortEndpoint(99, 1), 0);
    Usbfs_releaseDevice(99);
    // Capture fails with -1. The log shows zeros for vendor and product, and the client gets the C
    // library's text for -19.
    EXPECT_EQ(Usbfs_capture(99, 1), -1);
    EXPECT_EQ(logCount("Error -19 resetting device 0x0000/0x0000 for capture"), 1);
    ASSERT_FALSE(FakeTcpServer_texts().empty());
    EXPECT_EQ(FakeTcpServer_texts().back().second, "Error \"No such device\" (-19) trying to use this device.");
}

TEST_F(DeviceOpsTest, ClearHaltWarnsAboutUrbsInFlightOnItsEndpoint)
{
    std::vector<uint8_t> buffer(64);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data(), ctx(1), 1,
                     Completions::transferCb);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data(), ctx(2), 1,
                     Completions::transferCb);
    Usbfs_submitBulk(address, 0x02, 0, USBDEVFS_URB_TYPE_BULK, 64, buffer.data(), nullptr, ctx(3), 1,
                     Completions::transferCb);
    // The warning counts only URBs on the endpoint being cleared: two on 0x81. The OUT one on 0x02
    // is counted only by resetEndpoint below.
    EXPECT_EQ(Usbfs_clearHalt(address, 0x81), 0);
    EXPECT_EQ(logCount("Warning, Clear halt has 2 inflight urbs when clearing halt on ep 0x81 for device 13"), 1);
    EXPECT_EQ(Usbfs_resetEndpoint(address, 0x02), 0);
    EXPECT_EQ(logCount("Warning, resetEP has 1 inflight urbs ep 0x02 for device 13"), 1);
    FakeKernel_failNext(fd, "clearhalt", EPIPE);
    // A failing clear halt returns -1, not the negated errno, and the failed call is still
    // recorded, hence two.
    EXPECT_EQ(Usbfs_clearHalt(address, 0x81), -1);
    EXPECT_EQ(callsStartingWith("clearhalt").size(), 2u);

    // Abort discards exactly the endpoint's URBs; they complete through the reaper.
    EXPECT_EQ(Usbfs_abortEndpoint(address, 0x81), 0);
    ASSERT_TRUE(completions.waitFor(2));
    // An aborted bulk IN transfer reports the cancellation, not a success of no bytes.
    EXPECT_EQ(completions.of(1).status, -ECONNRESET);
    EXPECT_EQ(completions.of(2).actualLength, 0);
    auto calls = FakeKernel_calls(fd);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discard"), 2);
    // Transfer 3, on 0x02, is untouched by the abort until it is completed by hand below.
    EXPECT_EQ(completions.countOf(3), 0u);
    FakeKernel_completeHeld(fd, -1, 0, 64);
    ASSERT_TRUE(completions.waitFor(3));
}

TEST_F(DeviceOpsTest, ReleaseDiscardsWhatIsInFlightOnEveryEndpoint)
{
    std::vector<uint8_t> buffer(64);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data(), ctx(1), 1,
                     Completions::transferCb);
    Usbfs_submitBulk(address, 0x02, 0, USBDEVFS_URB_TYPE_BULK, 64, buffer.data(), nullptr, ctx(2), 1,
                     Completions::transferCb);
    Usbfs_submitControl(address, 0, 0, 0x80, 6, 0x100, 0, 18, nullptr, buffer.data(), ctx(3), 1,
                        Completions::transferCb);
    // One URB each on IN, OUT and the control endpoint, and the release discards all three.
    EXPECT_EQ(DeviceManager_countInflight(address), 3u);
    Usbfs_releaseDevice(address);
    ASSERT_TRUE(completions.waitFor(3));
    auto calls = FakeKernel_calls(fd);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discard"), 3);
    EXPECT_EQ(completions.of(1).status, -ECONNRESET);
    EXPECT_EQ(DeviceManager_countInflight(address), 0u);
}

TEST_F(DeviceOpsTest, ReleaseAndClaimStopAtTheFirstFailure)
{
    // The fake has two interfaces. Release and claim each go up to interface 2, whose failure ends
    // the loop, and the reset sits between them. resetDevice still returns 0.
    FakeKernel_setInterfaces(fd, 2, {});
    EXPECT_EQ(Usbfs_resetDevice(address), 0);
    EXPECT_EQ(FakeKernel_calls(fd), (std::vector<std::string>{"release 0", "release 1", "release 2", "reset",
                                                               "claim 0", "claim 1", "claim 2"}));
}

TEST_F(DeviceOpsTest, BusyResetIsTriedOnceMoreAfterASecond)
{
    // The first EBUSY leads to a one-second wait and one more try. The second EBUSY gives -1 after
    // two reset calls.
    FakeKernel_failNext(fd, "reset", EBUSY);
    FakeKernel_failNext(fd, "reset", EBUSY);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Usbfs_resetDevice(address), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_EQ(callsStartingWith("reset").size(), 2u);
    EXPECT_EQ(logCount("Resetting device 13 but it was busy, trying again in 1 sec"), 1);

    // One EBUSY followed by success returns 0 after two more calls, four in all.
    FakeKernel_failNext(fd, "reset", EBUSY);
    EXPECT_EQ(Usbfs_resetDevice(address), 0);
    EXPECT_EQ(callsStartingWith("reset").size(), 4u);

    FakeKernel_failNext(fd, "reset", EIO);
    EXPECT_EQ(Usbfs_resetDevice(address), -1);
    EXPECT_EQ(callsStartingWith("reset").size(), 5u) << "only EBUSY is retried";
}

TEST_F(DeviceOpsTest, BusySetConfigurationIsTriedOnceMore)
{
    FakeKernel_failNext(fd, "setconfig", EBUSY);
    EXPECT_EQ(syncSetConfig(address, 2), 0);
    EXPECT_EQ(callsStartingWith("setconfig"), (std::vector<std::string>{"setconfig 2", "setconfig 2"}));
    EXPECT_EQ(logCount("Setting configuration 2 for device 13 but it was busy, trying again in 1 sec"), 1);
    // -1 is passed to the kernel as it is.
    EXPECT_EQ(syncSetConfig(address, -1), 0);
    EXPECT_EQ(callsStartingWith("setconfig").back(), "setconfig -1");
}

TEST_F(DeviceOpsTest, SetInterfaceReturnsTheErrno)
{
    EXPECT_EQ(Usbfs_setInterface(address, 1, 2), 0);
    FakeKernel_failNext(fd, "setinterface", EINVAL);
    // Unlike clearHalt, the negated errno comes back. No interfaces are released around the call.
    EXPECT_EQ(Usbfs_setInterface(address, 1, 3), -EINVAL);
    EXPECT_EQ(callsStartingWith("setinterface"), (std::vector<std::string>{"setinterface 1 2", "setinterface 1 3"}));
    EXPECT_TRUE(callsStartingWith("release").empty());
}

TEST_F(DeviceOpsTest, DetachLeavesUsbfsInterfacesAlone)
{
    // Interfaces 0 to 3 with these driver names. Those bound to usbfs and those with no driver are
    // skipped, which leaves 0 and 3.
    FakeKernel_setInterfaces(fd, 4, {"usbhid", "usbfs", "", "snd-usb-audio"});
    Usbfs_detachKernelDrivers(address);
    EXPECT_EQ(callsStartingWith("disconnect"), (std::vector<std::string>{"disconnect 0", "disconnect 3"}));
}

TEST_F(DeviceOpsTest, CaptureDetachesAndResetsThroughTheWorker)
{
    FakeKernel_setInterfaces(fd, 1, {"usbhid"});
    // Success returns 1. The detach comes first, and the reset follows among the calls.
    EXPECT_EQ(Usbfs_capture(address, 1), 1);
    auto calls = FakeKernel_calls(fd);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "disconnect 0");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "reset"), calls.end());
    FakeKernel_failNext(fd, "reset", EIO);
    EXPECT_EQ(Usbfs_capture(address, 1), -1);
    // The log and the client text carry the -1 that was returned, so the text is the C library's
    // for errno 1, not for the EIO the fake set.
    EXPECT_EQ(logCount("Error -1 resetting device 0x1234/0x5678 for capture"), 1);
    // The client is told, with the C library's text of the error number.
    auto texts = FakeTcpServer_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, 1);
    EXPECT_EQ(texts[0].second, "Error \"Operation not permitted\" (-1) trying to use this device.");
}

struct PassToKernelTest : BackendTest {
    std::string root;
    void SetUp() override
    {
        BackendTest::SetUp();
        // A fake sysfs tree is built under the test directory. Platform_setRoot makes the back
        // end's /sys paths resolve inside it.
        root = std::string(dir) + "/root";
        mkdirs("/sys/bus/usb/drivers/usb");
        mkdirs("/sys/bus/usb/devices");
        touch("/sys/bus/usb/drivers/usb/bind");
        touch("/sys/bus/usb/drivers_probe");
        Platform_setRoot(root.c_str());
    }
    void mkdirs(const std::string &path)
    {
        std::string command = "mkdir -p '" + root + path + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string content(const std::string &path)
    {
        std::ifstream in(root + path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void touch(const std::string &path)
    {
        // Creates the file, or truncates it if it exists.
        std::ofstream(root + path).close();
    }
};

TEST_F(PassToKernelTest, BindsAndProbesEveryInterfaceWhateverThePathForm)
{
    // The probe file is a pipe here, so every write shows, in order (a plain file would
    // keep only the last one).
    std::string probe = root + "/sys/bus/usb/drivers_probe";
    ASSERT_EQ(unlink(probe.c_str()), 0);
    ASSERT_EQ(mkfifo(probe.c_str(), 0600), 0);
    // Opening the read end first, non-blocking, lets the back end's open for writing proceed. The
    // drain below stops at the first read that returns nothing.
    int reader = open(probe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto written = [reader]() {
        std::string text;
        char buffer[256];
        ssize_t got;
        while ((got = read(reader, buffer, sizeof buffer)) > 0)
            text.append(buffer, (size_t)got);
        return text;
    };
    mkdirs("/sys/bus/usb/devices/1-1.4:1.0");
    mkdirs("/sys/bus/usb/devices/1-1.4:1.1");
    mkdirs("/sys/bus/usb/devices/1-1.4:1.2");
    // Three path forms that share the final name 1-1.4, which is what gets written to bind.
    const char *forms[] = {"/sys/bus/usb/devices/1-1.4", "/sys//devices/pci0000:00/usb1/1-1/1-1.4",
                           "/devices/pci0000:00/usb1/1-1/1-1.4"};
    for (const char *form : forms) {
        SCOPED_TRACE(form);
        // Truncated each time, so the content shows only this round's write.
        touch("/sys/bus/usb/drivers/usb/bind");
        Usbfs_passToKernel(0, form);
        EXPECT_EQ(content("/sys/bus/usb/drivers/usb/bind"), "1-1.4");
        // The writes arrive back to back with no separator.
        EXPECT_EQ(written(), "1-1.4:1.0"
                             "1-1.4:1.1"
                             "1-1.4:1.2");
    }
    // Interface 1 missing: only interface 0 is probed.
    std::string command = "rm -rf '" + root + "/sys/bus/usb/devices/1-1.4:1.1'";
    // Interface 1.2 still exists but is not probed, so probing stops at the first missing
    // interface.
    ASSERT_EQ(system(command.c_str()), 0);
    Usbfs_passToKernel(0, forms[0]);
    EXPECT_EQ(written(), "1-1.4:1.0");
    close(reader);
}

TEST_F(PassToKernelTest, SkipsTheBindWhenADriverIsBound)
{
    // The driver directory counts as a bound driver.
    mkdirs("/sys/bus/usb/devices/2-1/driver");
    Usbfs_passToKernel(0, "/sys/bus/usb/devices/2-1");
    EXPECT_EQ(content("/sys/bus/usb/drivers/usb/bind"), "");
    // Interface 0 is probed even though no 2-1:1.0 directory was made.
    EXPECT_EQ(content("/sys/bus/usb/drivers_probe"), "2-1:1.0");
}

TEST_F(PassToKernelTest, LongNamesAreWrittenWhole)
{
    // A 21-character device name.
    std::string name = "3-1.2.3.4.5.6.7.1.2.3";
    Usbfs_passToKernel(0, ("/sys/bus/usb/devices/" + name).c_str());
    EXPECT_EQ(content("/sys/bus/usb/drivers/usb/bind"), name);
    EXPECT_EQ(content("/sys/bus/usb/drivers_probe"), name + ":1.0");
}

TEST_F(PassToKernelTest, BindFileThatCannotBeOpenedStopsBeforeProbing)
{
    // Removing drivers/usb leaves no bind file to open.
    std::string command = "rm -rf '" + root + "/sys/bus/usb/drivers/usb'";
    ASSERT_EQ(system(command.c_str()), 0);
    Usbfs_passToKernel(0, "/sys/bus/usb/devices/2-1");
    EXPECT_EQ(logCount("Error 2 opening usb bind, No such file or directory"), 1);
    EXPECT_EQ(content("/sys/bus/usb/drivers_probe"), "");
}

TEST_F(PassToKernelTest, WriteErrorsOfTheKernelAreLogged)
{
    // A write the kernel refuses (here /dev/full) is seen at once, not lost in a stream buffer.
    std::string bind = root + "/sys/bus/usb/drivers/usb/bind";
    ASSERT_EQ(unlink(bind.c_str()), 0);
    // /dev/full refuses every write with ENOSPC, 28.
    ASSERT_EQ(symlink("/dev/full", bind.c_str()), 0);
    Usbfs_passToKernel(0, "/sys/bus/usb/devices/2-1");
    EXPECT_EQ(logCount("Error 28 writing \"2-1\" to usb bind, No space left on device"), 1);
    EXPECT_EQ(content("/sys/bus/usb/drivers_probe"), "") << "no probing after a failed bind";

    ASSERT_EQ(unlink(bind.c_str()), 0);
    touch("/sys/bus/usb/drivers/usb/bind");
    // The bind works again; this time only the probe file refuses.
    std::string probe = root + "/sys/bus/usb/drivers_probe";
    ASSERT_EQ(unlink(probe.c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", probe.c_str()), 0);
    Usbfs_passToKernel(0, "/sys/bus/usb/devices/2-1");
    EXPECT_EQ(logCount("Error 28 writing \"2-1:1.0\" to usb drivers_probe, No space left on device"), 1);
}


// A sysfs bind file that answers as usb's does for a device that is gone: ENODEV.
std::string bindFileOfAnotherBus(void)
{
    // Globs the bind files of every driver on every bus and takes the first one that is writable.
    // Returns an empty string if there is none, as when not running as root.
    glob_t found {};
    std::string path;
    if (glob("/sys/bus/*/drivers/*/bind", 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc && path.empty(); i++)
            if (access(found.gl_pathv[i], W_OK) == 0)
                path = found.gl_pathv[i];
    }
    globfree(&found);
    return path;
}

// Every surprise removal of a shared device ends with its hand-back to a kernel that no
// longer has it: an expected event, not an error.
TEST_F(PassToKernelTest, ADeviceGoneBeforeItsHandBackIsNoError)
{
    std::string kernelBind = bindFileOfAnotherBus();
    ASSERT_FALSE(kernelBind.empty()) << "no writable driver bind file in /sys (runs as root)";
    std::string bind = root + "/sys/bus/usb/drivers/usb/bind";
    ASSERT_EQ(unlink(bind.c_str()), 0);
    // usb's bind now points at a real kernel bind file, so writing a name that no device has meets
    // the kernel's answer for a missing device.
    ASSERT_EQ(symlink(kernelBind.c_str(), bind.c_str()), 0);
    Usbfs_passToKernel(0, "/sys/bus/usb/devices/twusbd-gone-2-1");
    // No error-level line is logged; a single info line takes its place.
    EXPECT_EQ(logCount("LOG_ERR"), 0);
    EXPECT_EQ(
        logCount("LOG_INFO    Device \"twusbd-gone-2-1\" is gone, there is nothing to hand back to the kernel"), 1);
    EXPECT_EQ(content("/sys/bus/usb/drivers_probe"), "") << "no probing of a device that is gone";
}

}
