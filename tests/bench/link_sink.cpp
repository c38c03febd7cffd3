// The link measured alone: one TCP stream (usb_bench stream) to a sink that confirms the
// bytes it received (usb_bench sink).
#include "usb_bench.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The sink's answer: the bytes it received, 8 bytes little-endian.
constexpr size_t kReceivedSize = 8;

// Reads the sink's answer once the stream's sender has shut its side.
uint64_t awaitReceived(int fd)
{
    uint8_t answer[kReceivedSize];
    size_t got = 0;
    while (got < sizeof answer) {
        ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            die("the sink did not confirm the stream (errno %d)", n < 0 ? errno : 0);
        got += n > 0 ? size_t(n) : 0;
    }
    return getU64(answer);
}

} // namespace

// Takes one TCP stream after the other and drops what they carry; when a stream's sender
// has shut its side, answers with the bytes received, so the sender measures what the link
// delivered, not what its socket accepted.
int runSink(const CommandLine &line)
{
    uint16_t port = uint16_t(line.port);
    int listener = listenOn(port, 4, "the sink");
    printf("{\"sink\": %u}\n", port);
    fflush(stdout);
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        uint64_t received = 0;
        for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
            received += uint64_t(n);
        uint8_t answer[kReceivedSize];
        putU64(answer, received);
        if (send(fd, answer, sizeof answer, MSG_NOSIGNAL) != ssize_t(sizeof answer)) {
            // the sender went away: it reports the failure
        }
        close(fd);
    }
}

// One TCP stream to the sink for opt.seconds, then until the sink confirmed what it received:
// what the link delivers with nothing else on it (bytes in the sockets' buffers when the
// sending stops are counted once they arrived, and the time includes their way).
int runLinkStream(const CommandLine &line)
{
    const Options &opt = line.opt;
    int fd = connectTo(line.host, uint16_t(line.port), kAnswerSeconds);
    std::vector<uint8_t> buffer = sourceSinkPattern(1 << 20);
    RunMeter meter = RunMeter_start(opt);
    uint64_t sent = 0;
    while (secondsSince(meter.start) < opt.seconds) {
        ssize_t n = send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR)
            die("the stream failed (errno %d)", errno);
        sent += n > 0 ? uint64_t(n) : 0;
    }
    shutdown(fd, SHUT_WR);
    uint64_t delivered = awaitReceived(fd);
    close(fd);
    double elapsed = secondsSince(meter.start);
    if (delivered != sent)
        die("the sink received %llu bytes of %llu sent", static_cast<unsigned long long>(delivered),
            static_cast<unsigned long long>(sent));
    std::string common = RunMeter_json(meter, opt, delivered >> 20);
    printf("{\"workload\": \"link\", \"bytes\": %llu, \"mbps\": %.3f, %s}\n",
           static_cast<unsigned long long>(delivered), double(delivered) / elapsed / 1e6, common.c_str());
    fflush(stdout);
    return 0;
}
