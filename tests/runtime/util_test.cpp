/*
 * Tests the runtime's small helpers one by one: string replacement and trimming, address
 * formatting, file checks, reading a UUID from a kernel text file under a redirected platform
 * root, the whole-buffer transfer loops, and the process-wide 16-bit id counter. Table-driven
 * tests run each case through the same calls, so a new case needs only a new row.
 */
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(UtilTest, ReplaceAll)
{
    struct {
        const char *src, *pattern, *replacement, *expected;
    } cases[] = {
        {"a$X$b$X$", "$X$", "1", "a1b1"},
        {"$X$", "$X$", "$X$$X$", "$X$$X$"}, // a replacement holding the pattern is not replaced again
        {"aaa", "aa", "b", "ba"},
        {"abc", "$X$", nullptr, "abc"},
        {"abc", nullptr, "z", "abc"},
        {"abc", "", "z", "abc"},
        {"", "a", "b", ""},
    };
    for (auto &c : cases) {
        // The result is heap memory the caller releases with free, even when nothing was replaced.
        char *result = Util_replaceAll(c.src, c.pattern, c.replacement);
        EXPECT_STREQ(result, c.expected) << c.src;
        free(result);
    }
}

TEST(UtilTest, AddressToString)
{
    struct {
        int family;
        const char *text;
        const char *expected;
    } cases[] = {{AF_INET, "192.0.2.1", "192.0.2.1"},
                 {AF_INET6, "::ffff:192.0.2.1", "192.0.2.1"},
                 {AF_INET6, "::1", "::1"},
                 {AF_INET6, "fe80::1:2", "fe80::1:2"}};
    for (auto &c : cases) {
        sockaddr_storage address{};
        address.ss_family = static_cast<sa_family_t>(c.family);
        // Points at the address field that matches the family, so inet_pton fills the storage in
        // place.
        void *raw = c.family == AF_INET ? static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&address)->sin_addr)
                                        : static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr);
        ASSERT_EQ(inet_pton(c.family, c.text, raw), 1);
        char buf[64];
        EXPECT_STREQ(Util_addressToString(&address, buf, sizeof buf), c.expected);
        // Three bytes are too small for any of these addresses, so the call is expected to return
        // nullptr.
        char tiny[3];
        EXPECT_EQ(Util_addressToString(&address, tiny, sizeof tiny), nullptr);
    }
}

TEST(UtilTest, StringHelpers)
{
    EXPECT_TRUE(Util_endsWith("abc", "abc"));
    EXPECT_FALSE(Util_endsWith("abc", "xabc"));
    EXPECT_TRUE(Util_endsWith("abc", ""));
    EXPECT_FALSE(Util_endsWith(nullptr, "a"));
    // A path ending in a slash has an empty base name, not the last directory.
    EXPECT_STREQ(Util_baseName("/usr/bin/"), "");
    EXPECT_STREQ(Util_baseName("/usr/bin/twusbd"), "twusbd");
    EXPECT_STREQ(Util_baseName("twusbd"), "twusbd");
    EXPECT_EQ(Util_baseName(nullptr), nullptr);

    struct {
        const char *in, *truncated, *stripped, *upper;
    } cases[] = {{"plain", "plain", "plain", "PLAIN"},
                 {"a\tb\nc", "a", "a\tb", "A\tB\nC"},
                 {"x\r\ny", "x", "x\r", "X\r\nY"},
                 {"mixed Case 1", "mixed Case 1", "mixed Case 1", "MIXED CASE 1"}};
    for (auto &c : cases) {
        std::string a = c.in, b = c.in, u = c.in;
        Util_truncateAtControl(a.data());
        Util_stripNewline(b.data());
        Util_toUpper(u.data());
        EXPECT_STREQ(a.c_str(), c.truncated);
        EXPECT_STREQ(b.c_str(), c.stripped);
        EXPECT_STREQ(u.c_str(), c.upper);
    }
    char s[] = "1-1.2";
    Util_replaceChar(s, '.', '_');
    EXPECT_STREQ(s, "1-1_2");
    Util_replaceCharChecked(nullptr, 'a', 'b');
    char small[4];
    // The copy keeps size minus one characters and a terminator: a 4-byte buffer gets "abc".
    Util_copyText(small, sizeof small, "abcdef");
    EXPECT_STREQ(small, "abc");
}

TEST(UtilTest, FileAndDirExist)
{
    EXPECT_TRUE(Util_fileExists("/"));
    EXPECT_TRUE(Util_dirExists("/"));
    EXPECT_FALSE(Util_fileExists("/nonexistent/x"));
    EXPECT_FALSE(Util_dirExists("/proc/version"));
    char buf[256];
    int length = Util_exePath(buf, sizeof buf);
    ASSERT_GT(length, 0);
    // The path must end in "util_test": the match is expected at the length minus 9, the name's
    // length.
    EXPECT_EQ(std::string(buf, length).find("util_test"), std::string(buf, length).size() - 9);
}

