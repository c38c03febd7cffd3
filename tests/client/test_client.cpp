/*
 * The test side of a framed message protocol, over TCP with optional TLS. A message is a fixed
 * header (type byte, five echo words at offset 5, an address at 25, a payload length at 29)
 * followed by its payload; on the wire it is preceded by a frame head whose first word is the
 * compressed size (0 when sent raw) and whose second is the message's full size. Client::connect
 * opens the socket, startTls may wrap it, send encodes and writes whole frames, and recvFrame
 * reads them under deadlines through readExact and readSome. waitFor and waitReply skip frames
 * until one matches; close and endTls undo it all and may be called repeatedly.
 */
#include "client/test_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <lz4.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testclient {

namespace {
// Upper bound on either size in a frame head; recvFrame checks it before allocating a body.
constexpr uint32_t kFrameLimit = 9437184;

// Binds fd to the numeric source address (any port) of the given family.
bool bindSource(int fd, int family, const std::string &source)
{
    // Zeroed so the port stays 0, letting the kernel choose one, and unused fields stay zero.
    struct sockaddr_storage address;
    memset(&address, 0, sizeof address);
    socklen_t length = 0;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        length = sizeof *v4;
        if (inet_pton(AF_INET, source.c_str(), &v4->sin_addr) != 1)
            return false;
    } else {
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        length = sizeof *v6;
        if (inet_pton(AF_INET6, source.c_str(), &v6->sin6_addr) != 1)
            return false;
    }
    // length is the size of the family's own address record, not of the whole sockaddr_storage.
    return bind(fd, reinterpret_cast<struct sockaddr *>(&address), length) == 0;
}
} // namespace

// Monotonic, so deadlines built from it are unaffected by changes to the wall clock.
int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Little-endian, unlike the bench's getBe32: bytes 01 00 00 00 give 1.
uint32_t getU32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putU32(uint8_t *p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// Echo word index is read at 5 + 4 * index, so index 2 is at byte 13; a message shorter than the
// header gives 0.
uint32_t Message::echo(int index) const
{
    return bytes.size() >= kHeaderSize ? getU32(bytes.data() + 5 + 4 * index) : 0;
}

uint32_t Message::address() const
{
    return bytes.size() >= kHeaderSize ? getU32(bytes.data() + 25) : 0;
}

uint32_t Message::payloadLength() const
{
    return bytes.size() >= kHeaderSize ? getU32(bytes.data() + 29) : 0;
}

// Byte 0 is the type and bytes 1 to 4 stay zero; a null echo writes five zero words, and the
// payload length field always equals payload.size().
Message makeMessage(uint8_t type, const uint32_t echo[5], uint32_t address, const std::vector<uint8_t> &payload)
{
    Message m;
    m.bytes.assign(kHeaderSize + payload.size(), 0);
    m.bytes[0] = type;
    for (int i = 0; i < 5; i++)
        putU32(m.bytes.data() + 5 + 4 * i, echo ? echo[i] : 0);
    putU32(m.bytes.data() + 25, address);
    putU32(m.bytes.data() + 29, static_cast<uint32_t>(payload.size()));
    if (!payload.empty())
        memcpy(m.bytes.data() + kHeaderSize, payload.data(), payload.size());
    return m;
}

// Compressed data is kept only when LZ4 makes it strictly smaller: a 100-byte message packing to
// 60 bytes gives a head of 60 and 100 followed by 60 bytes, while one packing to 120 gives 0 and
// 100 followed by the raw 100.
std::vector<uint8_t> encodeFrame(const Message &message, bool compress)
{
    const uint32_t total = static_cast<uint32_t>(message.bytes.size());
    std::vector<uint8_t> frame(kFrameHeaderSize);
    putU32(frame.data() + 4, total);
    if (compress) {
        std::vector<uint8_t> packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(total))));
        int size = LZ4_compress_default(reinterpret_cast<const char *>(message.bytes.data()),
                                        reinterpret_cast<char *>(packed.data()), static_cast<int>(total),
                                        static_cast<int>(packed.size()));
        if (size > 0 && static_cast<uint32_t>(size) < total) {
            putU32(frame.data(), static_cast<uint32_t>(size));
            frame.insert(frame.end(), packed.begin(), packed.begin() + size);
            return frame;
        }
    }
    putU32(frame.data(), 0);
    frame.insert(frame.end(), message.bytes.begin(), message.bytes.end());
    return frame;
}

Client::~Client()
{
    close();
}

