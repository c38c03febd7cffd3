// The Avahi service file: its exact text, escaping and name cut, and how start and stop
// put it in place and take it away.
#include "discovery/discovery.h"
#include "discovery/discovery_internal.h"
#include "discovery/fake_listener_port.h"
#include "runtime/config_fixture.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"
#include "runtime/util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char *const kIdentifier = "0f3c8e1a-5b2d-4c6e-9a7f-1d2e3f4a5b6c";

struct ServiceFileTest : ConfigFixture {
    std::string services;
    std::string file;

    void SetUp() override
    {
        ConfigFixture::SetUp();
        services = std::string(dir) + "/root/etc/avahi/services";
        file = services + "/twusbd.service";
        ASSERT_EQ(system(("mkdir -p '" + services + "'").c_str()), 0);
        Platform_setRoot((std::string(dir) + "/root").c_str());
        Platform_info()->forceAvahiServiceFile = false;
        ServerSettings *settings = Server_getSettings();
        settings->serverIdentifier = strdup(kIdentifier);
        settings->sslCert = nullptr;
        FakeListener_setPort(4321);
    }
    void TearDown() override
    {
        Platform_setRoot(nullptr);
        Platform_info()->forceAvahiServiceFile = false;
        free(Server_getSettings()->serverIdentifier);
        Server_getSettings()->serverIdentifier = nullptr;
        ConfigFixture::TearDown();
    }
    std::vector<std::string> listServices() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(services.c_str())) {
            while (dirent *entry = readdir(d))
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            closedir(d);
        }
        return names;
    }
};

TEST(ServiceFileText, HoldsTheEightLinesWithTabsAndNoFinalLineFeed)
{
    EXPECT_EQ(Avahi_serviceFileText("Tarnwick USB Sharing", "_twusb._tcp", 7575, kIdentifier),
              "<service-group>\n"
              "\t<name>Tarnwick USB Sharing</name>\n"
              "\t<service>\n"
              "\t\t<type>_twusb._tcp</type>\n"
              "\t\t<port>7575</port>\n"
              "\t\t<txt-record>0f3c8e1a-5b2d-4c6e-9a7f-1d2e3f4a5b6c</txt-record>\n"
              "\t</service>\n"
              "</service-group>");
}

TEST(ServiceFileText, EscapesTheXmlSpecialCharactersOfEveryValue)
{
    std::string text = Avahi_serviceFileText("Lab & <Bench> \"A\" 'B'", "_a&b._tcp", 1, "id<>&");
    EXPECT_NE(text.find("<name>Lab &amp; &lt;Bench&gt; &quot;A&quot; &apos;B&apos;</name>"), std::string::npos);
    EXPECT_NE(text.find("<type>_a&amp;b._tcp</type>"), std::string::npos);
    EXPECT_NE(text.find("<txt-record>id&lt;&gt;&amp;</txt-record>"), std::string::npos);
}

TEST(ServiceFileText, CutsTheNameTo63BytesWithoutSplittingACharacter)
{
    std::string ascii70(70, 'a');
    std::string exactly63(63, 'b');
    // 62 ASCII bytes and a two-byte character: its second byte would be byte 64.
    std::string straddling = std::string(62, 'c') + "\xc3\xa9" + "tail";
    // 60 ASCII bytes and a three-byte character that ends exactly at byte 63.
    std::string ending = std::string(60, 'd') + "\xe2\x82\xac" + "more";
    // An ampersand at the edge is escaped after the cut, so the file may hold more.
    std::string escaped = std::string(62, 'e') + "&&";
    const struct {
        std::string name;
        std::string kept;
    } cases[] = {
        {ascii70, std::string(63, 'a')},
        {exactly63, exactly63},
        {straddling, std::string(62, 'c')},
        {ending, std::string(60, 'd') + "\xe2\x82\xac"},
        {escaped, std::string(62, 'e') + "&amp;"},
        {"short", "short"},
    };
    for (const auto &c : cases) {
        std::string text = Avahi_serviceFileText(c.name.c_str(), "_twusb._tcp", 1, kIdentifier);
        EXPECT_NE(text.find("<name>" + c.kept + "</name>"), std::string::npos) << c.name;
    }
}

