// A crash of the real daemon, logging to syslog as the service does: it ends by the crash's
// signal, also when the heap is broken, and leaves driver autoprobe on and nothing for the
// next start to undo.
#include "system/daemon_process.h"
#include "system/private_run_tree.h"
#include "system/startup_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using CrashSystemTest = PrivateRunTree;

const std::string kSettings = "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=1\nUseAVAHIServiceFile=1\n"
                              "AutoAttachToKernel=0\n";

// The time a crashed daemon gets to end. The crash path takes milliseconds; a daemon whose
// crash path waits for a lock never ends.
constexpr double kHangGuardSeconds = 30;

TEST_F(CrashSystemTest, ACrashEndsTheDaemonByItsSignalWithAutoprobeBackAndNothingLeft)
{
    struct Case {
        const char *name;
        int signal;           // the signal the test sends; 0: the heap is corrupted instead
        int endsBy;           // the signal that ends the daemon
        const char *lineText; // in the crash line on standard error
    } cases[] = {
        // glibc finds the corruption inside free() and aborts with its arena lock held.
        {"a heap corruption found in free()", 0, SIGABRT, "caught signal 6 (Aborted)"},
        {"SIGSEGV", SIGSEGV, SIGSEGV, "caught signal 11 (Segmentation fault)"},
        {"SIGILL", SIGILL, SIGILL, "caught signal 4 (Illegal instruction)"},
        {"SIGBUS", SIGBUS, SIGBUS, "caught signal 7 (Bus error)"},
        {"SIGABRT", SIGABRT, SIGABRT, "caught signal 6 (Aborted)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
#ifdef TWUSBD_SANITIZED
        // A sanitizer's own allocator sees the overrun first, and its runtime must come
        // before any preloaded library.
        if (c.signal == 0)
            continue;
#endif
        DaemonProcess daemon;
        std::string config = daemon.writeFile("config.ini", kSettings);
        std::string trigger = daemon.dir + "/corrupt-now";
        std::vector<std::string> corrupting = {"/usr/bin/env", "LD_PRELOAD=" TWUSBD_HEAP_CORRUPTION_SHIM,
                                               "TWUSBD_CORRUPT_TRIGGER=" + trigger};
        // No -r: the log goes to syslog, whose writer allocates.
        daemon.start({"-c", config}, c.signal == 0 ? corrupting : std::vector<std::string>{});
        ASSERT_TRUE(DaemonProcess_waitForText(daemon.stdoutPath, "press CTRL-C to stop", 20)) << daemon.err();
        ASSERT_EQ(autoprobe(), '0');
        ASSERT_TRUE(exists(kAutoprobeRecord));
        ASSERT_TRUE(exists(kServiceFile));

        if (c.signal == 0)
            daemon.writeFile("corrupt-now", "");
        else
            daemon.signal(c.signal);
        ASSERT_TRUE(daemon.wait(kHangGuardSeconds)) << "the crashed daemon hangs: " << daemon.err();
        ASSERT_TRUE(WIFSIGNALED(daemon.status)) << daemon.status;
        EXPECT_EQ(WTERMSIG(daemon.status), c.endsBy);
        EXPECT_NE(daemon.err().find(std::string("Tarnwick 3.3.9 ") + c.lineText +
                                    " and must exit. Sorry for the inconvenience, please contact "),
                  std::string::npos)
            << daemon.err();
        EXPECT_EQ(autoprobe(), '1') << "driver autoprobe stays off after the crash";
        EXPECT_FALSE(exists(kAutoprobeRecord));
        EXPECT_FALSE(exists(kServiceFile)) << "clients are still sent to the crashed server";

        // The next start finds nothing left to undo.
        DaemonProcess next;
        std::string log = logOfACleanRun(next, next.writeFile("config.ini", kSettings));
        EXPECT_EQ(log.find("the last run ended without its stop"), std::string::npos) << log;
        EXPECT_EQ(log.find("left by the last run"), std::string::npos) << log;
        EXPECT_EQ(autoprobe(), '1');
    }
}

// The crash line reaches a -r log file too, in the logger's own form.
TEST_F(CrashSystemTest, TheCrashLineIsWrittenToTheLogFile)
{
    DaemonProcess daemon;
    std::string log = daemon.dir + "/log.txt";
    daemon.start({"-r", log, "-c", daemon.writeFile("config.ini", kSettings)});
    ASSERT_TRUE(DaemonProcess_waitForText(daemon.stdoutPath, "press CTRL-C to stop", 20)) << daemon.err();
    daemon.signal(SIGSEGV);
    ASSERT_TRUE(daemon.wait(kHangGuardSeconds));
    ASSERT_TRUE(WIFSIGNALED(daemon.status));
    EXPECT_EQ(WTERMSIG(daemon.status), SIGSEGV);
    std::string text = DaemonProcess_readFile(log);
    EXPECT_NE(text.find(" LOG_ERR     Tarnwick 3.3.9 caught signal 11 (Segmentation fault) and must exit. Sorry for "
                        "the inconvenience, please contact twusbd-support@maintainers.example for help\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(autoprobe(), '1');
}

} // namespace
