// The key table: one entry per key, readings and defaults as the readers need them.
#include "config_fixture.h"

#include "runtime/config_keys.h"
#include "runtime/platform.h"

#include <set>
#include <strings.h>

namespace {

using ConfigKeysTest = ConfigFixture;

// Checks that the 45 key names stay distinct when lower-cased, and that ConfigKey_find returns
// each entry by its own name.
TEST_F(ConfigKeysTest, EveryKeyOnceAndFoundByName)
{
    size_t count = 0;
    const ConfigKey *const *table = ConfigKey_table(&count);
    EXPECT_EQ(count, 45u);
    std::set<std::string> lower;
    for (size_t i = 0; i < count; i++) {
        std::string name = table[i]->name;
        for (char &c : name)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(lower.insert(name).second) << table[i]->name;
        EXPECT_EQ(ConfigKey_find(table[i]->name), table[i]);
        // A key has a fixed default text or a function computing it, never both.
        EXPECT_FALSE(table[i]->defaultText && table[i]->defaultFunction) << table[i]->name;
    }
    // A lower-case lookup finds PingTimeout, so the lookup ignores case.
    EXPECT_EQ(ConfigKey_find("pingtimeout"), &CONFIG_PING_TIMEOUT);
    EXPECT_EQ(ConfigKey_find("NoSuchKey"), nullptr);
}

TEST_F(ConfigKeysTest, DefaultsAndReadings)
{
    // Each case pairs a key with how it is read and its default; a null default means the key has
    // none.
    struct {
        const ConfigKey *key;
        ConfigReading reading;
        const char *dflt;
    } cases[] = {
        {&CONFIG_PING_INTERVAL, CONFIG_READ_INT, "4"},
        {&CONFIG_PING_TIMEOUT, CONFIG_READ_INT, "9"},
        {&CONFIG_COMPRESSION_LIMIT, CONFIG_READ_INT, "384"},
        {&CONFIG_CONTROL_TIMEOUT, CONFIG_READ_INT, "3"},
        {&CONFIG_REVERSE_CLIENTS_RETRY_PERIOD, CONFIG_READ_INT, "15"},
        {&CONFIG_USE_AVAHI, CONFIG_READ_BOOL, "1"},
        {&CONFIG_REMOTE_ADMIN, CONFIG_READ_BOOL, nullptr},
        {&CONFIG_REMOTE_ADMIN_PASSWORD, CONFIG_READ_EXPANDED, "kelvinor"},
        {&CONFIG_SSL_CERT, CONFIG_READ_EXPANDED, nullptr},
        {&CONFIG_DEVICE_NICKNAMES, CONFIG_READ_TEXT, nullptr},
        {&CONFIG_SSL_PORT, CONFIG_READ_INT, "7574"},
        {&CONFIG_REVERSE_CLIENTS_PORT, CONFIG_READ_EXPANDED, "7573"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.key->reading, c.reading) << c.key->name;
        const char *dflt = ConfigKey_default(c.key);
        EXPECT_EQ(dflt ? std::string(dflt) : "<none>", c.dflt ? c.dflt : "<none>") << c.key->name;
    }
}

// Overwrites the shared platform info and restores it at the end. The TCP port and ignored devices
// follow the platform code, while the server name follows defaultServerName.
TEST_F(ConfigKeysTest, PlatformDefaultsFollowTheDetectedPlatform)
{
    PlatformInfo saved = *Platform_info();
    Platform_info()->code = PLATFORM_SYNOLOGY;
    Platform_info()->defaultServerName = "Synology Hub";
    Platform_info()->defaultAutoAttachToKernel = "0";
    EXPECT_STREQ(ConfigKey_default(&CONFIG_TCP_PORT), "17570");
    EXPECT_STREQ(ConfigKey_default(&CONFIG_SERVER_NAME), "Synology Hub");
    EXPECT_STREQ(ConfigKey_default(&CONFIG_IGNORED_DEVICES), "f400/f400");
    // An empty file leaves AutoAttachToKernel unset, so the getter falls back to the platform
    // default "0" and reads false.
    load("");
    EXPECT_FALSE(ConfigKey_getBool(&CONFIG_AUTO_ATTACH_TO_KERNEL));
    Platform_info()->code = PLATFORM_LINUX_DESKTOP;
    EXPECT_STREQ(ConfigKey_default(&CONFIG_TCP_PORT), "7575");
    EXPECT_EQ(ConfigKey_default(&CONFIG_IGNORED_DEVICES), nullptr);
    *Platform_info() = saved;
}

TEST_F(ConfigKeysTest, ReadersExpandExactlyWhereTheTableSays)
{
    // The variable the expanded readings below refer to; it is removed at the end of the test.
    setenv("TWUSBD_KEY_TEST", "x", 1);
    load("DeviceNicknames=${TWUSBD_KEY_TEST}\nSSLCert=${TWUSBD_KEY_TEST}\nPingInterval=${TWUSBD_KEY_TEST}7\n"
         "TCPPort=7\n");
    // DeviceNicknames is read as plain text, so the reference stays literal, while SSLCert is
    // expanded to x.
    char *text = ConfigKey_getString(&CONFIG_DEVICE_NICKNAMES);
    EXPECT_STREQ(text, "${TWUSBD_KEY_TEST}");
    free(text);
    text = ConfigKey_getString(&CONFIG_SSL_CERT);
    EXPECT_STREQ(text, "x");
    free(text);
    // PingTimeout is absent and gives its default 9; PingInterval expands to "x7", which reads as
    // 0, while TCPPort's 7 reads as given.
    EXPECT_EQ(ConfigKey_getInt(&CONFIG_PING_TIMEOUT), 9);
    EXPECT_EQ(ConfigKey_getInt(&CONFIG_PING_INTERVAL), 0); // "x7" is no number
    EXPECT_EQ(ConfigKey_getInt(&CONFIG_TCP_PORT), 7);
    // DnsFriendlyName is unset, so the given fallback is returned, as a string the caller frees.
    text = ConfigKey_getStringOr(&CONFIG_DNS_FRIENDLY_NAME, "Given");
    EXPECT_STREQ(text, "Given");
    free(text);
    unsetenv("TWUSBD_KEY_TEST");
}

} // namespace