// Any earlier connection is closed first. Each resolved address is tried in turn until one
// connects, each with its own timeoutMs wait; false when none does.
bool Client::connect(const std::string &host, uint16_t port, int timeoutMs, const std::string &source)
{
    close();
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *results = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0)
        return false;
    for (struct addrinfo *r = results; r && fd_ < 0; r = r->ai_next) {
        int fd = socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, r->ai_protocol);
        if (fd < 0)
            continue;
        if (!source.empty() && !bindSource(fd, r->ai_family, source)) {
            ::close(fd);
            continue;
        }
        int rc = ::connect(fd, r->ai_addr, r->ai_addrlen);
        // A non-blocking connect lets poll bound the wait; SO_ERROR then gives the connect's
        // outcome. A poll timeout or failure leaves rc nonzero, so the address is skipped.
        if (rc != 0 && errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            int ready;
            do {
                ready = poll(&p, 1, timeoutMs);
            } while (ready < 0 && errno == EINTR);
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                rc = 0;
        }
        if (rc != 0) {
            ::close(fd);
            continue;
        }
        // Back to blocking so plain send and recv wait on their own; startTls later sets
        // O_NONBLOCK again.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
    }
    freeaddrinfo(results);
    return fd_ >= 0;
}

// Loops until every byte is written. Under TLS the socket is non-blocking, so WANT_READ or
// WANT_WRITE waits up to a second for the socket and retries the same bytes; each SSL_write is
// capped at 1 << 30 because it takes an int length.
bool Client::sendRaw(const void *data, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        ssize_t n;
        if (tls_) {
            int result = SSL_write(tls_, p, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (result <= 0) {
                int error = SSL_get_error(tls_, result);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                    return false;
                struct pollfd w = {fd_, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
                poll(&w, 1, 1000);
                continue;
            }
            n = result;
        } else {
            n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Returns the bytes read, -1 when nothing is available yet and the caller should retry, 0 when the
// peer has gone (end of stream or reset), or -2 on another error.
ssize_t Client::readSome(uint8_t *buffer, size_t size)
{
    if (tls_) {
        int n = SSL_read(tls_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (n > 0)
            return n;
        int error = SSL_get_error(tls_, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return -1;
        // A syscall error with errno 0, ECONNRESET or EPIPE falls through to 0 and is treated as
        // the peer closing.
        if (error == SSL_ERROR_SYSCALL && errno != 0 && errno != ECONNRESET && errno != EPIPE)
            return -2;
        // A closing alert, the end of the stream or an alert refusing us: the server is gone.
        return 0;
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return -1;
    if (n == 0 || (n < 0 && errno == ECONNRESET))
        return 0;
    return n < 0 ? -2 : n;
}

namespace {

// ACCEPT_MOVING_WRITE_BUFFER lets an SSL_write retried after WANT_WRITE pass a buffer at another
// address.
SSL_CTX *newContext()
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context)
        SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

// One context, made once, for every client without a certificate, as a real client keeps
// one: OpenSSL 3 makes a context slowly and under process-wide locks, and a hundred test
// clients making theirs at once would hold back their ClientHellos for seconds, longer
// than the server waits for the first bytes. Each client holds a reference of its own.
SSL_CTX *sharedContext()
{
    // The static is built once; a failed build makes every later call return null. Each caller
    // gets its own reference, so endTls's SSL_CTX_free drops only that one.
    static SSL_CTX *shared = newContext();
    if (shared && SSL_CTX_up_ref(shared) != 1)
        return nullptr;
    return shared;
}

} // namespace

// Replaces any earlier TLS session. Without a certificate the shared context is used; with one, a
// private context loads the chain and the PEM private key from the same file. The handshake is
// retried until timeoutMs passes.
bool Client::startTls(const std::string &certificateFile, int timeoutMs, std::string *error)
{
    // On failure records the first queued OpenSSL error, or what when the queue is empty, clears
    // the queue so later calls see no stale errors, and tears TLS down; the TCP socket stays open.
    auto fail = [&](const char *what) {
        if (error) {
            char text[256];
            unsigned long code = ERR_get_error();
            if (code != 0)
                ERR_error_string_n(code, text, sizeof text);
            else
                snprintf(text, sizeof text, "%s", what);
            *error = text;
        }
        ERR_clear_error();
        endTls();
        return false;
    };
    endTls();
    // OpenSSL writes with write(), not send(MSG_NOSIGNAL): a server that hung up would
    // otherwise end the test process.
    signal(SIGPIPE, SIG_IGN);
    tlsContext_ = certificateFile.empty() ? sharedContext() : newContext();
    if (!tlsContext_)
        return fail("SSL_CTX_new");
    if (!certificateFile.empty() &&
        (SSL_CTX_use_certificate_chain_file(tlsContext_, certificateFile.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(tlsContext_, certificateFile.c_str(), SSL_FILETYPE_PEM) != 1))
        return fail("certificate");
    tls_ = SSL_new(tlsContext_);
    if (!tls_ || SSL_set_fd(tls_, fd_) != 1)
        return fail("SSL_new");
    // Non-blocking so the handshake honours its deadline; it stays so afterwards, which is why
    // sendRaw and readExact wait with poll.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int result = SSL_connect(tls_);
        if (result == 1)
            return true;
        int code = SSL_get_error(tls_, result);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
            return fail("handshake failed");
        int64_t left = deadline - nowMs();
        if (left <= 0)
            return fail("handshake timed out");
        struct pollfd p = {fd_, static_cast<short>(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

// The session is freed before its context reference is dropped; nulling both makes a second call
// do nothing.
void Client::endTls()
{
    if (tls_)
        SSL_free(tls_);
    if (tlsContext_)
        SSL_CTX_free(tlsContext_);
    tls_ = nullptr;
    tlsContext_ = nullptr;
}

bool Client::send(const Message &message, bool compress)
{
    std::vector<uint8_t> frame = encodeFrame(message, compress);
    return sendRaw(frame.data(), frame.size());
}

// Each poll waits at most until the deadline; a poll timeout loops back so the deadline check
// reports Timeout. A -1 from readSome just retries.
bool Client::readExact(uint8_t *buffer, size_t size, int64_t deadlineMs, RecvResult &result)
{
    size_t done = 0;
    while (done < size) {
        int64_t left = deadlineMs - nowMs();
        if (left <= 0) {
            result = RecvResult::Timeout;
            return false;
        }
        // Bytes TLS has already decrypted are not seen by poll.
        if (!tls_ || SSL_pending(tls_) == 0) {
            struct pollfd p = {fd_, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                result = RecvResult::Error;
                return false;
            }
            if (ready == 0)
                continue;
        }
        ssize_t n = readSome(buffer + done, size - done);
        if (n == -1)
            continue;
        if (n == 0 || n == -2) {
            result = n == 0 ? RecvResult::Closed : RecvResult::Error;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {
// How long the rest of a frame may take once it has begun.
constexpr int64_t kFrameCompletionMs = 30000;
} // namespace

RecvResult Client::recvFrame(Frame &out, int timeoutMs)
{
    if (fd_ < 0)
        return RecvResult::Closed;
    int64_t deadline = nowMs() + timeoutMs;
    RecvResult result = RecvResult::Ok;
    uint8_t header[kFrameHeaderSize];
    // The timeout is for a frame to begin. Once its first byte is in, the frame is read to
    // its end, so a timeout never leaves the stream in the middle of a frame.
    if (!readExact(header, 1, deadline, result))
        return result;
    // Example: with timeoutMs 100 and the first byte in at 50 ms, the rest of the frame may take
    // until 30050 ms.
    deadline = std::max(deadline, nowMs() + kFrameCompletionMs);
    if (!readExact(header + 1, sizeof header - 1, deadline, result))
        return result;
    out.compressedSize = getU32(header);
    out.uncompressedSize = getU32(header + 4);
    // The uncompressed size must hold a full header, so the Message accessors read real fields
    // rather than returning 0.
    if (out.compressedSize > kFrameLimit || out.uncompressedSize > kFrameLimit || out.uncompressedSize < kHeaderSize)
        return RecvResult::Error;
    // A compressed size of 0 means the body is sent raw and is uncompressedSize bytes long.
    uint32_t bodySize = out.compressedSize ? out.compressedSize : out.uncompressedSize;
    std::vector<uint8_t> body(bodySize);
    if (!readExact(body.data(), body.size(), deadline, result))
        return result;
    if (out.compressedSize == 0) {
        out.message.bytes = std::move(body);
    } else {
        out.message.bytes.assign(out.uncompressedSize, 0);
        int n = LZ4_decompress_safe(reinterpret_cast<const char *>(body.data()),
                                    reinterpret_cast<char *>(out.message.bytes.data()),
                                    static_cast<int>(body.size()), static_cast<int>(out.uncompressedSize));
        // The decompressed length must match the head exactly; a short result is an error.
        if (n < 0 || static_cast<uint32_t>(n) != out.uncompressedSize)
            return RecvResult::Error;
    }
    return RecvResult::Ok;
}

// One deadline spans every frame read; frames that do not match are dropped, and any receive
// failure ends the wait with false.
bool Client::waitFor(const std::function<bool(const Frame &)> &match, Frame &out, int timeoutMs)
{
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0)
            return false;
        if (recvFrame(out, static_cast<int>(left)) != RecvResult::Ok)
            return false;
        if (match(out))
            return true;
    }
}

// A reply matches only when all five echo words equal the request's; the lambda keeps the pointer,
// so echo must stay valid for the call.
bool Client::waitReply(const uint32_t echo[5], Frame &out, int timeoutMs)
{
    return waitFor(
        [echo](const Frame &f) {
            for (int i = 0; i < 5; i++)
                if (f.message.echo(i) != echo[i])
                    return false;
            return true;
        },
        out, timeoutMs);
}

// Reads and discards data until readSome reports the end or an error, which counts as closed;
// false if the deadline passes or poll times out first.
bool Client::waitClosed(int timeoutMs)
{
    int64_t deadline = nowMs() + timeoutMs;
    uint8_t scratch[4096];
    while (nowMs() < deadline) {
        if (!tls_ || SSL_pending(tls_) == 0) {
            struct pollfd p = {fd_, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(deadline - nowMs()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
        }
        ssize_t n = readSome(scratch, sizeof scratch);
        if (n == 0 || n == -2)
            return true;
    }
    return false;
}

// TLS is torn down before the socket it uses; safe to repeat, so the destructor and connect both
// call it.
void Client::close()
{
    endTls();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace testclient
