// The service notification: what reaches the socket named by NOTIFY_SOCKET, and the
// socket names that are refused before anything is sent.
#include "runtime/sd_notify.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A datagram socket bound to a name of the NOTIFY_SOCKET form ("/path" or "@abstract").
struct NotifyListener {
    int fd = -1;
    std::string name;

    explicit NotifyListener(const std::string &socketName) : name(socketName)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~NotifyListener()
    {
        if (fd >= 0)
            close(fd);
        if (name[0] == '/')
            unlink(name.c_str());
    }
    // The next datagram, or "<none>" when nothing is waiting.
    std::string receive() const
    {
        char buffer[512];
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return got < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(got));
    }
};

std::string uniqueName(const char *prefix)
{
    return std::string(prefix) + "twusbd-notify-" + std::to_string(getpid());
}

struct SdNotifyTest : ::testing::Test {
    void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(SdNotifyTest, TheExactTextReachesAPathSocketAndAnAbstractOne)
{
    for (std::string name : {uniqueName("/tmp/"), uniqueName("@")}) {
        SCOPED_TRACE(name);
        NotifyListener listener(name);
        ASSERT_GE(listener.fd, 0) << strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_EQ(SdNotify_send("STATUS=Successfully started\nREADY=1"), 1);
        EXPECT_EQ(listener.receive(), "STATUS=Successfully started\nREADY=1"); // no terminating zero
        EXPECT_EQ(SdNotify_printf("STATUS=Successfully started\nREADY=1\nMAINPID=%lu", 4242ul), 1);
        EXPECT_EQ(listener.receive(), "STATUS=Successfully started\nREADY=1\nMAINPID=4242");
        EXPECT_STREQ(getenv("NOTIFY_SOCKET"), name.c_str()) << "the variable stays set";
    }
}

TEST_F(SdNotifyTest, NothingIsSentWithoutASocketOrText)
{
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(SdNotify_send("READY=1"), 0);
    setenv("NOTIFY_SOCKET", uniqueName("@").c_str(), 1);
    EXPECT_EQ(SdNotify_send(nullptr), -EINVAL);
}

// The name must fit the socket address (108 bytes); a longer one is refused before
// anything is copied or sent, never cut to another socket's name.
TEST_F(SdNotifyTest, MalformedAndOverlongSocketNamesAreRefused)
{
    std::string longest = "@" + std::string(107, 'n');
    NotifyListener fits(longest);
    ASSERT_GE(fits.fd, 0) << strerror(errno);
    struct {
        std::string value;
        int result;
    } cases[] = {
        {"", -EINVAL},
        {"/", -EINVAL},
        {"@", -EINVAL},
        {"relative/socket", -EINVAL},
        {longest + "x", -EINVAL},
        {"@" + std::string(4000, 'n'), -EINVAL},
        {longest, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.size());
        setenv("NOTIFY_SOCKET", c.value.c_str(), 1);
        EXPECT_EQ(SdNotify_send("READY=1"), c.result);
    }
    EXPECT_EQ(fits.receive(), "READY=1");
    // Cut to 108 bytes, the name one byte longer would have reached this socket.
    EXPECT_EQ(fits.receive(), "<none>") << "the over-long name was cut to the longest one";
}

} // namespace
