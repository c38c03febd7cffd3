// The twusbd path (usb_bench twusbd and connections): a client of twusbd's protocol over
// TCP, each reply checked against the request it answers.
#include "usb_bench.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <lz4.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The daemon's own frame limit (9 MiB); a longer frame means the stream is out of step.
constexpr uint32_t kFrameLimit = 9437184;
// A message: its type, five echo words (the first the request's tag here), the device's
// address and the payload's length, then the payload.
constexpr size_t kMessageHeader = 33;
constexpr size_t kEchoOffset = 5;
constexpr size_t kAddressOffset = 25;
constexpr size_t kLengthOffset = 29;
// A bulk request's payload: endpoint, transfer type and length; OUT data follows.
constexpr uint32_t kBulkRequestPayload = 13;
constexpr size_t kBulkEndpointOffset = 33;
constexpr size_t kBulkTypeOffset = 38;
constexpr size_t kBulkLengthOffset = 42;
// A bulk reply's payload: the result (a status or the length done), then IN data.
constexpr size_t kBulkResultOffset = 33;
constexpr uint32_t kBulkReplyFixed = kMessageHeader + 4;
// A control request's payload carries the setup packet; its reply echoes the setup packet,
// then a status and the length done, then IN data.
constexpr uint32_t kControlPayload = 16;
constexpr size_t kControlSetupOffset = 41;
constexpr size_t kControlReplySetupOffset = 33;
constexpr size_t kControlReplyStatusOffset = 41;
constexpr size_t kControlReplyActualOffset = 45;
constexpr size_t kControlReplyDataOffset = 49;
constexpr size_t kBindResultOffset = 33;
constexpr int32_t kBindDone = 1;

enum : uint8_t {
    MSG_HELLO = 0,
    MSG_SERVER_INFO = 1,
    MSG_DEVICE_UNBOUND = 7,
    MSG_PING = 12,
    MSG_CONTROL_TRANSFER = 13,
    MSG_CONTROL_TRANSFER_REPLY = 14,
    MSG_PONG = 15,
    MSG_BULK_TRANSFER = 18,
    MSG_BULK_TRANSFER_REPLY = 19,
    MSG_BIND_DEVICE = 25,
    MSG_UNBIND_DEVICE = 35,
    MSG_BIND_RESULT = 39,
};

struct TwusbdPath {
    int fd = -1;
    uint32_t address = 0;
    std::vector<uint8_t> body;       // the frame body just read
    std::vector<uint8_t> message;    // its decompressed form when it came compressed
    uint64_t wireBytes = 0;          // frame bodies received, as sent
    uint64_t messageBytes = 0;       // the same messages uncompressed
    // Per tag: the request message, built once and sent again with new data and echo word,
    // and where the IN data goes, as a client hands it to the driver that asked.
    std::vector<std::vector<uint8_t>> requests;
    std::vector<uint8_t *> inBuffers;
    std::vector<uint32_t> inLengths;
    std::vector<uint8_t> outstanding; // per tag: the reply type awaited, 0 when none
    bool dataDelivered = false;      // the last bulk reply's data went straight to its buffer
    uint32_t messageSize = 0;        // the last message's size as its frame gave it
    // Every wait for a message ends here, pings or not: set by each wait.
    Clock::time_point answerBy = Clock::time_point::max();
    ReadAhead ahead;
};

// Writes one plain frame: the message, or its first part followed by data from the
// caller's buffer.
void sendFrame(int fd, const uint8_t *message, size_t size, const uint8_t *data = nullptr, size_t dataSize = 0)
{
    uint8_t header[8];
    putU32(header, 0);
    putU32(header + 4, uint32_t(size + dataSize));
    iovec parts[3] = {{header, sizeof header},
                      {const_cast<uint8_t *>(message), size},
                      {const_cast<uint8_t *>(data), dataSize}};
    writeAll(fd, parts, dataSize > 0 ? 3 : 2);
}

std::vector<uint8_t> makeMessage(uint8_t type, uint32_t address, uint32_t payloadLength)
{
    std::vector<uint8_t> m(kMessageHeader + payloadLength, 0);
    m[0] = type;
    putU32(m.data() + kAddressOffset, address);
    putU32(m.data() + kLengthOffset, payloadLength);
    return m;
}

