// A small protocol client for tests: connects over TCP (optionally then TLS), sends
// messages as frames (plain or LZ4-compressed), reads frames with a timeout and decompresses them, and waits for
// the reply that carries given echo words. Test code only; it has no dependency on the
// server's sources so it can talk to the real daemon as any client would.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace testclient {

constexpr size_t kHeaderSize = 33;
constexpr size_t kFrameHeaderSize = 8;

// A message laid out as on the wire: 33-byte header, then the payload.
struct Message {
    std::vector<uint8_t> bytes;

    uint8_t type() const { return bytes.size() > 0 ? bytes[0] : 0; }
    uint32_t echo(int index) const; // index 0 to 4
    uint32_t address() const;
    uint32_t payloadLength() const;
    const uint8_t *payload() const { return bytes.data() + kHeaderSize; }
};

// A message of the given type, echo words, address and payload (length set from it).
Message makeMessage(uint8_t type, const uint32_t echo[5] = nullptr, uint32_t address = 0,
                    const std::vector<uint8_t> &payload = {});
uint32_t getU32(const uint8_t *p);
void putU32(uint8_t *p, uint32_t value);

// One received frame: its header as sent and the (decompressed) message.
struct Frame {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    Message message;
};

// The frame bytes for a message: compressed (LZ4 block) when compress is set and LZ4
// makes it smaller, else plain.
std::vector<uint8_t> encodeFrame(const Message &message, bool compress);

enum class RecvResult { Ok, Timeout, Closed, Error };

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Connects to host (numeric IPv4/IPv6 or name) at port within timeoutMs, from the
    // numeric source address when one is given (any loopback address, 127.x.y.z, works).
    bool connect(const std::string &host, uint16_t port, int timeoutMs = 5000, const std::string &source = "");
    // Sends a message as one frame; compress asks for an LZ4 block frame (sent plain
    // when LZ4 cannot make it smaller).
    bool send(const Message &message, bool compress = false);
    // Writes raw bytes as they are (for malformed frames).
    bool sendRaw(const void *data, size_t size);
    // Reads the next frame within timeoutMs.
    RecvResult recvFrame(Frame &out, int timeoutMs);
    // Reads frames until one satisfies match (others are dropped); false on timeout/close.
    bool waitFor(const std::function<bool(const Frame &)> &match, Frame &out, int timeoutMs);
    // Waits for the reply whose five echo words equal echo.
    bool waitReply(const uint32_t echo[5], Frame &out, int timeoutMs);
    // True when the peer closes the stream within timeoutMs (frames read meanwhile are dropped).
    bool waitClosed(int timeoutMs);
    void close();
    // Takes over an already connected stream socket (a socket pair in unit tests).
    void adopt(int fd)
    {
        close();
        fd_ = fd;
    }
    int fd() const { return fd_; }
    // Takes the client side of a TLS handshake on the connected stream, presenting the
    // certificate and key of certificateFile (one PEM file) when one is given. The server's
    // certificate is not checked here (tests check it with openssl s_client). False when
    // the handshake fails or does not end within timeoutMs; error then holds OpenSSL's text.
    bool startTls(const std::string &certificateFile = "", int timeoutMs = 10000, std::string *error = nullptr);
    bool tls() const { return tls_ != nullptr; }

private:
    bool readExact(uint8_t *buffer, size_t size, int64_t deadlineMs, RecvResult &result);
    // One read of at most size bytes: > 0 bytes, 0 closed, -1 nothing yet, -2 error.
    ssize_t readSome(uint8_t *buffer, size_t size);
    void endTls();
    int fd_ = -1;
    struct ssl_ctx_st *tlsContext_ = nullptr;
    struct ssl_st *tls_ = nullptr;
};

// Monotonic milliseconds.
int64_t nowMs();

} // namespace testclient
