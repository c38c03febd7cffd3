// The benchmark's workload program: the same transfers, with the same number in flight,
// either straight through usbfs (the local path, and USB/IP once the device is attached
// through vhci-hcd) or through twusbd's protocol over TCP. It runs in the test guest,
// prints one JSON line per run and asserts nothing about speed; a transfer that fails
// ends it with status 1.
//
//   usb_bench usbfs  --device SYSFS_NAME [options] WORKLOAD...
//   usb_bench twusbd --port N --device ADDRESS [options] WORKLOAD...
//   usb_bench connections --port N --count N     (opens idle connections, holds them
//                                                  until a signal ends it)
// Options: --runs N (default 5), --seconds S per bulk run (3), --in EP (0x81),
//          --out EP (0x02), --cpu-pid PID (CPU seconds of that process per run).
// Workloads: bulk-in:SIZE:Q  bulk-out:SIZE:Q  control:COUNT  msread:MIB[:verify]
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameLimit = 9437184;
constexpr size_t kHeader = 33;
enum : uint8_t {
    MSG_HELLO = 0,
    MSG_SERVER_INFO = 1,
    MSG_PING = 12,
    MSG_CONTROL_TRANSFER = 13,
    MSG_CONTROL_TRANSFER_REPLY = 14,
    MSG_PONG = 15,
    MSG_BULK_TRANSFER = 18,
    MSG_BULK_TRANSFER_REPLY = 19,
    MSG_BIND_DEVICE = 25,
    MSG_BIND_RESULT = 39,
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char *format, ...)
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

// CPU seconds (user + system) the process has used so far; 0 without a pid.
double cpuSeconds(int pid)
{
    if (pid <= 0)
        return 0;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char text[1024] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    // Fields after the command name (which may hold blanks) start behind the last ')'.
    const char *p = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One finished transfer: the tag given at submission, the status (negative errno) or
// the actual length.
struct Completion {
    uint32_t tag;
    int result;
};

// ---- local path: usbfs ------------------------------------------------------------

struct UsbfsPath {
    int fd = -1;
    // One URB record per tag; a tag is reused only after its URB was reaped.
    std::vector<usbdevfs_urb> urbs;
};

std::string readSysfs(const std::string &device, const char *attribute)
{
    std::string path = "/sys/bus/usb/devices/" + device + "/" + attribute;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        die("cannot read %s", path.c_str());
    char line[64] = {};
    if (!fgets(line, sizeof line, f))
        line[0] = 0;
    fclose(f);
    return line;
}

void UsbfsPath_open(UsbfsPath &path, const std::string &device)
{
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", atoi(readSysfs(device, "busnum").c_str()),
             atoi(readSysfs(device, "devnum").c_str()));
    path.fd = open(node, O_RDWR | O_CLOEXEC);
    if (path.fd < 0)
        die("cannot open %s", node);
    // Take interface 0 from a kernel driver (usb-storage) if one holds it.
    usbdevfs_ioctl command = {0, USBDEVFS_DISCONNECT, nullptr};
    if (ioctl(path.fd, USBDEVFS_IOCTL, &command) < 0 && errno != ENODATA)
        die("detaching the driver of %s failed", device.c_str());
    unsigned interface = 0;
    if (ioctl(path.fd, USBDEVFS_CLAIMINTERFACE, &interface) < 0)
        die("claiming interface 0 of %s failed", device.c_str());
    path.urbs.resize(64);
}

void UsbfsPath_close(UsbfsPath &path)
{
    unsigned interface = 0;
    ioctl(path.fd, USBDEVFS_RELEASEINTERFACE, &interface);
    usbdevfs_ioctl command = {0, USBDEVFS_CONNECT, nullptr};
    ioctl(path.fd, USBDEVFS_IOCTL, &command);
    close(path.fd);
}

void UsbfsPath_submitBulk(UsbfsPath &path, uint32_t tag, uint8_t endpoint, uint8_t *buffer, uint32_t length)
{
    usbdevfs_urb &urb = path.urbs.at(tag);
    urb = {};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = endpoint;
    urb.buffer = buffer;
    urb.buffer_length = int(length);
    urb.usercontext = reinterpret_cast<void *>(uintptr_t(tag));
    if (ioctl(path.fd, USBDEVFS_SUBMITURB, &urb) < 0)
        die("bulk submission failed, errno %d", errno);
}