// Sends a message of the header alone.
void sendShort(int fd, uint8_t type, uint32_t address)
{
    auto m = makeMessage(type, address, 0);
    sendFrame(fd, m.data(), m.size());
}

// Reads a frame body of size bytes (compressed when it is not 0); the message is then at
// path.body or, when it came compressed, at path.message.
const uint8_t *TwusbdPath_readBody(TwusbdPath &path, uint32_t compressed, uint32_t size, uint32_t got)
{
    uint32_t bodySize = compressed ? compressed : size;
    readExact(path.fd, path.ahead, path.body.data() + got, bodySize - got);
    if (!compressed)
        return path.body.data();
    if (path.message.size() < size)
        path.message.resize(size);
    if (LZ4_decompress_safe(reinterpret_cast<const char *>(path.body.data()),
                            reinterpret_cast<char *>(path.message.data()), int(compressed), int(size)) != int(size))
        die("a compressed frame did not decompress");
    return path.message.data();
}

// One frame: its message, valid until the next call, or nullptr for a ping (answered here).
// The data of a plain bulk reply is read straight into the buffer of the request it
// answers, as a client hands it to the driver that asked (dataDelivered is then set).
const uint8_t *TwusbdPath_receiveFrame(TwusbdPath &path)
{
    uint8_t header[8];
    readExact(path.fd, path.ahead, header, sizeof header);
    uint32_t compressed = getU32(header), size = getU32(header + 4);
    if (compressed > kFrameLimit || size > kFrameLimit || size < kMessageHeader)
        die("bad frame of %u bytes", size);
    uint32_t bodySize = compressed ? compressed : size;
    if (path.body.size() < std::max(bodySize, kBulkReplyFixed))
        path.body.resize(std::max(bodySize, kBulkReplyFixed));
    path.wireBytes += bodySize;
    path.messageBytes += size;
    path.messageSize = size;
    path.dataDelivered = false;
    uint32_t got = 0;
    if (!compressed && size > kBulkReplyFixed) {
        readExact(path.fd, path.ahead, path.body.data(), kBulkReplyFixed);
        got = kBulkReplyFixed;
        const uint8_t *m = path.body.data();
        uint32_t tag = getU32(m + kEchoOffset);
        if (m[0] == MSG_BULK_TRANSFER_REPLY && tag < path.inBuffers.size() && path.inBuffers[tag] &&
            size - kBulkReplyFixed <= path.inLengths[tag]) {
            readExact(path.fd, path.ahead, path.inBuffers[tag], size - kBulkReplyFixed);
            path.dataDelivered = true;
            return m;
        }
    }
    const uint8_t *m = TwusbdPath_readBody(path, compressed, size, got);
    if (m[0] != MSG_PING)
        return m;
    sendShort(path.fd, MSG_PONG, 0);
    return nullptr;
}

// The next message other than a ping.
const uint8_t *TwusbdPath_receive(TwusbdPath &path)
{
    for (;;) {
        if (Clock::now() > path.answerBy)
            die("no answer from the daemon within %d s", kAnswerSeconds);
        if (const uint8_t *m = TwusbdPath_receiveFrame(path))
            return m;
    }
}

// Between runs, while other paths have their turn: the daemon's pings answered (it drops a
// client silent for its PingTimeout), any other message passed over (none is in flight).
void TwusbdPath_keepAlive(TwusbdPath &path)
{
    for (;;) {
        pollfd readable = {path.fd, POLLIN, 0};
        if (path.ahead.start == path.ahead.end && poll(&readable, 1, 0) <= 0)
            return;
        TwusbdPath_receiveFrame(path);
    }
}

// The next message of the given type; other messages are skipped until the time limit.
const uint8_t *TwusbdPath_await(TwusbdPath &path, uint8_t type, const char *what)
{
    auto start = Clock::now();
    path.answerBy = start + std::chrono::seconds(kAnswerSeconds);
    for (;;) {
        const uint8_t *m = TwusbdPath_receive(path);
        if (m[0] == type && (type == MSG_SERVER_INFO || getU32(m + kAddressOffset) == path.address))
            return m;
        if (secondsSince(start) > kAnswerSeconds)
            die("no %s from the daemon within %d s", what, kAnswerSeconds);
    }
}

