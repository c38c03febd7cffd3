// The kernel's driver autoprobe switch, against a temporary sysfs tree.
#include "runtime/config_fixture.h"

#include "runtime/platform.h"
#include "usb/autoprobe.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

namespace {

struct AutoprobeTest : ConfigFixture {
    std::string attribute;
    std::string record;
    PlatformInfo savedInfo;

    void SetUp() override
    {
        ConfigFixture::SetUp();
        savedInfo = *Platform_info();
        Platform_info()->managesAutoprobe = true;
        Platform_info()->defaultAutoAttachToKernel = "0";
        Platform_setRoot(dir);
        std::string cmd = std::string("mkdir -p ") + dir + "/sys/bus/usb " + dir + "/run " + dir +
                          "/proc/sys/kernel/random";
        ASSERT_EQ(system(cmd.c_str()), 0);
        attribute = std::string(dir) + "/sys/bus/usb/drivers_autoprobe";
        record = std::string(dir) + AUTOPROBE_RECORD_PATH;
        writeFile(std::string(dir) + "/proc/sys/kernel/random/boot_id", std::string(kBootId) + "\n");
    }
    static constexpr char kBootId[] = "5e0b1a4c-8f1d-4c43-9d0e-2b7f6a1c3d90";
    void TearDown() override
    {
        Platform_setRoot(nullptr);
        *Platform_info() = savedInfo;
        ConfigFixture::TearDown();
    }
    // Writes the attribute and dates it back, so that any later write shows in its mtime.
    void setAttribute(const std::string &content)
    {
        writeFile(attribute, content);
        struct timespec times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, attribute.c_str(), times, 0), 0);
    }
    bool written()
    {
        struct stat st;
        return stat(attribute.c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000;
    }
    // A run in a process of its own that does what run asks and is then killed, without its
    // stop: its lock on the record ends with it. Its process id.
    static pid_t runKilled(const std::function<void()> &run)
    {
        pid_t pid = fork();
        if (pid == 0) {
            run();
            _exit(0);
        }
        int status;
        waitpid(pid, &status, 0);
        return pid;
    }
};

// A run that switched autoprobe off and runs on, in a process of its own, until stopped.
struct RunningOwner {
    pid_t pid = -1;
    int hold[2] = {-1, -1};