TEST(UtilTest, UuidFromKernelTextAndMalformedSources)
{
    char dir[64] = "/tmp/twusbd-uuid-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/proc/sys/kernel/random";
    // The uuid file goes under the temporary directory, which becomes the platform root, so
    // Util_generateUuid reads the test's text.
    ASSERT_EQ(system(("mkdir -p " + path).c_str()), 0);
    Platform_setRoot(dir);
    struct {
        const char *text;
        bool changes;
    } cases[] = {{"00112233-4455-6677-8899-aabbccddeeff\n", true},
                 {"0011223344556677-8899aabbccddeeff----\n", true}, // fewer dashes: still 16 bytes at most
                 {"short", false},
                 {"zz112233-4455-6677-8899-aabbccddeeff", false}};
    for (auto &c : cases) {
        std::ofstream(path + "/uuid") << c.text;
        // The 17th byte catches a write past 16 bytes; on malformed text byte 0 stays 0xA5,
        // showing nothing was written.
        uint8_t out[17];
        memset(out, 0xA5, sizeof out);
        Util_generateUuid(out);
        if (c.changes) {
            const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
            EXPECT_EQ(memcmp(out, expected, 16), 0) << c.text;
        } else {
            EXPECT_EQ(out[0], 0xA5) << c.text;
        }
        EXPECT_EQ(out[16], 0xA5) << c.text;
    }
    // The root is reset before the directory is removed, so later tests read the real paths.
    Platform_setRoot(nullptr);
    ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

// An io that answers from a script: a positive step moves that many bytes, 0 ends the
// stream, a negative step fails with that errno.
struct ScriptedIo {
    std::vector<int> steps;
    size_t next = 0;
    std::string moved;
};

ssize_t scriptedIoCb(void *stream, void *buffer, size_t length)
{
    auto *io = static_cast<ScriptedIo *>(stream);
    // Once the script runs out, every call moves all the bytes asked for.
    int step = io->next < io->steps.size() ? io->steps[io->next++] : static_cast<int>(length);
    if (step < 0) {
        errno = -step;
        return -1;
    }
    // A step larger than the request moves only the requested length.
    size_t count = std::min(static_cast<size_t>(step), length);
    io->moved.append(static_cast<const char *>(buffer), count);
    return static_cast<ssize_t>(count);
}

TEST(UtilTest, TransferAllMovesEveryByteOrSaysWhyNot)
{
    struct {
        const char *name;
        std::vector<int> steps;
        size_t moved;
        int error; // errno after a short transfer
    } cases[] = {
        {"one call", {10}, 10, 0},
        {"short pieces", {1, 2, 3, 4}, 10, 0},
        {"interrupted and not ready are retried", {3, -EINTR, -EAGAIN, 7}, 10, 0},
        {"the stream ends", {4, 0}, 4, EPIPE},
        {"a failure keeps its errno", {6, -ECONNRESET}, 6, ECONNRESET},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIo io{c.steps, 0, {}};
        char data[] = "0123456789";
        // Cleared so the check sees only what the transfer set.
        errno = 0;
        EXPECT_EQ(Util_transferAll(scriptedIoCb, &io, data, 10), c.moved);
        EXPECT_EQ(io.moved, std::string(data, c.moved));
        if (c.moved < 10) {
            EXPECT_EQ(errno, c.error);
        }
    }
}

TEST(UtilTest, ReadAllAndWriteAllMoveWholeBuffersThroughAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // More than a pipe holds, so the writer is held up and resumes.
    std::string data(300000, 'x');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    // The writer runs on its own thread because a full pipe blocks it until the reader drains it.
    std::thread writer([&] {
        EXPECT_EQ(Util_writeAll(fds[1], data.data(), data.size()), data.size());
        // Closing the write end lets the final read see end of stream: 0 bytes with errno EPIPE.
        close(fds[1]);
    });
    std::string read(data.size(), '\0');
    EXPECT_EQ(Util_readAll(fds[0], read.data(), read.size()), data.size());
    writer.join();
    EXPECT_EQ(read, data);
    char more;
    EXPECT_EQ(Util_readAll(fds[0], &more, 1), 0u);
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
}

TEST(UtilTest, IdsWrapSkipZeroAndSkipIdsInUse)
{
    // Ids are process-wide; draw until the counter wraps and check the sequence.
    uint16_t first = Util_nextId();
    uint16_t previous = first;
    // 70000 draws exceed 65535, so the counter wraps at least once from any start; after 65535
    // comes 1, never 0.
    for (int i = 0; i < 70000; i++) {
        uint16_t id = Util_nextId();
        ASSERT_NE(id, 0);
        ASSERT_EQ(id, previous == 65535 ? 1 : previous + 1);
        previous = id;
    }
    // Marks the next two ids as taken, so Util_nextIdExcept must skip both and return previous +
    // 3.
    std::set<uint16_t> held = {static_cast<uint16_t>(previous + 1), static_cast<uint16_t>(previous + 2)};
    auto inUse = [](uint16_t id, void *arg) { return static_cast<int>(static_cast<std::set<uint16_t> *>(arg)->count(id)); };
    EXPECT_EQ(Util_nextIdExcept(inUse, &held), static_cast<uint16_t>(previous + 3));
    auto all = [](uint16_t, void *) { return 1; };
    // When every id is in use the call gives 0.
    EXPECT_EQ(Util_nextIdExcept(all, nullptr), 0);
}

TEST(UtilTest, ConcurrentIdsAreDistinct)
{
    std::vector<std::vector<uint16_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto &ids : drawn)
        threads.emplace_back([&ids] {
            for (int i = 0; i < 1000; i++)
                ids.push_back(Util_nextId());
        });
    for (auto &t : threads)
        t.join();
    std::set<uint16_t> all;
    for (auto &ids : drawn)
        all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), 4000u);
}

} // namespace
