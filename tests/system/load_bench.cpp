// Load benchmark of the connection core against the real daemon (not a test: it prints
// figures). Scenarios: a client that sends hellos and never reads beside one that echoes
// every 100 ms; 100 connections that each sent a frame expanding to 9 MiB; echoes per
// second with 8 and with 32 connections; a stop with every kind of connection.
// Usage: load_bench [seconds per throughput run, default 5] [flood|large|throughput|stop]
#include "client/test_client.h"
#include "system/daemon_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using testclient::Client;
using testclient::Frame;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// No timeouts: on a loaded machine a slow answer must not end a connection mid-measure.
const char *kConfig = "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nPingTimeout=3600\n";

struct Daemon {
    DaemonProcess process;
    uint16_t port = 0;

    bool start()
    {
        // The configuration sets TCPPort=0, so the port is only known from the listening line. The
        // log path is given with -r, and both files live in the process's own directory.
        std::string conf = process.writeFile("config.ini", kConfig);
        process.start({"-r", process.dir + "/log.txt", "-c", conf});
        const std::string marker = "Listening on 127.0.0.1 at port ";
        // This waits up to 10 s. The port is then parsed with atoi from the text right after the
        // marker. For example, "...at port 40123" gives 40123, and a line that does not parse
        // gives 0, so start returns false.
        if (!DaemonProcess_waitForText(process.dir + "/log.txt", marker, 10))
            return false;
        std::string text = log();
        port = static_cast<uint16_t>(atoi(text.c_str() + text.find(marker) + marker.size()));
        return port != 0;
    }
    std::string log() const { return DaemonProcess_readFile(process.dir + "/log.txt"); }
    double residentMiB() const
    {
        // VmRSS in /proc/<pid>/status is in kB and follows the 6-character field name. atof skips
        // the spaces, and dividing by 1024 gives MiB. When the field is absent, for example in an
        // empty read, the result is -1.
        std::string status = DaemonProcess_readFile("/proc/" + std::to_string(process.pid) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : atof(status.c_str() + at + 6) / 1024.0;
    }
    // Exit status and milliseconds from SIGTERM to the end.
    std::pair<int, double> stop()
    {
        auto begin = Clock::now();
        process.signal(SIGTERM);
        // After 30 s without an exit, the status is -1 and the elapsed time is still returned.
        if (!process.wait(30))
            return {-1, msSince(begin)};
        int status = process.status;
        // A death by signal is reported shell-style as 128 plus the signal, so SIGKILL gives 137.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), msSince(begin)};
    }
};

std::vector<uint8_t> helloBurst(void)
{
    // A burst is 256 uncompressed type-0 frames back to back, so one sendRaw queues 256 requests
    // whose answers the flooder never reads.
    auto hello = testclient::encodeFrame(testclient::makeMessage(0), false);
    std::vector<uint8_t> burst;
    for (int i = 0; i < 256; i++)
        burst.insert(burst.end(), hello.begin(), hello.end());
    return burst;
}

void floodScenario(void)
{
    Daemon daemon;
    if (!daemon.start()) {
        printf("flood: daemon did not start\n");
        return;
    }
    double idle = daemon.residentMiB();
    Client flooder, echo;
    flooder.connect("127.0.0.1", daemon.port);
    echo.connect("127.0.0.1", daemon.port);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        auto burst = helloBurst();
        // The loop ends when stop is set or a send fails, for example once the daemon has dropped
        // the connection.
        while (!stop && flooder.sendRaw(burst.data(), burst.size())) {
        }
    });
    auto began = Clock::now();
    double slowest = 0, peak = idle, removedAt = -1;
    int echoes = 0, unanswered = 0;
    // Each pass sends one echo, waits for its reply, then sleeps 100 ms. The run lasts at most 60
    // s.
    while (msSince(began) < 60000) {
        // The first word carries the echo counter, so waitReply matches only this request's reply.
        uint32_t words[5] = {static_cast<uint32_t>(echoes), 1, 2, 3, 4};
        auto sent = Clock::now();
        echo.send(testclient::makeMessage(2, words));
        Frame reply;
        // A reply that takes over 10 s counts as unanswered. Only answered echoes feed slowest.
        if (echo.waitReply(words, reply, 10000))
            slowest = std::max(slowest, msSince(sent));
        else
            unanswered++;
        echoes++;
        peak = std::max(peak, daemon.residentMiB());
        if (removedAt < 0 && daemon.log().find("reason:send queue full") != std::string::npos)
            removedAt = msSince(began);
        // Once the removal has appeared in the log, the echo client keeps measuring for 2 more
        // seconds before the loop ends.
        if (removedAt >= 0 && msSince(began) > removedAt + 2000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The flag must be set before join, because the sender otherwise only stops when a send fails.
    stop = true;
    sender.join();
    bool timedOut = daemon.log().find("reason:timeout") != std::string::npos;
    printf("flood: removed with \"send queue full\" after %.1f s%s; %d echoes, %d unanswered, slowest %.1f ms; "
           "RSS idle %.0f MiB, peak %.0f MiB\n",
           removedAt / 1000.0, timedOut ? " (a timeout removal too)" : "", echoes, unanswered, slowest, idle, peak);
    auto [status, ms] = daemon.stop();
    printf("flood: stop exit %d in %.0f ms\n", status, ms);
}

void largeFramesScenario(void)
{
    Daemon daemon;
    if (!daemon.start()) {
        printf("large frames: daemon did not start\n");
        return;
    }
    const int kConnections = 100;
    uint32_t words[5] = {7, 7, 7, 7, 7};
    // The payload is 9437184 - 33 bytes, so with the 33-byte message header the message expands to
    // exactly 9437184 bytes (9 MiB). The frame is LZ4-compressed, so little goes over the wire.
    auto frame = testclient::encodeFrame(
        testclient::makeMessage(2, words, 0, std::vector<uint8_t>(9437184 - 33, 0)), true);
    std::vector<Client> clients(kConnections);
    int connected = 0;
    for (auto &client : clients)
        connected += client.connect("127.0.0.1", daemon.port, 20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Idle RSS is taken half a second after connecting, so the 100 connections are part of it.
    double idle = daemon.residentMiB();
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    auto began = Clock::now();
    std::atomic<double> slowest{0};
    for (auto &client : clients)
        senders.emplace_back([&] {
            Frame reply;
            if (client.sendRaw(frame.data(), frame.size()) && client.waitReply(words, reply, 60000)) {
                answered++;
                double ms = msSince(began);
                // This is an atomic maximum. On failure compare_exchange_weak reloads seen, and
                // the loop stops once ms is no longer above the stored value.
                for (double seen = slowest; ms > seen && !slowest.compare_exchange_weak(seen, ms);) {
                }
            }
        });
    double peak = idle;
    for (auto &sender : senders) {
        sender.join();
        // RSS is sampled only as each sender is joined, so the peak is the largest sample, not the
        // true maximum.
        peak = std::max(peak, daemon.residentMiB());
    }
    printf("large frames: last answer %.0f ms after the frames went out\n", slowest.load());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double after = daemon.residentMiB();
    printf("large frames: %d connections sent a %zu-byte frame of 9 MiB, %d answered; RSS idle %.0f MiB, "
           "peak seen %.0f MiB, 3 s later %.0f MiB (+%.0f MiB)\n",
           connected, frame.size(), answered.load(), idle, peak, after, after - idle);
    std::string log = daemon.log();
    if (getenv("LOAD_BENCH_LOG"))
        printf("%s\n", log.c_str());
    for (size_t at = log.find("LOG_ERR"); at != std::string::npos; at = log.find("LOG_ERR", at + 1))
        printf("large frames: %s\n", log.substr(at, log.find('\n', at) - at).c_str());
    auto [status, ms] = daemon.stop();
    printf("large frames: stop with %d connections exit %d in %.0f ms\n", kConnections, status, ms);
}

// Echoes per second over all connections, each keeping a batch of 50 in flight.
double echoRate(uint16_t port, int connections, double seconds)
{
    // Every call opens fresh connections. They close when the vector is destroyed at return, after
    // all threads have joined.
    std::vector<Client> clients(connections);
    for (auto &client : clients)
        client.connect("127.0.0.1", port);
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; c++)
        threads.emplace_back([&, c] {
            const int kBatch = 50;
            // The 50 echo frames are encoded once, words {c, i}, and resent as a single write each
            // round.
            std::vector<uint8_t> batch;
            for (int i = 0; i < kBatch; i++) {
                uint32_t words[5] = {static_cast<uint32_t>(c), static_cast<uint32_t>(i), 0, 0, 0};
                auto frame = testclient::encodeFrame(testclient::makeMessage(2, words), false);
                batch.insert(batch.end(), frame.begin(), frame.end());
            }
            while (!stop) {
                // A failed send, or a reply that is missing after 10 s, ends this connection's
                // thread silently. Its earlier batches stay counted.
                if (!clients[c].sendRaw(batch.data(), batch.size()))
                    return;
                for (int i = 0; i < kBatch; i++) {
                    Frame reply;
                    if (clients[c].recvFrame(reply, 10000) != testclient::RecvResult::Ok)
                        return;
                }
                // Only whole batches count. stop is checked only before each send, so a batch in
                // flight when it is set still completes and is added.
                total += kBatch;
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &thread : threads)
        thread.join();
    return total / seconds;
}

void throughputScenario(double seconds)
{
    Daemon daemon;
    if (!daemon.start()) {
        printf("throughput: daemon did not start\n");
        return;
    }
    // The one-second run with 8 connections is discarded.
    echoRate(daemon.port, 8, 1); // warm-up
    // Two rounds show how much the 8-to-32 ratio varies between runs.
    for (int round = 0; round < 2; round++) {
        double eight = echoRate(daemon.port, 8, seconds);
        double thirtyTwo = echoRate(daemon.port, 32, seconds);
        printf("throughput: %.0f echoes/s with 8 connections, %.0f with 32: ratio %.2f\n", eight, thirtyTwo,
               thirtyTwo / eight);
    }
    auto [status, ms] = daemon.stop();
    printf("throughput: stop exit %d in %.0f ms\n", status, ms);
}

void stopScenario(void)
{
    Daemon daemon;
    if (!daemon.start()) {
        printf("stop: daemon did not start\n");
        return;
    }
    Client flooder, partial, huge, idle;
    for (Client *client : {&flooder, &partial, &huge, &idle})
        client->connect("127.0.0.1", daemon.port);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        auto burst = helloBurst();
        while (!stop && flooder.sendRaw(burst.data(), burst.size())) {
        }
    });
    auto body = testclient::encodeFrame(testclient::makeMessage(2, nullptr, 0, std::vector<uint8_t>(4096, 1)), false);
    // Half a frame leaves the daemon waiting inside a frame on this connection.
    partial.sendRaw(body.data(), body.size() / 2);
    huge.send(testclient::makeMessage(2, nullptr, 0, std::vector<uint8_t>(9437184 - 33, 0)), true);
    // This gives the daemon a second to take in the burst, the partial frame and the 9 MiB frame
    // before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The stop is timed while the flooder is still sending. The sender is released only
    // afterwards.
    auto [status, ms] = daemon.stop();
    stop = true;
    sender.join();
    printf("stop: flooding, mid-frame, 9 MiB and idle connections: exit %d in %.0f ms\n", status, ms);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 5;
    std::string only = argc > 2 ? argv[2] : "";
    // With SIGPIPE ignored, a send on a connection the daemon closed fails with an error instead
    // of killing the process. The sender loops depend on that to end.
    signal(SIGPIPE, SIG_IGN);
    // An empty second argument runs all four scenarios in this order. Any other unknown name runs
    // none.
    if (only.empty() || only == "flood")
        floodScenario();
    if (only.empty() || only == "large")
        largeFramesScenario();
    if (only.empty() || only == "throughput")
        throughputScenario(seconds);
    if (only.empty() || only == "stop")
        stopScenario();
    return 0;
}
