// Reading, conversion, expansion and changes of the configuration store.
#include "config_fixture.h"

#include "runtime/config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <thread>
#include <vector>

namespace {

using ConfigTest = ConfigFixture;

TEST_F(ConfigTest, ParsesLinesAsTheFileGivesThem)
{
    load("# comment=1\r\n"
         "PingTimeout=12\r\n"
         "pinginterval=7\n"
         " #NotComment=yes\n"
         "Spaced =blank kept\n"
         "=empty name\n"
         "NoEquals line\n"
         "\n"
         "Eq=a=b=c\n"
         "Tabbed=before\tafter\n"
         "Dup=first\n"
         "DUP=second\n"
         "Blanks=  padded  \n"
         "Hash=value # not a comment\n"
         "Last=no newline");
    struct {
        const char *name;
        const char *expected;
    } cases[] = {
        {"PingTimeout", "12"},         // CRLF reads like LF
        {"PINGINTERVAL", "7"},         // names ignore ASCII case
        {"# comment", "<null>"},       // "#" first: comment
        {" #NotComment", "yes"},       // "#" after blanks: ordinary name
        {"Spaced ", "blank kept"},     // blanks before "=" stay in the name
        {"Spaced", "<null>"},          //
        {"", "empty name"},            // an empty name is allowed
        {"NoEquals line", "<null>"},   //
        {"Eq", "a=b=c"},               // first "=" splits
        {"Tabbed", "before"},          // TAB ends the value
        {"Dup", "first"},              // first of duplicates wins
        {"Blanks", "  padded  "},      // value blanks kept
        {"Hash", "value # not a comment"},
        {"Last", "no newline"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get(c.name), c.expected) << "name '" << c.name << "'";
}

size_t countOf(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

// Each line is read whole whatever its length: text deep in a long comment never becomes
// a setting, and a line too long for its fields is skipped whole with one warning that
// gives its line number and its real length.
TEST_F(ConfigTest, LongLinesAreReadWhole)
{
    std::string commentWithSetting = "#" + std::string(4161, 'c') + "RemoteAdmin=1";
    std::string commentWithTail = "#" + std::string(4161, 'c') + "Tail=" + std::string(833, 'z');
    std::string longValue = "Big=" + std::string(4996, 'v') + "AfterPiece=1";
    std::string longName = std::string(5000, 'n') + "=1";
    std::string content = commentWithSetting + "\n" + commentWithTail + "\r\n" + longValue + "\n" + longName +
                          "\nKept=yes\n";
    load(content.c_str());
    for (const char *name : {"RemoteAdmin", "Tail", "Big", "AfterPiece", "vvvvAfterPiece"})
        EXPECT_EQ(get(name), "<null>") << name;
    EXPECT_EQ(get("Kept"), "yes");
    std::string text = log();
    struct {
        unsigned line;
        size_t length;
    } skipped[] = {{3, longValue.size()}, {4, longName.size()}};
    for (const auto &s : skipped)
        EXPECT_EQ(countOf(text, "LOG_WARNING Warning, line " + std::to_string(s.line) + " of " + configPath +
                                    " is skipped: its " + std::to_string(s.length) +
                                    " characters are too long for a setting (a name holds at most 63 characters, "
                                    "a value 4095)\n"),
                  1u)
            << text;
    EXPECT_EQ(countOf(text, "LOG_WARNING"), 2u) << "comments are comments at any length:\n" << text;
}

TEST_F(ConfigTest, OverlongNameOrValueFromTheFileIsSkippedWithAWarning)
{
    std::string name64(64, 'n');
    std::string content = name64 + "=v\nBig=" + std::string(4096, 'v') + "\nFits=" + std::string(4095, 'w') + "\n" +
                          std::string(63, 'm') + "=ok\n";
    load(content.c_str());
    EXPECT_EQ(get(name64.c_str()), "<null>");
    EXPECT_EQ(get(name64.substr(0, 63).c_str()), "<null>"); // not cut to a different name
    EXPECT_EQ(get("Big"), "<null>");
    EXPECT_EQ(get("Fits"), std::string(4095, 'w'));
    EXPECT_EQ(get(std::string(63, 'm').c_str()), "ok");
    std::string text = log();
    EXPECT_NE(text.find("line 1 of " + configPath + " is skipped: its 66 characters"), std::string::npos) << text;
    EXPECT_NE(text.find("line 2 of " + configPath + " is skipped: its 4100 characters"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "is skipped"), 2u) << text;
}

// Mistakes of form that the store would pass over silently each get one warning naming
// the line; what is read stays as before.
TEST_F(ConfigTest, MistakesOfFormAreWarnedAboutWithTheirLineNumbers)
{
    load("\xEF\xBB\xBFTCPPort=7000\n"
         "TCPPort 7615\n"
         "[general]\n"
         "\n"
         "  \t\r\n"
         "# comment\n"
         "pingtimeout=20\n"
         "PingTimeout=30\n"
         "PINGTIMEOUT=40\n"
         "Other=1\n");
    EXPECT_EQ(get("TCPPort"), "7000") << "the byte-order mark is no part of the first name";
    EXPECT_EQ(get("PingTimeout"), "20");
    std::string text = log();
    const std::string of = " of " + configPath;
    const std::string expected[] = {
        "LOG_WARNING Warning, " + configPath + " starts with a UTF-8 byte-order mark, which is skipped\n",
        "LOG_WARNING Warning, line 2" + of + " has no \"=\" and is ignored\n",
        "LOG_WARNING Warning, line 3" + of + " has no \"=\" and is ignored\n",
        "LOG_WARNING Warning, PingTimeout is set twice in " + configPath +
            ", in line 7 and in line 8; the value of line 7 is used\n",
        "LOG_WARNING Warning, PINGTIMEOUT is set twice in " + configPath +
            ", in line 7 and in line 9; the value of line 7 is used\n",
    };
    for (const std::string &line : expected)
        EXPECT_EQ(countOf(text, line), 1u) << line << text;
    EXPECT_EQ(countOf(text, "LOG_WARNING"), 5u) << "blank lines and comments are no mistakes:\n" << text;
    EXPECT_EQ(text.find("7615"), std::string::npos) << "the text of a line that is no setting is never shown";
}

// A byte-order mark that begins a later line (files joined together) is skipped like the
// file's own: kept in the name, it would be dropped once a rewrite put that line first, and
// the setting would read as another (an empty name's value replaced by the mark's line).
TEST_F(ConfigTest, AByteOrderMarkBeginningALineIsNoPartOfItsName)
{
    load("q\n\xEF\xBB\xBF=zz\n\xEF\xBB\xBF\xEF\xBB\xBFX=1\n=later\n");
    EXPECT_EQ(get(""), "zz");
    EXPECT_EQ(get("X"), "1");
    std::string text = log();
    for (int line : {2, 3})
        EXPECT_EQ(countOf(text, "LOG_WARNING Warning, line " + std::to_string(line) + " of " + configPath +
                                    " begins with a UTF-8 byte-order mark, which is skipped\n"),
                  1u)
            << text;
    Config_setString("X", "2");
    Config_flush();
    Config_shutdown();
    loaded = false;
    load(nullptr);
    EXPECT_EQ(get(""), "zz");
    EXPECT_EQ(get("X"), "2");
}

// A key or a password in a file named by mistake never reaches the log: lines that are
// no setting are named by their numbers, and a name that reads as no setting's name is
// not quoted either.
TEST_F(ConfigTest, WarningsNeverQuoteTheTextOfALineThatIsNoSetting)
{
    const std::string secret = "kT9vQ2mX+7pLr4/Zs8wN1bYc6dFh3jE5uA0oIiGeHlMnOpRtSvWxYz12";
    load(("Hunter2 " + secret + "\n" + secret + "==\n" + secret + "==\n" + "PingTimeout=9\n").c_str());
    std::string text = log();
    const std::string of = " of " + configPath;
    EXPECT_EQ(countOf(text, "LOG_WARNING Warning, line 1" + of + " has no \"=\" and is ignored\n"), 1u) << text;
    EXPECT_EQ(countOf(text, "LOG_WARNING Warning, line 3" + of + " sets the name of line 2 again; the value of line 2 "
                            "is used\n"),
              1u)
        << text;
    EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret.substr(0, 8)), std::string::npos) << text;
    const struct {
        std::string name;
        bool quotable;
    } names[] = {
        {"PingIntervall", true},         {"TraceMsgs ", true},       {"onBind.1234.abcd", true},
        {"my-event_2", true},            {"", false},                {"2fast", false},
        {"kT9vQ2mX+7pLr4", false},       {"a/b", false},             {"x\x1b[2J", false},
        {std::string(40, 'a'), true},    {std::string(41, 'a'), false},
    };
    for (const auto &n : names)
        EXPECT_EQ(Config_nameIsQuotable(n.name.c_str()), n.quotable) << n.name;
}

// A certificate or key named with -c is no configuration: it is refused whole, by the
// number of its first PEM line, and no line of it is read or shown.
TEST_F(ConfigTest, AFileThatHoldsAPemBlockIsRefused)
{
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
                            "-----END PRIVATE KEY-----\n";
    struct {
        std::string content;
        unsigned line;
    } cases[] = {
        {key, 1},
        {"\xEF\xBB\xBF" + key, 1},
        {"Bag Attributes\n    localKeyID: 01 00 00 00\n" + key, 3},
        {"TCPPort=7000\n" + key, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(configPath, c.content);
        writeFile(logPath, "");
        EXPECT_EQ(Config_load(configPath.c_str(), true), 0);
        loaded = true;
        EXPECT_EQ(errno, EINVAL);
        std::string reason = "line " + std::to_string(c.line) +
                             " begins a PEM block (a certificate or a key): it is no configuration file";
        EXPECT_EQ(Config_loadFailure(), reason);
        std::string text = log();
        EXPECT_EQ(text.find("MIGHAgEA"), std::string::npos) << text;
        EXPECT_EQ(countOf(text, "Error loading config file " + configPath + ", (" + reason + ")\n"), 1u) << text;
        EXPECT_EQ(text.find("Using configuration"), std::string::npos) << text;
        EXPECT_EQ(get("TCPPort"), "<null>");
    }
    // The marker inside a value, or after other text, begins no block.
    load("Note=-----BEGIN CERTIFICATE-----\n # -----BEGIN\n");
    EXPECT_EQ(get("Note"), "-----BEGIN CERTIFICATE-----");
}

// A binary named with -c (a DER key or certificate, an archive) is no configuration either:
// read as settings it would run the server on the defaults, and the first change would
// replace it. A byte no text configuration holds refuses it whole, by its line and the
// byte, and no line of it is read or shown; bytes from 0x80 on (Latin-1 text) stay text.
TEST_F(ConfigTest, AFileThatHoldsAControlByteIsRefused)
{
    // An EC key as `openssl genpkey -outform DER` writes it.
    const std::string derKey(
        "\x30\x77\x02\x01\x01\x04\x20\x10\x85\x2e\xc1\x08\xc3\xb9\x3f\x35\xef\xe7\x62\x77\x8a\x05\x65\x74"
        "\x08\x46\xcb\x79\x8e\x94\x97\x79\x79\x2b\xe6\x00\x73\xaa\x89\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d"
        "\x03\x01\x07\xa1\x44\x03\x42\x00\x04\x58\x39\x68\x37\x6e\x37\x60\x12\x94\x96\x17\x93\x0b\x58\x36"
        "\xcc\xec\x5c\x22\xdc\x6d\x66\x7c\xf0\x3b\x44\x48\x76\xf3\xe9\xb2\x66\xde\x40\x94\x81\x69\x3d\xd3"
        "\xfb\xf5\xc2\xcd\xcf\xb7\xc2\xe2\x26\x60\x1b\xda\xb0\x15\xe5\xb3\xb2\xd3\x05\xf9\x96\x9d\xcd\x06"
        "\xed",
        121);
    // The start of a certificate: SEQUENCE, SEQUENCE, [0] version 3, serial number.
    const std::string derCertificate("\x30\x82\x01\x7a\x30\x82\x01\x1f\xa0\x03\x02\x01\x02\x02\x14\x3c", 16);
    // "TCPPort=7000\n" as `gzip -9n` writes it.
    const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x0b\x71\x0e\x08\xc8\x2f\x2a\xb1\x35\x37"
                              "\x30\x30\xe0\x02\x00\x90\xbb\xae\x75\x0d\x00\x00\x00",
                              33);
    struct Case {
        std::string content;
        unsigned line;
        std::string byte;
    };
    std::vector<Case> cases = {
        {derKey, 1, "0x02"},
        {derCertificate, 1, "0x01"},
        {gzipped, 1, "0x1F"},
    };
    // A text configuration with one stray byte of each kind, in the second line's value.
    for (int byte = 0; byte < 0x80; byte++) {
        if (byte >= 0x20 && byte != 0x7f)
            continue;
        if (byte == '\t' || byte == '\r' || byte == '\n')
            continue;
        char hex[8];
        snprintf(hex, sizeof hex, "0x%02X", byte);
        cases.push_back({"TCPPort=7000\nServerName=box" + std::string(1, static_cast<char>(byte)) + "SECRET\nA=1\n", 2,
                         hex});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.byte + " in line " + std::to_string(c.line));
        writeFile(configPath, c.content);
        writeFile(logPath, "");
        EXPECT_EQ(Config_load(configPath.c_str(), true), 0);
        loaded = true;
        EXPECT_EQ(errno, EINVAL);
        std::string reason = "line " + std::to_string(c.line) + " holds the control byte " + c.byte +
                             ", which no configuration holds: it is no configuration file";
        EXPECT_EQ(Config_loadFailure(), reason);
        std::string text = log();
        EXPECT_EQ(countOf(text, "Error loading config file " + configPath + ", (" + reason + ")\n"), 1u) << text;
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_EQ(text.find("Using configuration"), std::string::npos) << text;
        EXPECT_EQ(get("TCPPort"), "<null>");
        EXPECT_EQ(readFile(configPath), c.content);
    }
    // Tabs, CR LF line ends and Latin-1 or UTF-8 text are a configuration's own bytes.
    load("ServerName=Caf\xe9 \xc3\xa9\xc2\x9f\tcut\r\nA=1\n");
    EXPECT_EQ(get("ServerName"), "Caf\xe9 \xc3\xa9\xc2\x9f");
    EXPECT_EQ(get("A"), "1");
}

