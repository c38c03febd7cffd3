// The primitives every part of usb_bench moves bytes with: the end of a failed run, byte
// orders, and sockets whose every wait has a limit.
#include "usb_bench.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

void die(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "usb_bench: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    exit(1);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
uint32_t getU32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putU32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The low 32 bits come from the first four bytes, so the whole 64-bit value is little-endian too.
uint64_t getU64(const uint8_t *p)
{
    return uint64_t(getU32(p)) | uint64_t(getU32(p + 4)) << 32;
}

void putU64(uint8_t *p, uint64_t v)
{
    putU32(p, uint32_t(v));
    putU32(p + 4, uint32_t(v >> 32));
}

// A connection whose every wait has a time limit: a peer that stops answering (a
// greeting, a bind, a transfer, the meter) ends the benchmark instead of hanging it.
int connectTo(const std::string &host, uint16_t port, int seconds)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    // The address is checked before the socket result; if socket() failed, the short-circuit skips
    // connect and the errno reported below is socket's.
    if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1)
        die("bad address %s", host.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0)
        die("cannot connect to %s port %u (errno %d)", host.c_str(), port, errno);
    // With these limits, a recv or send that waits longer than the given seconds fails with EAGAIN
    // or EWOULDBLOCK, which recvSome turns into the end of the run.
    timeval limit = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    // Small requests go out at once instead of waiting to be merged with later bytes.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int listenOn(uint16_t port, int backlog, const char *who)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in self = {};
    self.sin_family = AF_INET;
    self.sin_port = htons(port);
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    // The chain stops at the first call that fails, so the errno printed is that call's;
    // SO_REUSEADDR lets a restarted run bind a port whose old connections are still closing.
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 || listen(listener, backlog) != 0)
        die("%s cannot listen on port %u (errno %d)", who, port, errno);
    return listener;
}

namespace {

// Some bytes of a server's connection (the daemon's or usbip-host's: both are "the
// daemon" to the runner's log); its silence past the socket's limit or its end ends the run.
ssize_t recvSome(int fd, uint8_t *buffer, size_t size, int flags)
{
    for (;;) {
        // Only a positive count is returned: zero (the peer closed) and every error other than
        // EINTR end the run.
        ssize_t n = recv(fd, buffer, size, flags);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        // This is the socket's receive limit expiring; the message names kAnswerSeconds, the limit
        // runLinkStream passes to connectTo.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            die("no answer from the daemon within %d s", kAnswerSeconds);
        die("the daemon closed the connection (errno %d)", n < 0 ? errno : 0);
    }
}

} // namespace

void readExact(int fd, ReadAhead &ahead, uint8_t *buffer, size_t size)
{
    // Bytes already buffered in ahead, between start and end, are served first.
    size_t taken = std::min(size, ahead.end - ahead.start);
    memcpy(buffer, ahead.bytes.data() + ahead.start, taken);
    ahead.start += taken;
    buffer += taken;
    size -= taken;
    // A remainder at least as large as the read-ahead buffer goes straight into the caller's
    // buffer, with no copy; MSG_WAITALL can still return short, hence the loop.
    while (size >= ahead.bytes.size()) {
        ssize_t n = recvSome(fd, buffer, size, MSG_WAITALL);
        buffer += n;
        size -= size_t(n);
    }
    // A smaller remainder reads whatever arrives into ahead and keeps the surplus: with 10 bytes
    // wanted and 100 received, start is 10, end 100, and 90 bytes wait for the next call.
    while (size > 0) {
        ahead.end = size_t(recvSome(fd, ahead.bytes.data(), ahead.bytes.size(), 0));
        ahead.start = std::min(size, ahead.end);
        memcpy(buffer, ahead.bytes.data(), ahead.start);
        buffer += ahead.start;
        size -= ahead.start;
    }
}

void writeAll(int fd, iovec *parts, int count)
{
    // The total still to send; the loop ends when it reaches zero.
    size_t left = 0;
    for (int i = 0; i < count; i++)
        left += parts[i].iov_len;
    int at = 0;
    while (left > 0) {
        ssize_t n = writev(fd, parts + at, count - at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("send failed, errno %d", errno);
        }
        left -= size_t(n);
        // The caller's iovecs are advanced in place: with parts of 10 and 20 bytes and 15 sent,
        // part 0 is passed (at becomes 1) and part 1 starts 5 bytes later with 15 left.
        for (size_t done = size_t(n); done > 0 && at < count;) {
            size_t step = std::min(done, parts[at].iov_len);
            parts[at].iov_base = static_cast<uint8_t *>(parts[at].iov_base) + step;
            parts[at].iov_len -= step;
            done -= step;
            if (parts[at].iov_len == 0)
                at++;
        }
    }
}
