// The kernel's driver autoprobe switch, against a temporary sysfs tree.
#include "runtime/config_fixture.h"

#include "runtime/platform.h"
#include "usb/autoprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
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
        std::string cmd = std::string("mkdir -p ") + dir + "/sys/bus/usb " + dir + "/run";
        ASSERT_EQ(system(cmd.c_str()), 0);
        attribute = std::string(dir) + "/sys/bus/usb/drivers_autoprobe";
        record = std::string(dir) + AUTOPROBE_RECORD_PATH;
    }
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

// The value found is recorded under /run until the stop puts it back: a run that is killed
// leaves the record, and the next start restores from it, not from the 0 it finds.
TEST_F(AutoprobeTest, AStartAfterAKilledRunRestoresTheValueFoundBeforeIt)
{
    load("");
    setAttribute("1\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_EQ(readFile(record), "1\n");
    EXPECT_FALSE(Autoprobe_leftByAnUnstoppedRun());
    // Killed here: no restore. The next start finds autoprobe off and the record.
    EXPECT_EQ(readFile(attribute), "0\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_TRUE(Autoprobe_leftByAnUnstoppedRun());
    EXPECT_EQ(readFile(record), "1\n");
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

TEST_F(AutoprobeTest, AStartThatLeavesTheKernelAlonePutsBackWhatAKilledRunLeftOff)
{
    load("");
    setAttribute("1\n");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    // Killed; the next run keeps autoprobe on.
    Config_setString("AutoAttachToKernel", "1");
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_EQ(readFile(attribute), "1\n");
    EXPECT_EQ(access(record.c_str(), F_OK), -1);
    Autoprobe_restoreUnlessAutoAttach();
    EXPECT_EQ(readFile(attribute), "1\n");
}

TEST_F(AutoprobeTest, TheCrashHandlerPutsTheSavedValueBack)
{
    load("");
    setAttribute("1\n");
    Autoprobe_restoreAfterCrash();
    EXPECT_FALSE(written()) << "nothing saved, nothing written";
    EXPECT_EQ(Autoprobe_disableUnlessAutoAttach(), 1);
    EXPECT_EQ(readFile(attribute), "0\n");
    Autoprobe_restoreAfterCrash();
    EXPECT_EQ(readFile(attribute), "1\n");
    // The record stays for the next start, which also clears what else the crash left.
    EXPECT_EQ(readFile(record), "1\n");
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
