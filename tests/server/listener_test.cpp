/*
 * Exercises the TCP server's listener through its C entry points. It covers start and stop, echo
 * round trips over real sockets, shutdown while connections and removals are in flight, paced
 * accept failures, the choice of configured port, and validation of port and number settings down
 * to the exact log lines. Every test runs on the ListenerTest fixture. The fixture points the
 * server at loopback with a kernel-chosen port, records the thread count after setup, and stops in
 * TearDown any server that startServer marked running. A test must stop the server before it
 * compares threadCountAfterJoins with baseline.
 */
#include "client/test_config.h"
#include "client/log_capture.h"
#include "client/test_client.h"
#include "server/message.h"
#include "runtime/edition.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"
#include "server/server_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using testclient::Client;
using testclient::Frame;
using testclient::RecvResult;

// Fixture shared by every test here; running records whether TearDown still owes a stop.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log_init();
        TestConfig_useTemporaryStore();
        FakeDeviceManager_reset();
        Config_setString("NetworkInterface", "127.0.0.1");
        Config_setString("TCPPort", "0");
        // Pings and timeouts are not under test here.
        Config_setString("PingInterval", "3600");
        Config_setString("PingTimeout", "3600");
        // A sanitizer may start a helper thread with the first thread; count after it.
        std::thread([] {}).join();
        // Counted after the throwaway thread's join, so later comparisons see only threads the
        // server adds.
        baseline = threadCountAtRest();
    }
    void TearDown() override
    {
        // Only a server that startServer marked running is stopped; a test that stops the server
        // itself leaves running false to avoid a second stop.
        if (running)
            stop();
        Config_remove("NetworkInterface");
        Config_remove("TCPPort");
        // CompressionLimit is removed because some cases set it; the other keys they set are
        // removed inside those tests.
        Config_remove("CompressionLimit");
    }
    bool startServer()
    {
        // If init fails, running stays false and TearDown does nothing.
        if (!TCPServer_init())
            return false;
        // Set before connect so that a failed connect is still undone by stop, which the failure
        // tests call themselves.
        running = true;
        return TCPServer_connect() == 1;
    }
    void stop()
    {
        TCPServer_disconnect();
        TCPServer_cleanup();
        running = false;
    }
    // Reads 0 when no listener is bound, which the failure tests check.
    uint16_t port() const { return static_cast<uint16_t>(TCPServer_getPort()); }

    int baseline = 0;
    bool running = false;
};

// Fills five distinct words from a and b. For example, (1, 2) gives {1, 2, 3, 0xCAFEF00D,
// 0xFFFFFFFD}, so a reply meant for another request fails the byte comparison.
uint32_t echoWords(uint32_t a, uint32_t b, uint32_t out[5])
{
    out[0] = a;
    out[1] = b;
    out[2] = a ^ b;
    out[3] = 0xCAFEF00D;
    out[4] = ~b;
    return a;
}

TEST_F(ListenerTest, ListensOnTheGivenInterfaceAtAKernelChosenPort)
{
    LogCapture log;
    ASSERT_TRUE(startServer());
    // A non-zero port shows the kernel assigned one for TCPPort 0.
    ASSERT_NE(port(), 0);
    EXPECT_TRUE(log.contains("TCPServer starting..."));
    // The logged line ends in a blank and a newline, and both are matched.
    EXPECT_TRUE(log.contains("Listening on 127.0.0.1 at port " + std::to_string(port()) + " \n")) << log.text();
}

TEST_F(ListenerTest, EchoUnknownTypeAndEchoAgain)
{
    LogCapture log;
    ASSERT_TRUE(startServer());
    Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", port()));
    uint32_t echo[5];
    echoWords(1, 2, echo);
    // The reply must equal, byte for byte, a reply message built from the same words and the same
    // third argument.
    ASSERT_TRUE(client.send(testclient::makeMessage(MSG_ECHO, echo, 112)));
    Frame reply;
    ASSERT_EQ(client.recvFrame(reply, 5000), RecvResult::Ok);
    EXPECT_EQ(reply.message.bytes, testclient::makeMessage(MSG_ECHO_REPLY, echo, 112).bytes);
    EXPECT_TRUE(log.contains("127.0.0.1 connected as connection "));
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    // Reads TCP_NODELAY from the server's side of the only connection, found as the first
    // unclaimed id.
    ASSERT_EQ(getsockopt(Connection_getSocket(ConnectionTable_firstUnclaimed()), IPPROTO_TCP, TCP_NODELAY, &noDelay,
                         &size),
              0);
    EXPECT_EQ(noDelay, 1);

    // An unknown type is only warned about; the echo that follows shows the connection survives
    // it.
    ASSERT_TRUE(client.send(testclient::makeMessage(69, echo, 0)));
    EXPECT_TRUE(log.waitFor("Warning, this server has received an unknown message of type 69"));
    echoWords(3, 4, echo);
    ASSERT_TRUE(client.send(testclient::makeMessage(MSG_ECHO, echo, 0), true));
    ASSERT_EQ(client.recvFrame(reply, 5000), RecvResult::Ok);
    EXPECT_EQ(reply.message.type(), MSG_ECHO_REPLY);
    // The first echoed word follows the new request, 3 from echoWords(3, 4).
    EXPECT_EQ(reply.message.echo(0), 3u);
}