// A file that is no configuration (a PEM file named by mistake) does not fill the log
// with a warning for each of its lines.
TEST_F(ConfigTest, LineWarningsStopAfterTwentyWithACount)
{
    std::string content;
    for (int i = 0; i < 50; i++)
        content += "MIIBszCCAVmgAwIBAgIU" + std::to_string(i) + "\n";
    load(content.c_str());
    std::string text = log();
    EXPECT_EQ(countOf(text, "has no \"=\" and is ignored"), 20u) << text;
    EXPECT_EQ(countOf(text, "line 20 of"), 1u) << text;
    EXPECT_EQ(countOf(text, "Warning, 30 more lines of " + configPath +
                                " are ignored or repeat a setting; is it a configuration file?\n"),
              1u)
        << text;
}

TEST_F(ConfigTest, MissingFileLoadsEmptyAndIsNotCreated)
{
    ASSERT_EQ(Config_load(configPath.c_str(), true), 1);
    loaded = true;
    EXPECT_EQ(get("Anything"), "<null>");
    Config_flush();
    EXPECT_NE(access(configPath.c_str(), F_OK), 0);
    // The line says what happens: nothing is created until a setting changes.
    EXPECT_EQ(countOf(log(), "LOG_INFO    Using the default configuration: " + configPath +
                                 " does not exist, and is written when a setting changes\n"),
              1u)
        << log();
    EXPECT_EQ(log().find("Creating"), std::string::npos) << log();
}