    // false when the run did not start.
    bool start()
    {
        int started[2];
        if (pipe(hold) != 0 || pipe(started) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(hold[1]);
            close(started[0]);
            char byte = static_cast<char>(Autoprobe_disableUnlessAutoAttach());
            ssize_t written = write(started[1], &byte, 1);
            (void)written;
            // Runs until the test closes its end: then killed, without its stop.
            ssize_t got = read(hold[0], &byte, 1);
            (void)got;
            _exit(0);
        }
        close(hold[0]);
        close(started[1]);
        char byte = 0;
        bool ok = read(started[0], &byte, 1) == 1 && byte == 1;
        close(started[0]);
        return ok;
    }
    void kill()
    {
        if (pid <= 0)
            return;
        close(hold[1]);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    ~RunningOwner() { kill(); }
};

TEST_F(AutoprobeTest, SwitchOffWritesOneZeroByteAndRestoreWritesBackWhatItFound)
{
    load("");
    setAttribute("1\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    // A single byte over the first one: the line feed is still the file's.
    EXPECT_EQ(readFile(attribute), "0\n");
    setAttribute(readFile(attribute));
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(readFile(attribute), "1\n");
    EXPECT_EQ(log(), "");
}

TEST_F(AutoprobeTest, SavedValueGoesBackEvenWhenAutoAttachWasSetWhileRunning)
{
    load("AutoAttachToKernel=0\n");
    setAttribute("1\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_EQ(readFile(attribute), "0\n");
    // A client's custom event sets the key while the server runs.
    Config_setString("AutoAttachToKernel", "1");
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(readFile(attribute), "1\n");

    // Put back once: a later run that leaves the kernel alone writes nothing at its stop.
    setAttribute("0\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_FALSE(written());
    EXPECT_EQ(log(), "");
}

TEST_F(AutoprobeTest, AlreadyOffIsNeitherWrittenAtStartNorAtStop)
{
    load("");
    setAttribute("0\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_FALSE(written());
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_FALSE(written());
    EXPECT_EQ(readFile(attribute), "0\n");
}

TEST_F(AutoprobeTest, KernelLeftAloneWhenAutoAttachIsOnOrThePlatformDoesNotManageIt)
{
    struct Case {
        const char *config;
        const char *platformDefault;
        bool manages;
    } cases[] = {
        {"AutoAttachToKernel=1\n", "0", true},
        {"", "1", true},
        {"AutoAttachToKernel=0\n", "0", false},
    };
    load("");
    for (const Case &c : cases) {
        Config_shutdown();
        loaded = false;
        load(c.config);
        Platform_info()->defaultAutoAttachToKernel = c.platformDefault;
        Platform_info()->managesAutoprobe = c.manages;
        setAttribute("1\n");
        EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1) << c.config << c.platformDefault;
        Autoprobe_restoreUnlessAutoAttach();
        EXPECT_FALSE(written()) << c.config << c.platformDefault;
        // Not even read: a missing attribute goes unnoticed.
        unlink(attribute.c_str());
        EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
        Autoprobe_restoreUnlessAutoAttach();
    }
    EXPECT_EQ(log(), "");
}

TEST_F(AutoprobeTest, FailuresToReadOrWriteStopTheStart)
{
    load("");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 0);
    EXPECT_NE(log().find("Error 2 opening auto_probe to obtain the current value. Do you have usb support in your "
                         "kernel?"),
              std::string::npos)
        << log();

    setAttribute("");
    EXPECT_EQ(Autoprobe_read(), 0);
    EXPECT_NE(log().find("reading auto_probe"), std::string::npos) << log();

    // A directory opens for reading but neither reads nor opens for writing.
    unlink(attribute.c_str());
    ASSERT_EQ(mkdir(attribute.c_str(), 0755), 0);
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 0);
    EXPECT_NE(log().find("Error 21 reading auto_probe, Is a directory"), std::string::npos) << log();
    EXPECT_EQ(Autoprobe_write('0'), 0);
    EXPECT_NE(log().find("Error 21 opening auto_probe failed, Is a directory"), std::string::npos) << log();
}

// The value found is recorded under /run until the stop puts it back, with the run that owns
// it: a run that is killed leaves the record, and the next start restores from it, not from
// the 0 it finds.
TEST_F(AutoprobeTest, AStartAfterAKilledRunRestoresTheValueFoundBeforeIt)
{
    load("");
    setAttribute("1\n");
    pid_t killed = runKilled([this] {
        EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
        EXPECT_FALSE(Autoprobe_leftByAnUnstoppedRun());
    });
    EXPECT_EQ(readFile(record), "1 " + std::to_string(killed) + " " + kBootId + "\n");
    // The next start finds autoprobe off and the record.
    EXPECT_EQ(readFile(attribute), "0\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_TRUE(Autoprobe_leftByAnUnstoppedRun());
    EXPECT_EQ(readFile(record), "1 " + std::to_string(getpid()) + " " + kBootId + "\n") << "now this run's";
    EXPECT_NE(log().find("Warning, the last run ended without its stop: driver autoprobe goes back to 1"),
              std::string::npos)
        << log();
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(readFile(attribute), "1\n");
    EXPECT_EQ(access(record.c_str(), F_OK), -1) << "a clean stop removes the record";

    // A clean run leaves nothing for the next one.
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_FALSE(Autoprobe_leftByAnUnstoppedRun());
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(readFile(attribute), "1\n");
}

// The value alone, as runs wrote it before they named themselves in the record.
TEST_F(AutoprobeTest, ARecordOfTheValueAloneIsStillRecovered)
{
    load("");
    setAttribute("0\n");
    writeFile(record, "1\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_TRUE(Autoprobe_leftByAnUnstoppedRun());
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(readFile(attribute), "1\n");
    EXPECT_EQ(access(record.c_str(), F_OK), -1);
}

TEST_F(AutoprobeTest, AStartThatLeavesTheKernelAlonePutsBackWhatAKilledRunLeftOff)
{
    load("");
    setAttribute("1\n");
    runKilled([] { EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1); });
    // The next run keeps autoprobe on.
    Config_setString("AutoAttachToKernel", "1");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_EQ(readFile(attribute), "1\n");
    EXPECT_EQ(access(record.c_str(), F_OK), -1);
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(readFile(attribute), "1\n");
}

// A second start beside a run that has autoprobe off stops before it touches anything,
// whatever its own configuration says; once that run is gone, its record is taken over.
TEST_F(AutoprobeTest, ARunningOwnerStopsEveryOtherStartUntilItIsGone)
{
    load("");
    setAttribute("1\n");
    RunningOwner owner;
    ASSERT_TRUE(owner.start());
    const std::string ownerRecord = readFile(record);
    ASSERT_EQ(ownerRecord, "1 " + std::to_string(owner.pid) + " " + kBootId + "\n");
    const std::string refusal = "Error, twusbd already runs as process " + std::to_string(owner.pid) +
                                " with driver autoprobe off (" AUTOPROBE_RECORD_PATH
                                "): this start stops and changes nothing";
    for (const char *autoAttach : {"0", "1"}) {
        SCOPED_TRACE(autoAttach);
        Config_setString("AutoAttachToKernel", autoAttach);
        setAttribute("0\n");
        EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 0);
        EXPECT_NE(log().find(refusal), std::string::npos) << log();
        EXPECT_FALSE(written()) << "autoprobe turned on under the running owner";
        EXPECT_EQ(readFile(record), ownerRecord);
        EXPECT_EQ(log().find("the last run ended without its stop"), std::string::npos);
        // A failed start's restore puts nothing back.
        Autoprobe_restoreUnlessAutoAttach();
        EXPECT_FALSE(written());
    }

    owner.kill();
    Config_setString("AutoAttachToKernel", "0");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_TRUE(Autoprobe_leftByAnUnstoppedRun());
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(readFile(attribute), "1\n");
    EXPECT_EQ(access(record.c_str(), F_OK), -1);
}

// A start whose switch-off fails after the record was written undoes that record, and only
// that: a record a killed run left stays for the next start.
TEST_F(AutoprobeTest, AFailedSwitchOffUndoesOnlyItsOwnRecord)
{
    load("");
    // Reads, but takes no write, even from root.
    unlink(attribute.c_str());
    ASSERT_EQ(symlink("/proc/version", attribute.c_str()), 0);
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 0);
    EXPECT_EQ(access(record.c_str(), F_OK), -1) << "this start's own record stays behind";

    writeFile(record, "1\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 0);
    EXPECT_EQ(readFile(record).substr(0, 1), "1") << "the killed run's record is gone";
}

TEST_F(AutoprobeTest, TheCrashPathPutsTheSavedValueBackAndRemovesTheRecord)
{
    load("");
    setAttribute("1\n");
    Autoprobe_restoreAfterCrash();
    EXPECT_FALSE(written()) << "nothing saved, nothing written";
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_EQ(readFile(attribute), "0\n");
    Autoprobe_restoreAfterCrash();
    EXPECT_EQ(readFile(attribute), "1\n");
    EXPECT_EQ(access(record.c_str(), F_OK), -1) << "the next start would warn of a run without its stop";
    Autoprobe_restoreUnlessAutoAttach();

    // A value that cannot be put back leaves the record for the next start to try again.
    setAttribute("1\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    unlink(attribute.c_str());
    ASSERT_EQ(mkdir(attribute.c_str(), 0755), 0);
    Autoprobe_restoreAfterCrash();
    EXPECT_EQ(readFile(record).substr(0, 2), "1 ");
}

TEST_F(AutoprobeTest, AnUnwritableRecordIsAWarningNotAFailedStart)
{
    load("");
    setAttribute("1\n");
    ASSERT_EQ(system((std::string("rm -rf ") + dir + "/run").c_str()), 0);
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_EQ(readFile(attribute), "0\n");
    EXPECT_NE(log().find("Warning, error 2 recording driver autoprobe's value"), std::string::npos) << log();
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(readFile(attribute), "1\n");
}

TEST_F(AutoprobeTest, WriteLeavesAnAttributeThatHoldsTheValueUntouched)
{
    setAttribute("1");
    EXPECT_EQ(Autoprobe_write('1'), 1);
    EXPECT_FALSE(written());
    EXPECT_EQ(Autoprobe_write('0'), 1);
    EXPECT_TRUE(written());
    EXPECT_EQ(readFile(attribute), "0");
}

}
