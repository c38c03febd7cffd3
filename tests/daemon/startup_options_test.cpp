// The command line as the option parser leaves it in StartupOptions: paths made absolute
// before the daemon changes to "/", a repeated -r that lets go of the earlier file, and the
// words after the options.
#include "daemon/startup.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "twusbd");
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return Startup_parseOptions(static_cast<int>(args.size()), argv.data());
}

// How many of this process's descriptors are open on the file.
int openDescriptorsOn(const std::string &path)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (struct dirent *entry = readdir(dir)) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path)
            count++;
    }
    closedir(dir);
    return count;
}

struct StartupOptionsTest : ::testing::Test {
    char dir[64] = "/tmp/twusbd-options-XXXXXX";
    char savedCwd[PATH_MAX] = "";

    void SetUp() override
    {
        ASSERT_TRUE(mkdtemp(dir));
        ASSERT_TRUE(getcwd(savedCwd, sizeof savedCwd));
        *Startup_options() = StartupOptions{};
    }
    void TearDown() override
    {
        FILE *file = Startup_options()->logFile;
        if (file && file != stdout && file != stderr)
            fclose(file);
        *Startup_options() = StartupOptions{};
        ASSERT_EQ(chdir(savedCwd), 0);
        ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }
};

TEST_F(StartupOptionsTest, RelativeNodeDirectoryAndConfigurationAreMadeAbsolute)
{
    ASSERT_EQ(chdir(dir), 0);
    ASSERT_EQ(parse({"-d", "nodes", "-c", "conf/config.ini"}), 2);
    EXPECT_EQ(std::string(Startup_options()->nodeDir), std::string(dir) + "/nodes");
    EXPECT_EQ(std::string(Startup_options()->configPath), std::string(dir) + "/conf/config.ini");

    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(parse({"-d", "nodes", "-c", "/etc/twusbd/config.ini"}), 2);
    EXPECT_EQ(std::string(Startup_options()->nodeDir), "/nodes");
    EXPECT_EQ(std::string(Startup_options()->configPath), "/etc/twusbd/config.ini");
}

TEST_F(StartupOptionsTest, RepeatedLogFileOptionClosesTheEarlierFile)
{
    std::string first = std::string(dir) + "/first.log";
    std::string second = std::string(dir) + "/second.log";
    ASSERT_EQ(parse({"-r", first, "-r", second}), 2);
    EXPECT_EQ(openDescriptorsOn(first), 0) << "the first log file is still open";
    EXPECT_EQ(openDescriptorsOn(second), 1);
    // A standard stream that follows a file also lets go of the file, and is not closed itself.
    ASSERT_EQ(parse({"-r", first, "-r", "stdout"}), 2);
    EXPECT_EQ(openDescriptorsOn(first), 0);
    EXPECT_EQ(Startup_options()->logFile, stdout);
}

// The words after the options are kept for the start's warning, each parse's own: a parse
// without them leaves none from an earlier one.
TEST_F(StartupOptionsTest, WordsAfterTheOptionsAreKeptForTheStartAndOnlyUntilTheNextParse)
{
    struct {
        std::vector<std::string> args;
        const char *strayWords;
    } cases[] = {
        {{"-i", "config.ini", "extra"}, "config.ini extra"},
        {{"-i"}, ""},
        // Options after the first word are words too: parsing stops there.
        {{"config.ini", "-i"}, "config.ini -i"},
        {{}, ""},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(parse(c.args), 2) << c.strayWords;
        EXPECT_EQ(Startup_strayWords(), c.strayWords);
    }
}

} // namespace