TEST_F(ListenerTest, StopRemovesEveryConnectionAndItsThreads)
{
    ASSERT_TRUE(startServer());
    LogCapture log;
    Client clients[3];
    for (auto &client : clients) {
        ASSERT_TRUE(client.connect("127.0.0.1", port()));
        uint32_t echo[5] = {9, 9, 9, 9, 9};
        // Waiting for one echo per client makes sure the server has registered each connection
        // before the table is counted.
        ASSERT_TRUE(client.send(testclient::makeMessage(MSG_ECHO, echo)));
        Frame reply;
        ASSERT_EQ(client.recvFrame(reply, 5000), RecvResult::Ok);
    }
    EXPECT_EQ(ConnectionTable_count(), 3u);
    stop();
    // One removal line per connection, three in all, each with the shutdown reason.
    EXPECT_EQ(log.count("successfully removed (reason:server shutdown)"), 3u);
    EXPECT_EQ(FakeDeviceManager_unbound().size(), 3u);
    EXPECT_EQ(threadCountAfterJoins(baseline), baseline);
    for (auto &client : clients)
        EXPECT_TRUE(client.waitClosed(2000));
}

TEST_F(ListenerTest, ManyClientsGetEveryReplyInOrder)
{
    LogCapture log;
    ASSERT_TRUE(startServer());
    // 200 clients times 1000 echoes makes 200000 round trips.
    const int kClients = 200, kEchoes = 1000;
    std::atomic<int> failures{0};
    // The clients connect one after the other (the listen backlog is small), then all
    // of them talk at once.
    std::vector<Client> clients(kClients);
    for (int c = 0; c < kClients; c++)
        ASSERT_TRUE(clients[c].connect("127.0.0.1", port(), 20000)) << c;
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++) {
        threads.emplace_back([&, c] {
            Client &client = clients[c];
            // Requests go out in batches so sends and replies overlap.
            const int kBatch = 50;
            // Each round sends 50 requests and then reads their 50 replies, which gives 20 rounds
            // for 1000 echoes.
            for (int sent = 0; sent < kEchoes; sent += kBatch) {
                for (int i = sent; i < sent + kBatch; i++) {
                    uint32_t echo[5];
                    echoWords(static_cast<uint32_t>(c), static_cast<uint32_t>(i), echo);
                    // The third argument is the request index, so reply i must match request i
                    // exactly; a reordered or crossed reply fails.
                    if (!client.send(testclient::makeMessage(MSG_ECHO, echo, static_cast<uint32_t>(i)))) {
                        failures++;
                        // A thread quits at its first failure and the others carry on; failures
                        // counts them all.
                        return;
                    }
                }
                for (int i = sent; i < sent + kBatch; i++) {
                    Frame reply;
                    uint32_t echo[5];
                    echoWords(static_cast<uint32_t>(c), static_cast<uint32_t>(i), echo);
                    RecvResult result = client.recvFrame(reply, 60000);
                    if (result != RecvResult::Ok ||
                        reply.message.bytes != testclient::makeMessage(MSG_ECHO_REPLY, echo, i).bytes) {
                        ADD_FAILURE() << "client " << c << " reply " << i << " result " << static_cast<int>(result);
                        failures++;
                        return;
                    }
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // Clients close before the stop, and the stop must still leave no connection and no extra
    // thread.
    for (auto &client : clients)
        client.close();
    EXPECT_EQ(failures.load(), 0);
    // Any error-level line fails the test; only the first 3000 characters are printed.
    EXPECT_EQ(log.count("LOG_ERR"), 0u) << log.text().substr(0, 3000);
    stop();
    EXPECT_EQ(ConnectionTable_count(), 0u);
    EXPECT_EQ(threadCountAfterJoins(baseline), baseline);
}

TEST_F(ListenerTest, AStopSeesAConnectionAddedWhileAnotherRemovalRuns)
{
    ASSERT_TRUE(startServer());
    LogCapture log;
    int firstPeer = -1, latePeer = -1;
    // Returns 0 on failure and gives back the peer descriptor, which the test closes at the end.
    uint16_t first = addSocketPairConnection(&firstPeer);
    ASSERT_NE(first, 0);
    // Another thread owns the first removal and, while it runs, a connection arrives
    // (as a reverse client can): the stop must wait for the one and remove the other.
    ASSERT_EQ(Connection_claimRemoval(first), 1);
    std::atomic<uint16_t> late{0};
    std::thread other([&] {
        // The delays order events: the late connection arrives while the disconnect is under way,
        // and the claimed removal ends 200 ms later.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        late = addSocketPairConnection(&latePeer);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Connection_removeClaimed(first, "timeout");
    });
    // Disconnect alone, so cleanup runs only after the other thread has finished.
    TCPServer_disconnect();
    other.join();
    // Both are gone: the first with the claimant's reason, the late one with the stop's reason.
    EXPECT_EQ(ConnectionTable_count(), 0u);
    EXPECT_TRUE(log.contains("Connection " + std::to_string(first) + " successfully removed (reason:timeout)"));
    EXPECT_TRUE(log.contains("Connection " + std::to_string(late.load()) +
                             " successfully removed (reason:server shutdown)"))
        << log.text();
    TCPServer_cleanup();
    // Cleanup is already done here, so TearDown must not stop again.
    running = false;
    close(firstPeer);
    close(latePeer);
}

TEST_F(ListenerTest, APortInUseFailsTheStart)
{
    // A socket bound to an ephemeral loopback port and listening holds that port, so the server's
    // bind to it fails.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    // Writes back the port the kernel chose, which then becomes TCPPort.
    getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
    Config_setString("TCPPort", std::to_string(ntohs(address.sin_port)).c_str());
    EXPECT_FALSE(startServer());
    // A failed start leaves no port.
    EXPECT_EQ(TCPServer_getPort(), 0);
    // Stop runs even after the failure to undo what init set up; no thread may be left over.
    stop();
    EXPECT_EQ(threadCountAfterJoins(baseline), baseline);
    close(holder);
}

// The resolver has no wildcard address for port 0: the start fails with the cause named,
// not with the resolver's "Name or service not known".
TEST_F(ListenerTest, PortZeroWithoutAnInterfaceFailsNamingTheCause)
{
    // With no interface, TCPPort 0 from SetUp has no single address to bind.
    Config_remove("NetworkInterface");
    LogCapture log;
    EXPECT_FALSE(startServer());
    EXPECT_TRUE(log.contains("Error, TCPPort=0 needs NetworkInterface: the kernel chooses the port only on one "
                             "address"))
        << log.text();
    // The cause must be named by the server, not by the resolver.
    EXPECT_FALSE(log.contains("getaddrinfo")) << log.text();
    stop();
}

TEST_F(ListenerTest, ConfiguredPortFollowsTlsPlatformAndEdition)
{
    struct Case {
        bool tls;
        int platform;
        int standard;
        int oem;
    };
    // Plain connections use 7575 on a Linux desktop but 17570 on Synology, TLS uses 7574 on both,
    // and the OEM edition uses 17575 or 17574 whatever the platform.
    const Case cases[] = {
        {false, PLATFORM_LINUX_DESKTOP, 7575, 17575},
        {false, PLATFORM_SYNOLOGY, 17570, 17575},
        {true, PLATFORM_LINUX_DESKTOP, 7574, 17574},
        {true, PLATFORM_SYNOLOGY, 7574, 17574},
    };
    // With TCPPort gone, the default for the platform and edition applies.
    Config_remove("TCPPort");
    ServerSettings *settings = Server_getSettings();
    // The platform code is global state, so it is saved here and restored after the loop.
    int savedPlatform = Platform_info()->code;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.platform) + (c.tls ? " tls" : " plain"));
        Platform_info()->code = c.platform;
        // Only whether sslCert is set matters to the expected port here.
        settings->sslCert = c.tls ? strdup("/nonexistent/cert.pem") : nullptr;
        EXPECT_EQ(TCPServer_getConfiguredPort(), Edition_isOem() ? c.oem : c.standard);
        // The key for the active mode, SSLPort with TLS and TCPPort without, overrides the
        // default: 8123 is returned.
        Config_setString(c.tls ? "SSLPort" : "TCPPort", "8123");
        EXPECT_EQ(TCPServer_getConfiguredPort(), 8123);
        Config_remove(c.tls ? "SSLPort" : "TCPPort");
        // Freed and cleared each round so that the next case starts plain.
        free(settings->sslCert);
        settings->sslCert = nullptr;
    }
    Platform_info()->code = savedPlatform;
}


// With no descriptor left the waiting client stays queued and every accept fails at once:
// the loop pauses after each failure and logs the lasting error once, with a count.
TEST_F(ListenerTest, AcceptFailuresArePacedAndLoggedOnceWithACount)
{
    ASSERT_TRUE(startServer());
    LogCapture log;
    constexpr int kClients = 4;
    int clients[kClients];
    for (int &fd : clients)
        ASSERT_GE(fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port());
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor, which is closed again. If 0 to 6 are open, dup gives
    // 7, and a soft limit of 7 blocks every new descriptor.
    int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree); // no new descriptor fits below this
    // The limit is process-wide, so the server's accept fails with EMFILE, error 24, while the
    // kernel still completes the handshakes and queues the connections.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd : clients)
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // The accept loop fails for about 1.5 s before the limit is restored.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    // Waits up to 10 s, in 20 ms steps, for the loop to accept all four.
    for (int waited = 0; ConnectionTable_count() < kClients && waited < 10000; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ConnectionTable_count(), static_cast<size_t>(kClients)) << "the loop accepts again once it can";
    // The first failure is logged once, with its message.
    EXPECT_EQ(log.count("Error 24 accepting a new socket, Too many open files"), 1u) << log.text().substr(0, 2000);
    // 1.5 s of failures with a pause of about 100 ms between attempts: a few dozen at most.
    const std::string repeated = "Error 24 accepting a new socket repeated ";
    std::string text = log.text();
    size_t at = text.find(repeated);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
    // stoul reads the digits after "repeated " and stops at the first character that is not one.
    unsigned count = static_cast<unsigned>(std::stoul(text.substr(at + repeated.size())));
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, 40u);
    for (int fd : clients)
        close(fd);
}