// buffer holds the 8-byte setup packet followed by room for wLength bytes.
void UsbfsPath_submitControl(UsbfsPath &path, uint32_t tag, uint8_t *buffer, uint16_t wLength)
{
    usbdevfs_urb &urb = path.urbs.at(tag);
    urb = {};
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.endpoint = 0;
    urb.buffer = buffer;
    urb.buffer_length = 8 + wLength;
    urb.usercontext = reinterpret_cast<void *>(uintptr_t(tag));
    if (ioctl(path.fd, USBDEVFS_SUBMITURB, &urb) < 0)
        die("control submission failed, errno %d", errno);
}

Completion UsbfsPath_wait(UsbfsPath &path)
{
    usbdevfs_urb *urb = nullptr;
    while (ioctl(path.fd, USBDEVFS_REAPURB, &urb) < 0)
        if (errno != EINTR)
            die("reaping failed, errno %d", errno);
    uint32_t tag = uint32_t(reinterpret_cast<uintptr_t>(urb->usercontext));
    return {tag, urb->status < 0 ? urb->status : urb->actual_length};
}

// ---- twusbd path: the protocol over TCP -------------------------------------------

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
    bool dataDelivered = false;      // the last bulk reply's data went straight to its buffer
    // Bytes read beyond the frame being taken apart: one read takes in a frame's header and
    // fixed fields, and every short frame that has arrived with them.
    std::vector<uint8_t> ahead = std::vector<uint8_t>(4096);
    size_t aheadStart = 0, aheadEnd = 0;
};

ssize_t recvSome(int fd, uint8_t *buffer, size_t size, int flags)
{
    for (;;) {
        ssize_t n = recv(fd, buffer, size, flags);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        die("the daemon closed the connection (errno %d)", n < 0 ? errno : 0);
    }
}

// The stream's next `size` bytes: what was read ahead first, then a long rest straight
// into the buffer, a short one through the read-ahead.
void readExact(TwusbdPath &path, uint8_t *buffer, size_t size)
{
    size_t taken = std::min(size, path.aheadEnd - path.aheadStart);
    memcpy(buffer, path.ahead.data() + path.aheadStart, taken);
    path.aheadStart += taken;
    buffer += taken;
    size -= taken;
    while (size >= path.ahead.size()) {
        ssize_t n = recvSome(path.fd, buffer, size, MSG_WAITALL);
        buffer += n;
        size -= size_t(n);
    }
    while (size > 0) {
        path.aheadEnd = size_t(recvSome(path.fd, path.ahead.data(), path.ahead.size(), 0));
        path.aheadStart = std::min(size, path.aheadEnd);
        memcpy(buffer, path.ahead.data(), path.aheadStart);
        buffer += path.aheadStart;
        size -= path.aheadStart;
    }
}

