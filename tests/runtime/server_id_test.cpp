// The server identifier: stable per machine, a uuid text, never the raw machine id.
#include "config_fixture.h"

#include "runtime/platform.h"
#include "runtime/server_id.h"

#include <cctype>
#include <sys/stat.h>

namespace {

// Points the platform root at a tree under the fixture directory with empty /etc and /var/lib/dbus
// directories, so each test decides which machine-id files exist.
struct ServerIdTest : ConfigFixture {
    std::string root;
    void SetUp() override
    {
        ConfigFixture::SetUp();
        root = std::string(dir) + "/root";
        ASSERT_EQ(system(("mkdir -p " + root + "/etc " + root + "/var/lib/dbus").c_str()), 0);
        Platform_setRoot(root.c_str());
    }
    void TearDown() override
    {
        Platform_setRoot(nullptr);
        ConfigFixture::TearDown();
    }
    // Returns the identifier, or <failed> when ServerId_obtain reports failure.
    std::string obtain()
    {
        char id[SERVER_ID_LENGTH + 1] = "";
        if (!ServerId_obtain(id, sizeof id))
            return "<failed>";
        return id;
    }
    std::string derive(const char *machineId)
    {
        char id[SERVER_ID_LENGTH + 1] = "";
        EXPECT_TRUE(ServerId_derive(machineId, id, sizeof id));
        return id;
    }
};

// Expects the 36-character uuid layout: hyphens at offsets 8, 13, 18 and 23, and lowercase hex
// digits everywhere else.
void expectUuidText(const std::string &id)
{
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-') << id;
        else
            EXPECT_TRUE(isxdigit(static_cast<unsigned char>(id[i])) && !isupper(static_cast<unsigned char>(id[i])))
                << id;
    }
}

TEST_F(ServerIdTest, DerivedFromTheMachineIdStableAndNotTheRawId)
{
    const char *raw = "3f1e2d4c5b6a79880123456789abcdef";
    writeFile(root + "/etc/machine-id", std::string(raw) + "\n");
    // The dbus copy differs, so matching derive(raw) shows that /etc/machine-id is the one read.
    writeFile(root + "/var/lib/dbus/machine-id", "ffffffffffffffffffffffffffffffff\n");
    load("");
    std::string first = obtain();
    expectUuidText(first);
    EXPECT_EQ(obtain(), first);
    EXPECT_EQ(first, derive(raw));
    std::string compact = first;
    compact.erase(std::remove(compact.begin(), compact.end(), '-'), compact.end());
    EXPECT_NE(compact, raw);
    // The identifier must not even start with the first eight characters of the raw id.
    EXPECT_NE(first.find("3f1e2d4c"), 0u);
    EXPECT_NE(derive("3f1e2d4c5b6a79880123456789abcdee"), first); // another machine, another id
}

TEST_F(ServerIdTest, FallsBackToTheDbusMachineId)
{
    // An /etc/machine-id of uninitialized is passed over for the dbus file, whose surrounding
    // spaces and newline are trimmed before deriving.
    writeFile(root + "/etc/machine-id", "uninitialized\n");
    writeFile(root + "/var/lib/dbus/machine-id", "  00112233445566778899aabbccddeeff \n");
    load("");
    EXPECT_EQ(obtain(), derive("00112233445566778899aabbccddeeff"));
}

TEST_F(ServerIdTest, WithoutMachineIdARandomIdentityIsKeptBesideTheConfiguration)
{
    load("");
    std::string first = obtain();
    expectUuidText(first);
    // No machine-id file exists, so a random identity is written beside the configuration,
    // readable only by its owner, and reused by the next obtain.
    std::string file = std::string(dir) + "/" SERVER_ID_FALLBACK_FILE;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(obtain(), first); // the same on the next start
    std::string identity = readFile(file);
    // 33 bytes: the 32 characters that derive takes, plus one trailing byte.
    ASSERT_EQ(identity.size(), 33u);
    EXPECT_EQ(first, derive(identity.substr(0, 32).c_str()));
}

TEST_F(ServerIdTest, FailsWhenNoIdentityCanBeHad)
{
    // The configuration path lies in a directory that does not exist, so no fallback identity can
    // be kept beside it and obtain fails with a logged error.
    ASSERT_EQ(Config_load((std::string(dir) + "/missing/config.ini").c_str(), false), 1);
    loaded = true;
    EXPECT_EQ(obtain(), "<failed>");
    EXPECT_NE(log().find("Error, cannot obtain a server identifier"), std::string::npos);
}

// An empty machine id is refused, and so is a buffer of exactly SERVER_ID_LENGTH, which leaves no
// room for the terminating zero.
TEST_F(ServerIdTest, DeriveRefusesEmptyInputAndSmallBuffers)
{
    char id[SERVER_ID_LENGTH + 1];
    EXPECT_FALSE(ServerId_derive("", id, sizeof id));
    EXPECT_FALSE(ServerId_derive("abc", id, SERVER_ID_LENGTH));
}

} // namespace