void TwusbdPath_open(TwusbdPath &path, const std::string &host, uint16_t port, uint32_t address)
{
    path.address = address;
    path.fd = connectTo(host, port, kAnswerSeconds);
    sendShort(path.fd, MSG_HELLO, 0);
    TwusbdPath_await(path, MSG_SERVER_INFO, "greeting");
    sendShort(path.fd, MSG_BIND_DEVICE, address);
    const uint8_t *m = TwusbdPath_await(path, MSG_BIND_RESULT, "bind result");
    int32_t result = int32_t(getU32(m + kBindResultOffset));
    if (result != kBindDone)
        die("binding failed with result %d", result);
    path.requests.resize(64);
    path.inBuffers.resize(64);
    path.inLengths.resize(64);
    path.outstanding.resize(64);
}

// Releases the device before closing: the daemon notices a closed connection only when
// its ping timeout ends, and until then a new bind of the device would go unanswered.
void TwusbdPath_close(TwusbdPath &path)
{
    sendShort(path.fd, MSG_UNBIND_DEVICE, path.address);
    TwusbdPath_await(path, MSG_DEVICE_UNBOUND, "unbind notice");
    close(path.fd);
}

void TwusbdPath_submitBulk(TwusbdPath &path, uint32_t tag, uint8_t endpoint, uint8_t *buffer, uint32_t length)
{
    bool in = endpoint & 0x80;
    std::vector<uint8_t> &m = path.requests.at(tag);
    // The request's fields; OUT data follows from the caller's buffer in the same frame.
    if (m.size() != kMessageHeader + kBulkRequestPayload || m[kBulkEndpointOffset] != endpoint ||
        getU32(m.data() + kBulkLengthOffset) != length) {
        m = makeMessage(MSG_BULK_TRANSFER, path.address, kBulkRequestPayload + (in ? 0 : length));
        m.resize(kMessageHeader + kBulkRequestPayload);
        m[kBulkEndpointOffset] = endpoint;
        m[kBulkTypeOffset] = USBDEVFS_URB_TYPE_BULK;
        putU32(m.data() + kBulkLengthOffset, length);
    }
    putU32(m.data() + kEchoOffset, tag);
    path.inBuffers.at(tag) = in ? buffer : nullptr;
    path.inLengths.at(tag) = in ? length : 0;
    path.outstanding.at(tag) = MSG_BULK_TRANSFER_REPLY;
    sendFrame(path.fd, m.data(), m.size(), in ? nullptr : buffer, in ? 0 : length);
}

// buffer holds the setup packet; an IN reply's data goes behind it, as usbfs puts it.
void TwusbdPath_submitControl(TwusbdPath &path, uint32_t tag, uint8_t *buffer, uint16_t wLength)
{
    std::vector<uint8_t> &m = path.requests.at(tag);
    m = makeMessage(MSG_CONTROL_TRANSFER, path.address, kControlPayload);
    memcpy(m.data() + kControlSetupOffset, buffer, 8); // the setup packet as on the bus
    putU32(m.data() + kEchoOffset, tag);
    bool in = buffer[0] & 0x80;
    path.inBuffers.at(tag) = in ? buffer + 8 : nullptr;
    path.inLengths.at(tag) = in ? wLength : 0;
    path.outstanding.at(tag) = MSG_CONTROL_TRANSFER_REPLY;
    sendFrame(path.fd, m.data(), m.size());
}

// A bulk reply's checks (its payload is the result and exactly the IN data asked for);
// the data goes to the request's buffer unless it went there already.
Completion TwusbdPath_takeBulkReply(TwusbdPath &path, const uint8_t *m, uint32_t tag, uint32_t payload)
{
    uint8_t *in = path.inBuffers[tag];
    uint32_t length = getU32(path.requests[tag].data() + kBulkLengthOffset);
    if (payload != 4 + (in ? length : 0))
        badReply("payload length", tag, payload, 4 + (in ? length : 0));
    int32_t result = int32_t(getU32(m + kBulkResultOffset));
    if (result > 0 && uint32_t(result) > length)
        badReply("reported length", tag, uint32_t(result), length);
    if (in && !path.dataDelivered)
        memcpy(in, m + kBulkReplyFixed, path.inLengths[tag]);
    return {tag, result};
}