// Writes one plain frame: the message, or its first part followed by data from the
// caller's buffer (gathered by the kernel, as a client sends a driver's OUT data).
void sendFrame(int fd, const uint8_t *message, size_t size, const uint8_t *data = nullptr, size_t dataSize = 0)
{
    uint8_t header[8];
    putU32(header, 0);
    putU32(header + 4, uint32_t(size + dataSize));
    iovec parts[3] = {{header, sizeof header},
                      {const_cast<uint8_t *>(message), size},
                      {const_cast<uint8_t *>(data), dataSize}};
    int count = dataSize > 0 ? 3 : 2;
    size_t left = sizeof header + size + dataSize;
    int at = 0;
    while (left > 0) {
        ssize_t n = writev(fd, parts + at, count - at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("send failed, errno %d", errno);
        }
        left -= size_t(n);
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

std::vector<uint8_t> makeMessage(uint8_t type, uint32_t address, uint32_t payloadLength)
{
    std::vector<uint8_t> m(kHeader + payloadLength, 0);
    m[0] = type;
    putU32(m.data() + 25, address);
    putU32(m.data() + 29, payloadLength);
    return m;
}

// The next message other than a ping (answered here); valid until the next call. The data
// of a plain bulk reply is read straight into the buffer of the request it answers, as a
// client hands it to the driver that asked (dataDelivered is then set).
const uint8_t *TwusbdPath_receive(TwusbdPath &path)
{
    const uint32_t bulkFixed = kHeader + 4;
    for (;;) {
        uint8_t header[8];
        readExact(path, header, sizeof header);
        uint32_t compressed = getU32(header), size = getU32(header + 4);
        if (compressed > kFrameLimit || size > kFrameLimit || size < kHeader)
            die("bad frame of %u bytes", size);
        uint32_t bodySize = compressed ? compressed : size;
        if (path.body.size() < std::max(bodySize, bulkFixed))
            path.body.resize(std::max(bodySize, bulkFixed));
        path.wireBytes += bodySize;
        path.messageBytes += size;
        path.dataDelivered = false;
        uint32_t got = 0;
        if (!compressed && size > bulkFixed) {
            readExact(path, path.body.data(), bulkFixed);
            got = bulkFixed;
            const uint8_t *m = path.body.data();
            uint32_t tag = getU32(m + 5);
            if (m[0] == MSG_BULK_TRANSFER_REPLY && tag < path.inBuffers.size() && path.inBuffers[tag] &&
                size - bulkFixed <= path.inLengths[tag]) {
                readExact(path, path.inBuffers[tag], size - bulkFixed);
                path.dataDelivered = true;
                return m;
            }
        }
        readExact(path, path.body.data() + got, bodySize - got);
        const uint8_t *m = path.body.data();
        if (compressed) {
            if (path.message.size() < size)
                path.message.resize(size);
            if (LZ4_decompress_safe(reinterpret_cast<const char *>(path.body.data()),
                                    reinterpret_cast<char *>(path.message.data()), int(compressed),
                                    int(size)) != int(size))
                die("a compressed frame did not decompress");
            m = path.message.data();
        }
        if (m[0] != MSG_PING)
            return m;
        auto pong = makeMessage(MSG_PONG, 0, 0);
        sendFrame(path.fd, pong.data(), pong.size());
    }
}

void TwusbdPath_open(TwusbdPath &path, uint16_t port, uint32_t address)
{
    path.address = address;
    path.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(path.fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0)
        die("cannot connect to port %u", port);
    int one = 1;
    setsockopt(path.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto hello = makeMessage(MSG_HELLO, 0, 0);
    sendFrame(path.fd, hello.data(), hello.size());
    while (TwusbdPath_receive(path)[0] != MSG_SERVER_INFO) {
    }
    auto bind = makeMessage(MSG_BIND_DEVICE, address, 0);
    sendFrame(path.fd, bind.data(), bind.size());
    for (;;) {
        const uint8_t *m = TwusbdPath_receive(path);
        if (m[0] == MSG_BIND_RESULT && getU32(m + 25) == address) {
            if (int32_t(getU32(m + 33)) != 1)
                die("binding failed with result %d", int32_t(getU32(m + 33)));
            break;
        }
    }
    path.requests.resize(64);
    path.inBuffers.resize(64);
    path.inLengths.resize(64);
}

void TwusbdPath_close(TwusbdPath &path)
{
    close(path.fd);
}

void TwusbdPath_submitBulk(TwusbdPath &path, uint32_t tag, uint8_t endpoint, uint8_t *buffer, uint32_t length)
{
    bool in = endpoint & 0x80;
    std::vector<uint8_t> &m = path.requests.at(tag);
    // The request's fields; OUT data follows from the caller's buffer in the same frame.
    if (m.size() != kHeader + 13 || m[33] != endpoint || getU32(m.data() + 42) != length) {
        m = makeMessage(MSG_BULK_TRANSFER, path.address, 13 + (in ? 0 : length));
        m.resize(kHeader + 13);
        m[33] = endpoint;
        m[38] = USBDEVFS_URB_TYPE_BULK;
        putU32(m.data() + 42, length);
    }
    putU32(m.data() + 5, tag);
    path.inBuffers.at(tag) = in ? buffer : nullptr;
    path.inLengths.at(tag) = in ? length : 0;
    sendFrame(path.fd, m.data(), m.size(), in ? nullptr : buffer, in ? 0 : length);
}

void TwusbdPath_submitControl(TwusbdPath &path, uint32_t tag, uint8_t *buffer, uint16_t wLength)
{
    auto m = makeMessage(MSG_CONTROL_TRANSFER, path.address, 16);
    memcpy(m.data() + 41, buffer, 8); // the setup packet as on the bus
    (void)wLength;
    putU32(m.data() + 5, tag);
    sendFrame(path.fd, m.data(), m.size());
}

Completion TwusbdPath_wait(TwusbdPath &path)
{
    for (;;) {
        const uint8_t *m = TwusbdPath_receive(path);
        if (m[0] == MSG_BULK_TRANSFER_REPLY) {
            uint32_t tag = getU32(m + 5), payload = getU32(m + 29);
            int32_t result = int32_t(getU32(m + 33));
            uint8_t *in = tag < path.inBuffers.size() ? path.inBuffers[tag] : nullptr;
            if (in && !path.dataDelivered && result > 0 && payload >= 4 && uint32_t(result) <= payload - 4 &&
                uint32_t(result) <= path.inLengths[tag])
                memcpy(in, m + 37, uint32_t(result));
            return {tag, result};
        }
        if (m[0] == MSG_CONTROL_TRANSFER_REPLY) {
            int status = int32_t(getU32(m + 41));
            return {getU32(m + 5), status < 0 ? status : int32_t(getU32(m + 45))};
        }
    }
}

// ---- the workloads, the same for every path ----------------------------------------

struct Options {
    int runs = 5;
    double seconds = 3;
    uint8_t in = 0x81, out = 0x02;
    int cpuPid = 0;
};

// The path's three operations, chosen by overload.
void submitBulk(UsbfsPath &p, uint32_t tag, uint8_t ep, uint8_t *buf, uint32_t len) { UsbfsPath_submitBulk(p, tag, ep, buf, len); }
void submitBulk(TwusbdPath &p, uint32_t tag, uint8_t ep, uint8_t *buf, uint32_t len) { TwusbdPath_submitBulk(p, tag, ep, buf, len); }
void submitControl(UsbfsPath &p, uint32_t tag, uint8_t *buf, uint16_t len) { UsbfsPath_submitControl(p, tag, buf, len); }
void submitControl(TwusbdPath &p, uint32_t tag, uint8_t *buf, uint16_t len) { TwusbdPath_submitControl(p, tag, buf, len); }
Completion waitOne(UsbfsPath &p) { return UsbfsPath_wait(p); }
Completion waitOne(TwusbdPath &p) { return TwusbdPath_wait(p); }

void expectLength(const Completion &c, uint32_t length, const char *what)
{
    if (c.result < 0 || uint32_t(c.result) != length) {
        fprintf(stderr, "usb_bench: %s transfer ended with %d, expected %u bytes\n", what, c.result, length);
        exit(1);
    }
}

// Bulk transfers of size bytes with q in flight for opt.seconds; one JSON line per run.
template <typename Path>
void bulkRuns(Path &path, const Options &opt, bool in, uint32_t size, int q)
{
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(q), std::vector<uint8_t>(size));
    std::mt19937 random(12345);
    for (auto &b : buffers)
        for (auto &byte : b)
            byte = uint8_t(random());
    const uint8_t endpoint = in ? opt.in : opt.out;
    for (int run = 0; run < opt.runs; run++) {
        double cpu0 = cpuSeconds(opt.cpuPid);
        auto start = Clock::now();
        uint64_t moved = 0;
        for (int t = 0; t < q; t++)
            submitBulk(path, uint32_t(t), endpoint, buffers[size_t(t)].data(), size);
        int inFlight = q;
        bool stopping = false;
        while (inFlight > 0) {
            Completion c = waitOne(path);
            expectLength(c, size, in ? "bulk IN" : "bulk OUT");
            moved += size;
            inFlight--;
            if (!stopping && secondsSince(start) >= opt.seconds)
                stopping = true;
            if (!stopping) {
                submitBulk(path, c.tag, endpoint, buffers.at(c.tag).data(), size);
                inFlight++;
            }
        }
        double elapsed = secondsSince(start);
        double cpu = cpuSeconds(opt.cpuPid) - cpu0;
        printf("{\"workload\": \"bulk-%s\", \"size\": %u, \"q\": %d, \"bytes\": %llu, \"seconds\": %.6f, "
               "\"mbps\": %.3f, \"cpu_seconds\": %.3f}\n",
               in ? "in" : "out", size, q, static_cast<unsigned long long>(moved), elapsed, moved / elapsed / 1e6,
               cpu);
        fflush(stdout);
    }
}

// GET_DESCRIPTOR(device) round trips, one at a time; median and p99 per run.
template <typename Path>
void controlRuns(Path &path, const Options &opt, int count)
{
    uint8_t buffer[8 + 18] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
    for (int run = 0; run < opt.runs; run++) {
        std::vector<double> micros;
        micros.reserve(size_t(count));
        double cpu0 = cpuSeconds(opt.cpuPid);
        for (int i = 0; i < count; i++) {
            auto start = Clock::now();
            submitControl(path, 0, buffer, 18);
            expectLength(waitOne(path), 18, "control");
            micros.push_back(secondsSince(start) * 1e6);
        }
        double cpu = cpuSeconds(opt.cpuPid) - cpu0;
        std::sort(micros.begin(), micros.end());
        printf("{\"workload\": \"control\", \"count\": %d, \"median_us\": %.1f, \"p99_us\": %.1f, "
               "\"cpu_seconds\": %.3f}\n",
               count, micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)], cpu);
        fflush(stdout);
    }
}