// A port beyond 16 bits, in an entry (clients add entries while the daemon runs) or in
// ReverseClientsPort read afresh at a pass, would be cut by the resolver to another port:
// here to the port of a listener that must see no connection.
TEST_F(ListenerTest, AReverseClientPortBeyondSixteenBitsIsRefusedAtEachPass)
{
    // The reverse-client passes should reach this listener when an entry is valid.
    int machine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(machine, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(machine, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(machine, 4), 0);
    getsockname(machine, reinterpret_cast<sockaddr *>(&address), &length);
    std::string port = std::to_string(ntohs(address.sin_port));
    // port + 65536 has the same low 16 bits as port (40000 gives 105536), so a value cut to 16
    // bits would reach the listener, which these cases forbid.
    std::string wrapped = std::to_string(ntohs(address.sin_port) + 65536);
    ASSERT_TRUE(startServer());

    struct Case {
        std::string defaultPort;
        std::string list;
        bool connects;
        std::string line; // logged when the pass refuses the entry
    };
    // An entry without a port takes ReverseClientsPort, an entry's own port overrides it, and
    // leading zeros are accepted.
    const Case cases[] = {
        {port, "127.0.0.1", true, ""},
        {"7573", "127.0.0.1:" + port, true, ""},
        {wrapped, "127.0.0.1,127.0.0.1",  false,
         "Error, ReverseClientsPort=" + wrapped + " is not a port number (0 to 65535); reverse clients without a "
         "port are not connected"},
        {" +" + wrapped, "127.0.0.1", false, "Error, ReverseClientsPort= +" + wrapped + " is not a port number"},
        {"-4294967295", "127.0.0.1", false, "Error, ReverseClientsPort=-4294967295 is not a port number"},
        {"7573", "127.0.0.1:" + wrapped, false,
         "Ignoring reverse client 127.0.0.1:" + wrapped + ", " + wrapped + " is not a port number (0 to 65535)"},
        {"7573", "127.0.0.1:00000000000" + port, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.defaultPort + " " + c.list);
        LogCapture log;
        Config_setString("ReverseClientsPort", c.defaultPort.c_str());
        std::string list = c.list;
        // A writable copy is passed because the function takes a non-const buffer; c.list stays
        // intact.
        TCPServer_connectReverseClients(list.data());
        pollfd entry = {machine, POLLIN, 0};
        // Waits 5000 ms when a connection is expected and only 300 ms to confirm none arrives.
        bool connected = poll(&entry, 1, c.connects ? 5000 : 300) == 1;
        EXPECT_EQ(connected, c.connects);
        if (connected) {
            // Accepting and closing empties the listener's queue so the next case's poll sees only
            // its own connection.
            int fd = accept4(machine, nullptr, nullptr, SOCK_CLOEXEC);
            close(fd);
        }
        if (!c.line.empty()) {
            // Exactly once: in the case with two entries that lack a port, the default-port error
            // still appears only once.
            EXPECT_EQ(log.count(c.line), 1u) << log.text();
        }
        // The next case connects afresh: a pass skips a machine it is connected to.
        while (uint16_t id = ConnectionTable_firstUnclaimed())
            TCPServer_removeConnection(id, "test");
    }
    Config_remove("ReverseClientsPort");
    close(machine);
}

// A port beyond 16 bits would be cut to another port, one followed by text read as its
// digits, a word looked up as a service name: each fails the start instead.
TEST_F(ListenerTest, PortsBeyondSixteenBitsOrNotWhollyNumbersFailTheStartWithAClearLine)
{
    struct Case {
        const char *key;
        const char *value;
        bool tls;
        const char *line; // expected log text, or NULL when the start succeeds
    };
    // The line is quoted with the value exactly as set, so blanks and signs show.
    const Case cases[] = {
        {"TCPPort", "99999", false, "Error, TCPPort=\"99999\" is not a port number (0 to 65535)"},
        {"TCPPort", "-1", false, "Error, TCPPort=\"-1\" is not a port number (0 to 65535)"},
        {"TCPPort", "65536", false, "Error, TCPPort=\"65536\" is not a port number (0 to 65535)"},
        {"SSLPort", "70000", true, "Error, SSLPort=\"70000\" is not a port number (0 to 65535)"},
        {"ReverseClientsPort", "99999", false, "Error, ReverseClientsPort=\"99999\" is not a port number (0 to 65535)"},
        {"ReverseClientsPort", "-7573", false, "Error, ReverseClientsPort=\"-7573\" is not a port number (0 to 65535)"},
        {"TCPPort", "75x", false, "Error, TCPPort=\"75x\" is not a port number (0 to 65535)"},
        {"SSLPort", "7574 ", true, "Error, SSLPort=\"7574 \" is not a port number (0 to 65535)"},
        {"ReverseClientsPort", "abc", false, "Error, ReverseClientsPort=\"abc\" is not a port number (0 to 65535)"},
        {"ReverseClientsPort", "7573x", false, "Error, ReverseClientsPort=\"7573x\" is not a port number (0 to 65535)"},
        // Nothing is trimmed and no sign is taken; the quotes show the blanks.
        {"TCPPort", " 20216", false, "Error, TCPPort=\" 20216\" is not a port number (0 to 65535)"},
        {"TCPPort", "+20215", false, "Error, TCPPort=\"+20215\" is not a port number (0 to 65535)"},
        {"TCPPort", "20205   ", false, "Error, TCPPort=\"20205   \" is not a port number (0 to 65535)"},
        // The port not in use is checked too.
        {"SSLPort", "abc", false, "Error, SSLPort=\"abc\" is not a port number (0 to 65535)"},
        {"TCPPort", "abc", true, "Error, TCPPort=\"abc\" is not a port number (0 to 65535)"},
        // Numbers read once at start that would read as 0.
        {"CompressionLimit", "abc", false, "Error, CompressionLimit=\"abc\" is not a number"},
        {"ReverseClientsRetryPeriod", "xyz", false, "Error, ReverseClientsRetryPeriod=\"xyz\" is not a number"},
        {"NetworkInterface", "", false, "Error, NetworkInterface=\"\" is empty and names no address"},
        {"CompressionLimit", "-1", false, nullptr},
        {"ReverseClientsRetryPeriod", "-1", false, nullptr},
        {"ReverseClientsPort", "65535", false, nullptr},
        {"ReverseClientsPort", "007573", false, nullptr},
    };
    ServerSettings *settings = Server_getSettings();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        LogCapture log;
        // A TLS case sets a certificate and SSLPort 0 for an ephemeral TLS port; the key is set
        // afterwards, so SSLPort cases override the 0.
        settings->sslCert = c.tls ? strdup("/nonexistent/cert.pem") : nullptr;
        if (c.tls)
            Config_setString("SSLPort", "0");
        Config_setString(c.key, c.value);
        // The start succeeds exactly when no error line is expected.
        EXPECT_EQ(startServer(), c.line == nullptr);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
            EXPECT_EQ(TCPServer_getPort(), 0);
        }
        // Stop runs after both outcomes, and each case must leave no extra thread.
        stop();
        EXPECT_EQ(threadCountAfterJoins(baseline), baseline);
        Config_remove(c.key);
        Config_remove("SSLPort");
        // Restores the values from SetUp that a case may have replaced or removed.
        Config_setString("NetworkInterface", "127.0.0.1");
        // Back to an ephemeral port: the default one may be taken by another program.
        Config_setString("TCPPort", "0");
        free(settings->sslCert);
        settings->sslCert = nullptr;
    }
}