// avahi-daemon drops a file that is not well-formed XML 1.0 without a word, so the
// name keeps only what XML allows, and no ASCII control either, wherever it came from;
// the cut to a label follows the cleaning, which may lengthen the name.
TEST_F(ServiceFileTest, ANameWithControlsOrBrokenUtf8IsWrittenAsWellFormedXml)
{
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string line;        // the DNSFriendlyName line of config.ini
        const char *environment; // the value of TWUSBD_TEST_NAME, or NULL
        std::string written;
    } cases[] = {
        // Controls reach the name through the environment alone: config.ini holding one is
        // refused at start.
        {"Lab${TWUSBD_TEST_NAME}B\xff", "\x01\x1b" "A ", "Lab" "A B" + fffd},
        // config.ini cuts a value at a tab or line break; an environment variable does not.
        {"${TWUSBD_TEST_NAME}", "Bench\t\n\x02\x7f\xc3(&", "Bench" + fffd + "(&amp;"},
        {std::string(40, '\xff'), nullptr, [&] {
             std::string cut;
             for (int i = 0; i < 21; i++)
                 cut += fffd;
             return cut;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        if (c.environment)
            setenv("TWUSBD_TEST_NAME", c.environment, 1);
        load(("UseAVAHIServiceFile=1\nDNSFriendlyName=" + c.line + "\n").c_str());
        Discovery_start();
        EXPECT_EQ(readFile(file), "<service-group>\n\t<name>" + c.written +
                                      "</name>\n\t<service>\n\t\t<type>_twusb._tcp</type>\n\t\t<port>4321</port>\n"
                                      "\t\t<txt-record>" + kIdentifier + "</txt-record>\n\t</service>\n</service-group>");
        Discovery_stop();
        Config_shutdown();
        loaded = false;
        unsetenv("TWUSBD_TEST_NAME");
    }
}

TEST_F(ServiceFileTest, StartWritesTheFileAndStopRemovesItAfterTheSettingsChanged)
{
    load("UseAVAHIServiceFile=1\nDNSFriendlyName=Bench & <Lab>\nMDNSServiceName=_custom._tcp\n");
    writeFile(file, "left by an earlier run, longer than the new text will be ......................."
                    "....................................................................\n");
    Discovery_start();
    EXPECT_EQ(readFile(file), Avahi_serviceFileText("Bench & <Lab>", "_custom._tcp", 4321, kIdentifier));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(listServices(), std::vector<std::string>{"twusbd.service"}) << "no temporary file stays";
    EXPECT_FALSE(Discovery_flags()->started) << "the responder does not run beside the file";

    // Whatever the settings say by now, stop removes what start wrote.
    Config_setString("UseAVAHIServiceFile", "0");
    Discovery_stop();
    EXPECT_TRUE(listServices().empty());
    EXPECT_EQ(log().find("LOG_ERR"), std::string::npos) << log();
}

TEST_F(ServiceFileTest, ThePlatformThatNeedsTheFileGetsItWhateverTheSetting)
{
    load("UseAVAHIServiceFile=0\n");
    Platform_info()->forceAvahiServiceFile = true;
    Discovery_start();
    EXPECT_EQ(readFile(file), Avahi_serviceFileText("Tarnwick USB Sharing", "_twusb._tcp", 4321, kIdentifier));
    EXPECT_FALSE(Discovery_flags()->started);
    Discovery_stop();
    EXPECT_TRUE(listServices().empty());
}

TEST_F(ServiceFileTest, AMissingServicesDirectoryIsLoggedOnceAndTheServerGoesOn)
{
    load("UseAVAHIServiceFile=1\n");
    ASSERT_EQ(system(("rm -rf '" + services + "'").c_str()), 0);
    EXPECT_EQ(Discovery_start(), 1);
    Discovery_stop();
    std::string text = log();
    const std::string line =
        "Cannot find /etc/avahi/services directory, avahi wont be used and client auto-find wont work";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
}

// A run that was killed could not remove its file: the next start does, when it finds
// that such a run came before, even with the announcement now off.
TEST_F(ServiceFileTest, TheFileALeftRunLeftIsRemoved)
{
    load("UseAVAHI=0\n");
    writeFile(file, "left by a killed run\n");
    Discovery_removeLeftServiceFile();
    EXPECT_TRUE(listServices().empty());
    EXPECT_NE(log().find("Removed /etc/avahi/services/twusbd.service, left by the last run"), std::string::npos)
        << log();
    // None there: nothing to say.
    std::string before = log();
    Discovery_removeLeftServiceFile();
    EXPECT_EQ(log(), before);
}

TEST_F(ServiceFileTest, AFailedWriteLeavesNoHalfFileAndStopRemovesNothing)
{
    load("UseAVAHIServiceFile=1\n");
    // A directory in the file's place makes the final rename fail.
    ASSERT_EQ(system(("mkdir -p '" + file + "/keep'").c_str()), 0);
    Discovery_start();
    EXPECT_NE(log().find("Error 21 writing /etc/avahi/services/twusbd.service, Is a directory"), std::string::npos)
        << log();
    EXPECT_EQ(listServices(), std::vector<std::string>{"twusbd.service"}) << "the temporary file is gone";
    Discovery_stop();
    EXPECT_TRUE(Util_dirExists((file + "/keep").c_str())) << "stop removes only what start wrote";
}

TEST_F(ServiceFileTest, DefaultNamesAndTypesFollowTls)
{
    load("UseAVAHIServiceFile=1\n");
    char cert[] = "/etc/ssl/twusbd.pem";
    const struct {
        char *sslCert;
        const char *name;
        const char *type;
    } cases[] = {
        {nullptr, "Tarnwick USB Sharing", "_twusb._tcp"},
        {cert, "Tarnwick USB Sharing (SSL)", "_ssl_twusb._tcp"},
    };
    for (const auto &c : cases) {
        Server_getSettings()->sslCert = c.sslCert;
        EXPECT_STREQ(Discovery_defaultFriendlyName(), c.name);
        EXPECT_STREQ(Discovery_serviceType(), c.type);
        Discovery_start();
        EXPECT_EQ(readFile(file), Avahi_serviceFileText(c.name, c.type, 4321, kIdentifier));
        Discovery_stop();
    }
    Server_getSettings()->sslCert = nullptr;
}

} // namespace