TEST_F(ConfigTest, FileThatCannotBeOpenedIsAnError)
{
    // A path through a regular file fails with ENOTDIR, also for root.
    writeFile(configPath, "A=1\n");
    std::string below = configPath + "/config.ini";
    EXPECT_EQ(Config_load(below.c_str(), false), 0);
    loaded = true;
    EXPECT_NE(log().find("Error 20 loading config file " + below + ", (Not a directory)"), std::string::npos)
        << log();
}

TEST_F(ConfigTest, ADirectoryIsNoConfigurationFile)
{
    EXPECT_EQ(Config_load(dir, false), 0);
    EXPECT_EQ(errno, EISDIR);
    loaded = true;
    EXPECT_STREQ(Config_loadFailure(), "Is a directory");
    EXPECT_NE(log().find("Error 21 loading config file " + std::string(dir) + ", (Is a directory)"),
              std::string::npos)
        << log();
}

// A FIFO would block the start until a writer came, a device would be read until memory
// ran out: only a regular file of bounded size is read, anything else is refused at once.
TEST_F(ConfigTest, OnlyARegularFileOfBoundedSizeIsRead)
{
    std::string fifo = std::string(dir) + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string big = std::string(dir) + "/big.ini";
    writeFile(big, "A=1\n" + std::string(4u << 20, '#'));
    struct {
        std::string path;
        int error;
        std::string reason;
    } cases[] = {
        {fifo, EINVAL, "not a regular file (a FIFO)"},
        {"/dev/zero", EINVAL, "not a regular file (a character device)"},
        {big, EFBIG, "larger than 4194304 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto loading = std::async(std::launch::async, [&c] {
            int result = Config_load(c.path.c_str(), false);
            return std::make_pair(result, errno);
        });
        bool ended = loading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!ended) {
            // Let a load blocked on the FIFO go, so that the test can end.
            int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            close(fd);
        }
        ASSERT_TRUE(ended) << "the load did not end";
        loaded = true;
        auto [result, error] = loading.get();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(Config_loadFailure(), c.reason);
        EXPECT_NE(log().find("Error loading config file " + c.path + ", (" + c.reason + ")\n"), std::string::npos)
            << log();
    }
}