// Numbers beyond their range start the server, read as the warning says, and the warning
// names the value as written, not the limit it was cut to.
TEST_F(ListenerTest, NumbersOutOfRangeAreWarnedAboutAsWritten)
{
    // Each value is out of range yet readable; the start succeeds, and one warning quotes the
    // value as written.
    struct {
        const char *key;
        const char *value;
        const char *line;
    } cases[] = {
        {"CompressionLimit", "-5", "Warning, CompressionLimit=-5 is below -1 and reads as -1: no message is compressed"},
        {"CompressionLimit", "99999999999", "Warning, CompressionLimit=99999999999 is above 2147483647: no message is "
                                            "compressed"},
        {"ReverseClientsRetryPeriod", "99999999999",
         "Warning, ReverseClientsRetryPeriod=99999999999 is above 2147483647 seconds; 2147483647 is used"},
        {"PingTimeout", "99999999999", "Warning, PingTimeout 99999999999 is outside 2 to 86400 seconds, using 86400"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        LogCapture log;
        Config_setString(c.key, c.value);
        EXPECT_TRUE(startServer()) << log.text();
        EXPECT_EQ(log.count(c.line), 1u) << log.text();
        // No warning may quote the clamped limit in place of the value as written.
        EXPECT_EQ(log.count("2147483647 is outside"), 0u) << log.text();
        stop();
        Config_remove(c.key);
        // The PingTimeout case removed the value 3600 from SetUp, so it is set back.
        Config_setString("PingTimeout", "3600");
    }
}

// A bad entry of the list is warned about once, not at every pass, and again only once
// the list has changed.
TEST_F(ListenerTest, ABadReverseClientEntryIsWarnedAboutOncePerList)
{
    // An entry of 300 characters triggers the length warning.
    const std::string tooLong(300, 'h');
    // Three bad entries: a port beyond 16 bits, an overlong entry, and a host name that goes to
    // getaddrinfo.
    const std::string list = "127.0.0.1:99999," + tooLong + ",twusbd-test.invalid:7573";
    const std::string lines[] = {
        "Ignoring reverse client 127.0.0.1:99999, 99999 is not a port number (0 to 65535)",
        "Ignoring reverse client entry of 300 characters",
        "calling getaddrinfo for reverse client twusbd-test.invalid:7573",
    };
    // A pass goes through the list while the server runs.
    ASSERT_TRUE(startServer());
    LogCapture log;
    // Three passes over the same list must log each line only once.
    for (int pass = 0; pass < 3; pass++) {
        // A fresh writable copy for each pass, since the function takes a non-const buffer.
        std::string copy = list;
        TCPServer_connectReverseClients(copy.data());
    }
    for (const std::string &line : lines)
        EXPECT_EQ(log.count(line), 1u) << line << "\n" << log.text();
    // Appending an entry changes the list, so each old line is logged once more, for two in all,
    // and the new entry is logged once.
    std::string changed = list + ",127.0.0.1:88888";
    for (int pass = 0; pass < 2; pass++) {
        std::string copy = changed;
        TCPServer_connectReverseClients(copy.data());
    }
    for (const std::string &line : lines)
        EXPECT_EQ(log.count(line), 2u) << line << "\n" << log.text();
    EXPECT_EQ(log.count("Ignoring reverse client 127.0.0.1:88888"), 1u) << log.text();
}

} // namespace