// A control reply's checks: the setup packet echoed, the payload its fields and the IN
// data asked for, the length done no more than asked.
Completion TwusbdPath_takeControlReply(TwusbdPath &path, const uint8_t *m, uint32_t tag, uint32_t payload)
{
    uint8_t *in = path.inBuffers[tag];
    uint32_t asked = path.inLengths[tag];
    const std::vector<uint8_t> &request = path.requests[tag];
    if (memcmp(m + kControlReplySetupOffset, request.data() + kControlSetupOffset, 8) != 0)
        badReply("setup packet echo", tag, getU32(m + kControlReplySetupOffset),
                 getU32(request.data() + kControlSetupOffset));
    if (payload != kControlPayload + asked)
        badReply("payload length", tag, payload, kControlPayload + asked);
    int32_t status = int32_t(getU32(m + kControlReplyStatusOffset));
    uint32_t actual = getU32(m + kControlReplyActualOffset);
    if (status < 0)
        return {tag, status};
    if (actual > asked && in)
        badReply("reported length", tag, actual, asked);
    if (in)
        memcpy(in, m + kControlReplyDataOffset, asked);
    return {tag, int32_t(actual)};
}

// A reply is taken only when it answers a request in flight, echoes it, and carries what
// it reports: a success with a short body, or a length beyond what was asked, ends the run.
Completion TwusbdPath_wait(TwusbdPath &path)
{
    path.answerBy = Clock::now() + std::chrono::seconds(kAnswerSeconds);
    for (;;) {
        const uint8_t *m = TwusbdPath_receive(path);
        if (m[0] != MSG_BULK_TRANSFER_REPLY && m[0] != MSG_CONTROL_TRANSFER_REPLY)
            continue;
        uint32_t tag = getU32(m + kEchoOffset), payload = getU32(m + kLengthOffset);
        if (tag >= path.outstanding.size() || path.outstanding[tag] != m[0])
            badReply("no such request in flight", tag, m[0], tag < path.outstanding.size() ? path.outstanding[tag] : 0);
        path.outstanding[tag] = 0;
        if (getU32(m + kAddressOffset) != path.address)
            badReply("device address", tag, getU32(m + kAddressOffset), path.address);
        // The frame's size is the message's: header, then exactly the payload it announces.
        if (uint64_t(kMessageHeader) + payload != path.messageSize)
            badReply("bytes carried", tag, path.messageSize - uint32_t(kMessageHeader), payload);
        if (m[0] == MSG_BULK_TRANSFER_REPLY)
            return TwusbdPath_takeBulkReply(path, m, tag, payload);
        return TwusbdPath_takeControlReply(path, m, tag, payload);
    }
}

} // namespace

int runTwusbd(const CommandLine &line)
{
    TwusbdPath path;
    TwusbdPath_open(path, line.host, uint16_t(line.port), uint32_t(strtoul(line.device.c_str(), nullptr, 10)));
    runWorkloads(BenchPath_of<TwusbdPath, TwusbdPath_submitBulk, TwusbdPath_submitControl, TwusbdPath_wait>(
                     path, [](void *self) { TwusbdPath_keepAlive(*static_cast<TwusbdPath *>(self)); }),
                 line.opt, line.workloads);
    if (path.messageBytes > 0)
        printf("{\"wire_bytes\": %llu, \"message_bytes\": %llu}\n", static_cast<unsigned long long>(path.wireBytes),
               static_cast<unsigned long long>(path.messageBytes));
    TwusbdPath_close(path);
    return 0;
}

// Opens count connections that greet the daemon and then stay idle until a signal ends it.
int runConnections(const CommandLine &line)
{
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<TwusbdPath> connections(static_cast<size_t>(line.count));
    for (auto &c : connections) {
        c.fd = connectTo("127.0.0.1", uint16_t(line.port), kAnswerSeconds);
        sendShort(c.fd, MSG_HELLO, 0);
    }
    for (auto &c : connections)
        TwusbdPath_await(c, MSG_SERVER_INFO, "greeting");
    printf("{\"connections\": %d}\n", line.count);
    fflush(stdout);
    for (;;)
        pause(); // until a signal ends the process, which closes them all
}
