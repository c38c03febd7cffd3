// Writing config.ini back: the writer thread, the flush at shutdown, atomic rewrites,
// failed writes, modes, symbolic links and locating the file.
#include "config_fixture.h"

#include "runtime/config.h"
#include "runtime/util.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs step with files limited to limit bytes, which also works without privileges: a
// write past the limit fails with EFBIG instead of ending the process.
void withFileSizeLimit(rlim_t limit, const std::function<void()> &step)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    step();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_DFL);
}

using ConfigFileTest = ConfigFixture;
using Clock = std::chrono::steady_clock;

size_t LogCount(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

TEST_F(ConfigFileTest, RewriteDropsCommentsAndPutsTheChangeLast)
{
    load("# a comment\nA=1\nno equals\nB=2\tcut\nC=3\n");
    Config_flush();
    EXPECT_EQ(readFile(configPath), "# a comment\nA=1\nno equals\nB=2\tcut\nC=3\n"); // untouched while clean
    Config_setString("a", "changed");
    Config_flush();
    EXPECT_EQ(readFile(configPath), "B=2\nC=3\na=changed\n");
    EXPECT_FALSE(Config_isDirty());
}

// The rewrite from memory keeps the format (comments go), but lines an administrator
// added while the server ran are never lost without a word: the edited file is kept as
// config.ini.bak, with its owner and mode, before the rewrite. A later edit never
// replaces a copy kept before: it goes to the next free config.ini.bak.N.
TEST_F(ConfigFileTest, AFileEditedWhileTheServerRanIsKeptAndNoKeptCopyIsReplaced)
{
    const std::string backup = configPath + ".bak";
    auto warning = [this](const std::string &kept) {
        return "LOG_WARNING Warning, " + configPath +
               " was changed since the server read or wrote it; that file is kept as " + kept +
               " before the server rewrites " + configPath + "\n";
    };
    load("PingTimeout=10\n");
    ASSERT_EQ(chmod(configPath.c_str(), 0640), 0);
    ASSERT_EQ(chown(configPath.c_str(), 12345, 23456), 0);
    Config_setString("ServerName", "Lab");
    Config_flush();
    EXPECT_NE(access(backup.c_str(), F_OK), 0) << "the file was as the server read it";
    EXPECT_EQ(readFile(configPath), "PingTimeout=10\nServerName=Lab\n");

    const std::string edited = "PingTimeout=10\nServerName=Lab\n# added by hand\nAllowedDevices=1234/5678\n";
    writeFile(configPath, edited);
    Config_setString("UseAVAHI", "0");
    Config_flush();
    EXPECT_EQ(readFile(backup), edited);
    struct stat st;
    ASSERT_EQ(stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    EXPECT_EQ(readFile(configPath), "PingTimeout=10\nServerName=Lab\nUseAVAHI=0\n")
        << "the format stays: rewritten from memory";
    EXPECT_EQ(LogCount(log(), warning(backup)), 1u) << log();

    // The next rewrite of an untouched file keeps the backup as it is.
    Config_setString("HideClientInfo", "1");
    Config_flush();
    EXPECT_EQ(readFile(backup), edited);
    EXPECT_EQ(LogCount(log(), "was changed since"), 1u);

    // A second edit is kept beside the first, which stays.
    for (int n = 1; n <= 2; n++) {
        const std::string again = "# edit " + std::to_string(n) + "\n" + readFile(configPath);
        writeFile(configPath, again);
        Config_setString("TraceMsgs", std::to_string(n % 2).c_str());
        Config_flush();
        std::string numbered = backup + "." + std::to_string(n);
        EXPECT_EQ(readFile(numbered), again);
        EXPECT_EQ(LogCount(log(), warning(numbered)), 1u) << log();
    }
    EXPECT_EQ(readFile(backup), edited);
}

// The first rewrite of a file that holds text the rewrite drops keeps that file first,
// the way an edited file is kept: a file's comments are not lost to the first client that
// sets a nickname. A file the rewrite loses nothing of is not kept.
TEST_F(ConfigFileTest, FirstRewriteOfAFileWithTextItDropsKeepsThatFile)
{
    const std::string backup = configPath + ".bak";
    struct {
        const char *what;
        std::string content;
        bool kept;
    } cases[] = {
        {"only settings read", "TCPPort=7000\n\nPingTimeout=10\r\n  \n", false},
        {"a comment", "# mine\nTCPPort=7000\n", true},
        {"a line without =", "TCPPort 7000\n", true},
        {"text cut from a value", "TCPPort=7000\tseven thousand\n", true},
        {"a name nothing reads", "Note=bench 3\n", false},
        {"a byte-order mark", "\xEF\xBB\xBFTCPPort=7000\n", true},
        {"a line too long", "ServerName=" + std::string(5000, 's') + "\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(backup.c_str());
        load(c.content.c_str());
        ASSERT_EQ(chmod(configPath.c_str(), 0604), 0);
        Config_setString("DeviceNicknames", "Printer,04b8,0005,0");
        Config_flush();
        ASSERT_NE(readFile(configPath), c.content);
        if (!c.kept) {
            EXPECT_NE(access(backup.c_str(), F_OK), 0);
            EXPECT_EQ(LogCount(log(), "before the server rewrites"), 0u) << log();
            Config_shutdown();
            continue;
        }
        EXPECT_EQ(readFile(backup), c.content);
        struct stat st;
        ASSERT_EQ(stat(backup.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        EXPECT_EQ(LogCount(log(), "LOG_WARNING Warning, " + configPath +
                                      " holds text a rewrite drops (comments, lines without \"=\" or text cut from a "
                                      "value); that file is kept as " +
                                      backup + " before the server rewrites " + configPath + "\n"),
                  1u)
            << log();
        // Later rewrites drop nothing more: no second copy.
        Config_setString("DeviceNicknames", "");
        Config_flush();
        EXPECT_EQ(readFile(backup), c.content);
        EXPECT_EQ(access((backup + ".1").c_str(), F_OK), -1);
        Config_shutdown();
        writeFile(logPath, "");
    }
    loaded = false;
}

// A copy from an earlier run is never replaced: the next free name takes the new one, and
// a copy already holding the same text is used as it is.
TEST_F(ConfigFileTest, AKeptCopyFromAnEarlierRunIsNeverReplaced)
{
    const std::string backup = configPath + ".bak";
    writeFile(backup, "earlier\n");
    writeFile(backup + ".1", "# mine\n");
    load("# mine\n");
    Config_setString("ServerName", "Lab");
    Config_flush();
    EXPECT_EQ(readFile(backup), "earlier\n");
    EXPECT_EQ(access((backup + ".2").c_str(), F_OK), -1) << "the same text is kept once";
    EXPECT_NE(log().find("that file is kept as " + backup + ".1 before"), std::string::npos) << log();

    Config_shutdown();
    load("# other\n");
    Config_setString("ServerName", "Lab");
    Config_flush();
    EXPECT_EQ(readFile(backup), "earlier\n");
    EXPECT_EQ(readFile(backup + ".1"), "# mine\n");
    EXPECT_EQ(readFile(backup + ".2"), "# other\n");
}

// Names the server does not read (a custom event, an old key, a typo) are written back by
// every rewrite: run after run changes the file without keeping a single copy of it.
TEST_F(ConfigFileTest, RunsThatRewriteNamesTheServerDoesNotReadKeepNoCopies)
{
    writeFile(configPath, "MyEvent=on\nOldKey=1\nPingIntervall=3\nTCPPort=7000\n");
    for (int run = 1; run <= 4; run++) {
        SCOPED_TRACE(run);
        load(nullptr);
        Config_setString("DeviceNicknames", ("Printer,04b8,0005," + std::to_string(run)).c_str());
        Config_shutdown();
        loaded = false;
        EXPECT_EQ(readFile(configPath),
                  "MyEvent=on\nOldKey=1\nPingIntervall=3\nTCPPort=7000\nDeviceNicknames=Printer,04b8,0005," +
                      std::to_string(run) + "\n");
    }
    EXPECT_NE(access((configPath + ".bak").c_str(), F_OK), 0);
    EXPECT_EQ(LogCount(log(), "is kept as"), 0u) << log();
}

// Once every name for a kept copy is taken, the oldest copy gives way: the change is still
// written, not left pending for good.
TEST_F(ConfigFileTest, WithEveryKeptCopyNameTakenTheOldestCopyIsReplaced)
{
    const std::string backup = configPath + ".bak";
    const std::string oldest = backup + ".500";
    for (int n = 0; n <= 999; n++) {
        std::string name = n == 0 ? backup : backup + "." + std::to_string(n);
        writeFile(name, "copy " + std::to_string(n) + "\n");
        // A day apart from the others, whatever the clock's resolution.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + (n == 500 ? 0 : 86400 + n), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    }
    load("# mine\nTCPPort=7000\n");
    Config_setString("ServerName", "Lab");
    Config_flush();
    EXPECT_FALSE(Config_isDirty()) << log();
    EXPECT_EQ(readFile(configPath), "TCPPort=7000\nServerName=Lab\n");
    EXPECT_EQ(readFile(oldest), "# mine\nTCPPort=7000\n");
    EXPECT_EQ(readFile(backup + ".499"), "copy 499\n");
    EXPECT_EQ(readFile(backup + ".999"), "copy 999\n");
    EXPECT_EQ(LogCount(log(), "LOG_WARNING Warning, every name for a kept copy of " + configPath +
                                  " is taken (up to .bak.999); the oldest, " + oldest + ", is replaced\n"),
              1u)
        << log();
    EXPECT_EQ(LogCount(log(), "that file is kept as " + oldest + " before"), 1u) << log();
}

TEST_F(ConfigFileTest, AFileCreatedWhileTheServerRanIsKeptAsBak)
{
    load(nullptr);
    writeFile(configPath, "TCPPort=7000\n");
    Config_setString("ServerName", "Lab");
    Config_shutdown();
    loaded = false;
    EXPECT_EQ(readFile(configPath + ".bak"), "TCPPort=7000\n");
    EXPECT_EQ(readFile(configPath), "ServerName=Lab\n");
}

// The writer writes every 5 seconds; the bound is six of its rounds, so that a loaded
// machine (or a sanitizer) does not fail the test, while a writer that only writes at
// the stop, or a minute late, still does.
constexpr auto kWriterWriteBound = std::chrono::seconds(30);

TEST_F(ConfigFileTest, WriterThreadWritesAChangeWithinAFewOfItsRounds)
{
    load("A=1\n");
    ASSERT_EQ(Config_startWriter(), 0);
    auto start = Clock::now();
    Config_setString("Changed", "yes");
    bool written = false;
    while (!written && Clock::now() - start < kWriterWriteBound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        written = readFile(configPath).find("Changed=yes\n") != std::string::npos;
    }
    EXPECT_TRUE(written) << readFile(configPath);
}

TEST_F(ConfigFileTest, ShutdownFlushesAtOnceAndStopsTheWriterPromptly)
{
    load("A=1\n");
    ASSERT_EQ(Config_startWriter(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the writer is in its wait
    Config_setString("Last", "change");
    auto start = Clock::now();
    Config_shutdown();
    loaded = false;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(readFile(configPath), "A=1\nLast=change\n");
}

TEST_F(ConfigFileTest, ShutdownWithoutWriterStillFlushes)
{
    load(nullptr);
    Config_setString("Created", "1");
    Config_shutdown();
    loaded = false;
    EXPECT_EQ(readFile(configPath), "Created=1\n");
}

TEST_F(ConfigFileTest, NewFileIsPrivateAndAnExistingFileKeepsItsMode)
{
    umask(022);
    load(nullptr);
    Config_setString("Secret", "x");
    Config_flush();
    struct stat st;
    ASSERT_EQ(stat(configPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(chmod(configPath.c_str(), 0640), 0);
    Config_setString("Secret", "y");
    Config_flush();
    ASSERT_EQ(stat(configPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(configPath), "Secret=y\n");
}

TEST_F(ConfigFileTest, SymlinkedPathIsWrittenThroughTheLink)
{
    std::string real = std::string(dir) + "/real.ini";
    writeFile(real, "A=1\n");
    ASSERT_EQ(symlink(real.c_str(), configPath.c_str()), 0);
    load(nullptr);
    Config_setString("B", "2");
    Config_flush();
    struct stat st;
    ASSERT_EQ(lstat(configPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(real), "A=1\nB=2\n");
}

TEST_F(ConfigFileTest, RelativePathIsMadeAbsoluteAtLoad)
{
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir), 0);
    writeFile("relative.ini", "A=1\n");
    EXPECT_EQ(Config_load("relative.ini", false), 1);
    loaded = true;
    EXPECT_EQ(std::string(Config_getPath()), std::string(dir) + "/relative.ini");
    // After the working directory changes (as daemonising does), changes reach the same file.
    ASSERT_EQ(chdir("/"), 0);
    Config_setString("B", "2");
    Config_flush();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(readFile(std::string(dir) + "/relative.ini"), "A=1\nB=2\n");
    EXPECT_NE(access("/relative.ini", F_OK), 0);
}

// The config.ini beside this test's executable, set aside for the test and put back after:
// no other test of this directory locates its file.
struct FileBesideExecutable {
    std::string path;
    bool existed = false;
    std::string earlier;
    FileBesideExecutable()
    {
        char exe[4096];
        int length = Util_exePath(exe, sizeof exe - 1);
        if (length <= 0)
            return;
        exe[length] = '\0';
        path = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/config.ini";
        existed = access(path.c_str(), F_OK) == 0;
        if (existed)
            earlier = readFile(path);
        unlink(path.c_str());
    }
    ~FileBesideExecutable()
    {
        unlink(path.c_str());
        if (existed)
            writeFile(path, earlier);
    }
};

TEST_F(ConfigFileTest, LocatedFileIsCreatedBesideTheExecutableForItsOwnerOnly)
{
    FileBesideExecutable beside;
    ASSERT_FALSE(beside.path.empty());
    // Even with nothing masked, the created file keeps its commands and password private.
    mode_t savedMask = umask(0);
    int result = Config_load(nullptr, true);
    umask(savedMask);
    ASSERT_EQ(result, 1);
    loaded = true;
    EXPECT_EQ(std::string(Config_getPath()), beside.path);
    struct stat st;
    ASSERT_EQ(stat(beside.path.c_str(), &st), 0); // the probe created it
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(log().find("Using configuration " + beside.path), std::string::npos) << log();
}

TEST_F(ConfigFileTest, LocatingKeepsAnExistingFileItsTextAndItsMode)
{
    FileBesideExecutable beside;
    ASSERT_FALSE(beside.path.empty());
    writeFile(beside.path, "Kept=1\n");
    ASSERT_EQ(chmod(beside.path.c_str(), 0640), 0);
    ASSERT_EQ(Config_load(nullptr, false), 1);
    loaded = true;
    EXPECT_EQ(get("Kept"), "1");
    struct stat st;
    ASSERT_EQ(stat(beside.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(beside.path), "Kept=1\n");
}

// A tiny tmpfs that a rewrite cannot fit in: the old file stays byte-identical, the change
// stays pending and is written once there is room, and the error is logged once.
TEST_F(ConfigFileTest, FailedRewriteOnAFullDiskLeavesTheOldFileIntact)
{
    std::string mountPoint = std::string(dir) + "/tiny";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k"), 0)
        << "this test needs to mount a tmpfs (run as root): " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};

    std::string path = mountPoint + "/config.ini";
    std::string original = "# keep me\nA=1\nB=" + std::string(2000, 'b') + "\n";
    writeFile(path, original);
    // Fill the rest of the file system.
    std::string filler = mountPoint + "/filler";
    {
        FILE *file = fopen(filler.c_str(), "w");
        ASSERT_TRUE(file);
        std::string block(1024, 'f');
        while (fwrite(block.data(), 1, block.size(), file) == block.size() && fflush(file) == 0) {
        }
        fclose(file);
    }
    ASSERT_EQ(Config_load(path.c_str(), false), 1);
    loaded = true;
    Config_setString("C", std::string(4000, 'c').c_str());
    Config_flush();
    EXPECT_EQ(readFile(path), original);
    EXPECT_TRUE(Config_isDirty());
    Config_flush();
    std::string text = log();
    std::string message = "Error 28 updating " + path + ", No space left on device";
    size_t first = text.find(message);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(message, first + 1), std::string::npos) << "logged twice: " << text;
    // No temporary file is left behind.
    std::string listing;
    FILE *ls = popen(("ls -A " + mountPoint).c_str(), "r");
    ASSERT_TRUE(ls);
    char buf[256];
    while (fgets(buf, sizeof buf, ls))
        listing += buf;
    pclose(ls);
    EXPECT_EQ(listing, "config.ini\nfiller\n");

    ASSERT_EQ(unlink(filler.c_str()), 0);
    Config_flush();
    EXPECT_FALSE(Config_isDirty());
    EXPECT_EQ(readFile(path), "A=1\nB=" + std::string(2000, 'b') + "\nC=" + std::string(4000, 'c') + "\n");
}

// A write cut short (here by the file size limit, which also works without privileges)
// leaves the old file as it was.
TEST_F(ConfigFileTest, WriteErrorMidFileLeavesTheOldFileIntact)
{
    std::string original = "# keep me\nA=" + std::string(3000, 'a') + "\n";
    load(original.c_str());
    Config_setString("B", std::string(4000, 'b').c_str());
    withFileSizeLimit(5000, [] { Config_flush(); });
    EXPECT_EQ(readFile(configPath), original);
    EXPECT_TRUE(Config_isDirty());
    EXPECT_NE(log().find("Error 27 updating " + configPath), std::string::npos) << log();
    Config_flush();
    EXPECT_EQ(readFile(configPath), "A=" + std::string(3000, 'a') + "\nB=" + std::string(4000, 'b') + "\n");
}

// A change that cannot reach the file by the stop is lost with the process: the stop says
// which settings, and says nothing of those an earlier rewrite wrote.
TEST_F(ConfigFileTest, ChangesTheStopCannotWriteAreNamedInAnError)
{
    load("A=1\n");
    Config_setString("Early", "written");
    Config_flush();
    ASSERT_FALSE(Config_isDirty());
    Config_setString("B", std::string(4000, 'b').c_str());
    Config_setString("C", std::string(4000, 'c').c_str());
    Config_setString("ServerName", "box");
    Config_setString("b", std::string(4000, 'B').c_str()); // the same setting, named once
    Config_remove("A");
    std::string written = readFile(configPath);
    withFileSizeLimit(5000, [this] {
        Config_shutdown();
        loaded = false;
    });
    EXPECT_EQ(readFile(configPath), written);
    std::string text = log();
    EXPECT_EQ(LogCount(text, " Error, " + configPath + " could not be written (File too large): the changes to B, C, "
                                 "ServerName, A are lost at this stop\n"),
              1u)
        << text;
    // A stop that writes every change has nothing to report.
    load(nullptr);
    Config_setString("D", "1");
    Config_shutdown();
    loaded = false;
    EXPECT_EQ(LogCount(log(), "are lost at this stop"), 1u) << log();
}

} // namespace