// Sequential READ(10) of mib MiB in 1 MiB commands through the bulk-only transport, one
// transfer at a time as the kernel's driver does: QEMU's device stalls an IN token that
// comes before the command, and a status read queued behind the data may never end.
template <typename Path>
void msreadRuns(Path &path, const Options &opt, uint32_t mib, bool verify)
{
    const uint32_t chunk = 1 << 20, blocks = chunk / 512;
    std::vector<uint8_t> data(chunk), status(13);
    uint8_t cbw[31];
    for (int run = 0; run < opt.runs; run++) {
        EVP_MD_CTX *digest = EVP_MD_CTX_new();
        EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
        double cpu0 = cpuSeconds(opt.cpuPid);
        auto start = Clock::now();
        for (uint32_t i = 0; i < mib; i++) {
            memset(cbw, 0, sizeof cbw);
            putU32(cbw, 0x43425355); // "USBC"
            putU32(cbw + 4, i + 1);
            putU32(cbw + 8, chunk);
            cbw[12] = 0x80;
            cbw[14] = 10;
            uint32_t lba = i * blocks;
            uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                               0, uint8_t(blocks >> 8), uint8_t(blocks), 0};
            memcpy(cbw + 15, cdb, sizeof cdb);
            submitBulk(path, 0, opt.out, cbw, sizeof cbw);
            expectLength(waitOne(path), sizeof cbw, "mass-storage command");
            submitBulk(path, 0, opt.in, data.data(), chunk);
            expectLength(waitOne(path), chunk, "mass-storage data");
            submitBulk(path, 0, opt.in, status.data(), 13);
            expectLength(waitOne(path), 13, "mass-storage status");
            if (getU32(status.data()) != 0x53425355 || status[12] != 0)
                die("READ(10) at block %u failed", lba);
            if (verify)
                EVP_DigestUpdate(digest, data.data(), chunk);
        }
        double elapsed = secondsSince(start);
        double cpu = cpuSeconds(opt.cpuPid) - cpu0;
        unsigned char hash[32];
        unsigned hashLength = 0;
        EVP_DigestFinal_ex(digest, hash, &hashLength);
        EVP_MD_CTX_free(digest);
        std::string hex;
        for (unsigned i = 0; verify && i < hashLength; i++) {
            char two[3];
            snprintf(two, sizeof two, "%02x", hash[i]);
            hex += two;
        }
        printf("{\"workload\": \"msread\", \"bytes\": %llu, \"seconds\": %.6f, \"mbps\": %.3f, "
               "\"cpu_seconds\": %.3f, \"sha256\": \"%s\"}\n",
               static_cast<unsigned long long>(uint64_t(mib) * chunk), elapsed, double(mib) * chunk / elapsed / 1e6,
               cpu, hex.c_str());
        fflush(stdout);
    }
}