TEST_F(ConfigTest, DefaultsApplyOnlyToMissingKeys)
{
    load("Empty=\n");
    char *value = Config_getString("Missing", "dflt", false);
    EXPECT_STREQ(value, "dflt");
    free(value);
    value = Config_getString("Empty", "dflt", false);
    EXPECT_STREQ(value, "");
    free(value);
    EXPECT_EQ(Config_getString("Missing", nullptr, true), nullptr);
}

TEST_F(ConfigTest, GetBoolIsTrueForExactlyOne)
{
    load("One=1\nSpaced= 1\nZeroOne=01\nWord=yes\nTrailing=1 \nZero=0\nEmpty=\n");
    struct {
        const char *name, *dflt;
        bool expected;
    } cases[] = {
        {"One", nullptr, true},       {"Spaced", nullptr, false}, {"ZeroOne", nullptr, false},
        {"Word", nullptr, false},     {"Trailing", nullptr, false}, {"Zero", "1", false},
        {"Empty", "1", false},        {"Missing", nullptr, false}, {"Missing", "1", true},
        {"Missing", "0", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Config_getBool(c.name, c.dflt), c.expected) << c.name << " default " << (c.dflt ? c.dflt : "none");
}

TEST_F(ConfigTest, GetIntConvertsClampsAndReports)
{
    setenv("TWUSBD_TEST_NUMBER", "42", 1);
    load("Plain=17\nBlanks=   5\nSigned=-8\nPlus=+3\nSuffix=9x\nWord=abc\nEmpty=\nBig=99999999999\n"
         "Small=-99999999999\nHuge=999999999999999999999999\nExpanded=${TWUSBD_TEST_NUMBER}\n");
    struct {
        const char *name, *dflt;
        int expected;
        const char *message;
    } cases[] = {
        {"Plain", nullptr, 17, nullptr},
        {"Blanks", nullptr, 5, nullptr},
        {"Signed", nullptr, -8, nullptr},
        {"Plus", nullptr, 3, nullptr},
        {"Suffix", nullptr, 9, nullptr},
        {"Word", nullptr, 0, "Error, property \"Word\" is not a number \"abc\""},
        {"Empty", "5", 0, "Error, property \"Empty\" is not a number \"\""},
        {"Big", nullptr, INT_MAX, nullptr},
        {"Small", nullptr, INT_MIN, nullptr},
        {"Huge", nullptr, INT_MAX, nullptr},
        {"Expanded", nullptr, 42, nullptr},
        {"Missing", "4", 4, nullptr},
        {"Missing", nullptr, 0, "Error, invalid value for property \"Missing\""},
    };
    for (const auto &c : cases) {
        size_t before = log().size();
        EXPECT_EQ(Config_getInt(c.name, c.dflt), c.expected) << c.name;
        std::string added = log().substr(before);
        if (c.message)
            EXPECT_NE(added.find(c.message), std::string::npos) << c.name << ": " << added;
        else
            EXPECT_EQ(added, "") << c.name;
    }
    unsetenv("TWUSBD_TEST_NUMBER");
}

TEST_F(ConfigTest, ExpansionReplacesReferencesInTheCopyOnly)
{
    setenv("TWUSBD_A", "alpha", 1);
    setenv("TWUSBD_NEST", "<${TWUSBD_A}>", 1);
    setenv("TWUSBD_SELF", "x${TWUSBD_SELF}", 1);
    setenv("TWUSBD_PING", "${TWUSBD_PONG}", 1);
    setenv("TWUSBD_PONG", "${TWUSBD_PING}", 1);
    setenv("TWUSBD_DOUBLE", "${TWUSBD_DOUBLE}${TWUSBD_DOUBLE}", 1);
    unsetenv("TWUSBD_UNSET");
    load("Simple=${TWUSBD_A}/${TWUSBD_A}\n"
         "Home=${HOME}/x\n"
         "Nested=[${TWUSBD_NEST}]\n"
         "Unset=a${TWUSBD_UNSET}b\n"
         "Open=a${TWUSBD_A\n"
         "Dollar=$TWUSBD_A\n"
         "EmptyRef=a${}b\n"
         "Self=${TWUSBD_SELF}\n"
         "Cycle=${TWUSBD_PING}\n"
         "Double=${TWUSBD_DOUBLE}\n");
    EXPECT_EQ(get("Simple", true), "alpha/alpha");
    EXPECT_EQ(get("Simple", false), "${TWUSBD_A}/${TWUSBD_A}");
    EXPECT_EQ(get("Home", true), std::string(getenv("HOME")) + "/x");
    EXPECT_EQ(get("Nested", true), "[<alpha>]");
    EXPECT_EQ(get("Unset", true), "ab");
    EXPECT_NE(log().find("Did not find environment variable 'TWUSBD_UNSET' for property 'Unset'"),
              std::string::npos);
    EXPECT_EQ(get("Open", true), "a${TWUSBD_A");
    EXPECT_EQ(get("Dollar", true), "$TWUSBD_A");
    EXPECT_EQ(get("EmptyRef", true), "ab");
    char *dflt = Config_getString("Missing", "${TWUSBD_A}", true);
    EXPECT_STREQ(dflt, "alpha");
    free(dflt);

    // Self-references end, with a warning, whatever shape they take.
    for (const char *name : {"Self", "Cycle", "Double"}) {
        size_t before = log().size();
        std::string value = get(name, true);
        EXPECT_NE(log().substr(before).find(std::string("Warning, expansion of property '") + name + "' stopped"),
                  std::string::npos)
            << name;
    }
    for (const char *name : {"TWUSBD_A", "TWUSBD_NEST", "TWUSBD_SELF", "TWUSBD_PING", "TWUSBD_PONG", "TWUSBD_DOUBLE"})
        unsetenv(name);
}

TEST_F(ConfigTest, SetModifyAndRemoveReplaceEveryDuplicate)
{
    load("A=1\nKeep=k\na=2\nB=3\nb=4\nC=5\nc=6\n");
    Config_setString("A", "new");
    EXPECT_EQ(get("a"), "new");
    Config_modify("b", [](char *value, const void *arg) { strcat(value, static_cast<const char *>(arg)); }, "+x");
    EXPECT_EQ(get("B"), "4+x"); // the last duplicate's value is the one transformed
    Config_modify("Fresh", [](char *value, const void *) { strcpy(value, value[0] ? "not empty" : "from empty"); },
                  nullptr);
    EXPECT_EQ(get("Fresh"), "from empty");
    Config_remove("C");
    EXPECT_EQ(get("c"), "<null>");
    Config_flush();
    EXPECT_EQ(readFile(configPath), "Keep=k\nA=new\nb=4+x\nFresh=from empty\n");
}

TEST_F(ConfigTest, RemoveOfAMissingKeyLeavesTheStoreClean)
{
    load("A=1\n");
    Config_remove("Nope");
    EXPECT_FALSE(Config_isDirty());
    Config_remove("a");
    EXPECT_TRUE(Config_isDirty());
}

TEST_F(ConfigTest, ChangedValuesCannotAddLines)
{
    load("ServerName=Old\n");
    Config_setString("ServerName", "a\nonBind=x");
    Config_setString("Nick", "b\r\nonUnbind=y");
    Config_setString("Tabbed", "c\td");
    Config_modify("ReverseClients", [](char *value, const void *) { strcpy(value, "host\nonReset=z"); }, nullptr);
    Config_flush();
    EXPECT_EQ(readFile(configPath), "ServerName=a\nNick=b\nTabbed=c\nReverseClients=host\n");
    Config_shutdown();
    loaded = false;
    load(nullptr);
    for (const char *name : {"onBind", "onUnbind", "onReset", "d"})
        EXPECT_EQ(get(name), "<null>") << name;
    EXPECT_EQ(get("ServerName"), "a");
}

TEST_F(ConfigTest, UnstorableNamesAndValuesAreRefused)
{
    load("Keep=1\n");
    std::string longName(64, 'n');
    std::string longValue(4096, 'v');
    struct {
        std::string name, value, message;
    } cases[] = {
        {"a=b", "1", "configuration name \"a=b\" is not allowed"},
        // The log shows a refused name whole, its control characters escaped.
        {"a\nonBind", "1", "configuration name \"a\\x0aonBind\" is not allowed"},
        {"a\tb", "1", "configuration name \"a\\x09b\" is not allowed"},
        {"a\rb", "1", "configuration name \"a\\x0db\" is not allowed"},
        {"#hidden", "1", "is not allowed"},
        {"\xEF\xBB\xBFServerName", "1", "is not allowed"}, // read as ServerName when it starts the file
        // Its line would make the next load take the file for a certificate and refuse it.
        {"-----BEGIN CERTIFICATE-----", "1", "is not allowed"},
        {longName, "1", "configuration name of 64 characters is too long"},
        {"Big", longValue, "value of 4096 characters for property \"Big\" is too long"},
        // A control character shows as nothing in the file: "TCPPort\v=1" reads as TCPPort=1
        // to an administrator, yet sets another name.
        {"TCPPort\x0b", "1", "configuration name \"TCPPort\\x0b\" is not allowed"},
        {"a\x01", "1", "configuration name \"a\\x01\" is not allowed"},
        {"del\x7f", "1", "configuration name \"del\\x7f\" is not allowed"},
        {"Big\x0b", longValue, "configuration name \"Big\\x0b\" is not allowed"},
        // No line can set an empty name again once a rewrite put a byte-order mark before it.
        {"", "1", "configuration name \"\" is not allowed"},
        // The file written would be refused at the next start as no configuration.
        {"Bell", "ring\x07", "value for property \"Bell\" holds the control character 0x07"},
        {"Nul", std::string("a\x1f", 2), "value for property \"Nul\" holds the control character 0x1F"},
        {"Del", "x\x7f", "value for property \"Del\" holds the control character 0x7F"},
    };
    for (const auto &c : cases) {
        size_t before = log().size();
        Config_setString(c.name.c_str(), c.value.c_str());
        if (c.value == "1") // a refused name is refused by every change
            Config_modify(c.name.c_str(), [](char *, const void *) {}, nullptr);
        std::string added = log().substr(before);
        EXPECT_NE(added.find(std::string(Log_levelTag(3)) + " Error, " ), std::string::npos) << added;
        EXPECT_NE(added.find(c.message), std::string::npos) << c.name;
    }
    EXPECT_FALSE(Config_isDirty());
    // The longest storable ones fit, and a value cut at a line end may be long before it.
    Config_setString(std::string(63, 'n').c_str(), (std::string(4095, 'v') + "\n" + longValue).c_str());
    EXPECT_EQ(get(std::string(63, 'n').c_str()), std::string(4095, 'v'));
}

TEST_F(ConfigTest, ConcurrentReadersAndWritersSeeWholeValues)
{
    load("Shared=start\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; i++) {
                std::string value = "v" + std::to_string(t) + "-" + std::to_string(i);
                Config_setString("Shared", value.c_str());
                char *read = Config_getString("Shared", nullptr, true);
                ASSERT_NE(read, nullptr);
                EXPECT_EQ(read[0], 'v');
                free(read);
                if (i % 50 == 0)
                    Config_flush();
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    Config_flush();
    std::string file = readFile(configPath);
    EXPECT_EQ(file.rfind("Shared=v", 0), 0u) << file;
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
}

} // namespace