template <typename Path>
void runWorkloads(Path &path, const Options &opt, const std::vector<std::string> &workloads)
{
    for (const std::string &w : workloads) {
        unsigned a = 0, b = 0;
        char verify[16] = {};
        if (sscanf(w.c_str(), "bulk-in:%u:%u", &a, &b) == 2 && a > 0 && a <= (8u << 20) && b >= 1 && b <= 32)
            bulkRuns(path, opt, true, a, int(b));
        else if (sscanf(w.c_str(), "bulk-out:%u:%u", &a, &b) == 2 && a > 0 && a <= (8u << 20) && b >= 1 && b <= 32)
            bulkRuns(path, opt, false, a, int(b));
        else if (sscanf(w.c_str(), "control:%u", &a) == 1 && a > 0)
            controlRuns(path, opt, int(a));
        else if (sscanf(w.c_str(), "msread:%u:%15s", &a, verify) >= 1 && a > 0 && a <= 4096)
            msreadRuns(path, opt, a, strcmp(verify, "verify") == 0);
        else
            die("unknown workload %s", w.c_str());
    }
}

// Opens count connections that greet the daemon and then stay idle until a signal ends it.
void holdConnections(uint16_t port, int count)
{
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<TwusbdPath> connections(static_cast<size_t>(count));
    for (auto &c : connections) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (c.fd < 0 || connect(c.fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0)
            die("connection failed, errno %d", errno);
        auto hello = makeMessage(MSG_HELLO, 0, 0);
        sendFrame(c.fd, hello.data(), hello.size());
    }
    for (auto &c : connections)
        while (TwusbdPath_receive(c)[0] != MSG_SERVER_INFO) {
        }
    printf("{\"connections\": %d}\n", count);
    fflush(stdout);
    for (;;)
        pause(); // until a signal ends the process, which closes them all
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        die("usage: usb_bench usbfs|twusbd|connections [options] WORKLOAD...");
    std::string mode = argv[1];
    Options opt;
    std::string device;
    int port = 0, count = 0;
    std::vector<std::string> workloads;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--device" && hasValue)
            device = argv[++i];
        else if (a == "--port" && hasValue)
            port = atoi(argv[++i]);
        else if (a == "--count" && hasValue)
            count = atoi(argv[++i]);
        else if (a == "--runs" && hasValue)
            opt.runs = atoi(argv[++i]);
        else if (a == "--seconds" && hasValue)
            opt.seconds = atof(argv[++i]);
        else if (a == "--in" && hasValue)
            opt.in = uint8_t(strtoul(argv[++i], nullptr, 0));
        else if (a == "--out" && hasValue)
            opt.out = uint8_t(strtoul(argv[++i], nullptr, 0));
        else if (a == "--cpu-pid" && hasValue)
            opt.cpuPid = atoi(argv[++i]);
        else if (a.rfind("--", 0) == 0)
            die("unknown option %s", a.c_str());
        else
            workloads.push_back(a);
    }
    if (opt.runs < 1)
        die("--runs must be at least 1");
    if (mode == "usbfs") {
        UsbfsPath path;
        UsbfsPath_open(path, device);
        runWorkloads(path, opt, workloads);
        UsbfsPath_close(path);
    } else if (mode == "twusbd") {
        TwusbdPath path;
        TwusbdPath_open(path, uint16_t(port), uint32_t(strtoul(device.c_str(), nullptr, 10)));
        runWorkloads(path, opt, workloads);
        if (path.messageBytes > 0)
            printf("{\"wire_bytes\": %llu, \"message_bytes\": %llu}\n",
                   static_cast<unsigned long long>(path.wireBytes), static_cast<unsigned long long>(path.messageBytes));
        TwusbdPath_close(path);
    } else if (mode == "connections") {
        holdConnections(uint16_t(port), count);
    } else {
        die("unknown mode %s", mode.c_str());
    }
    return 0;
}
