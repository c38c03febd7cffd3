// The workloads, the same on every path: the transfers, how many in flight, the runner's
// turns, and the checks every transfer passes.
#include "usb_bench.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// SourceSink pattern 1: byte i of every packet is i % 63, packets of the high-speed bulk size.
constexpr uint32_t kPatternPacket = 512;
constexpr uint8_t kPatternPeriod = 63;

// The turn signal the runner sends with --on-signal.
sigset_t turnSignal(void)
{
    sigset_t turn;
    sigemptyset(&turn);
    sigaddset(&turn, SIGUSR1);
    return turn;
}

// With --on-signal the runner starts one process per path for all runs of a workload and
// gives each its turn: the process prints {"ready": RUN} and waits for SIGUSR1 before run
// RUN, keeping its connection up meanwhile. So the paths stay interleaved run by run, while
// a run's start (a process, a connection, a bind or import) is paid once per workload
// instead of once per run.
void awaitTurn(const BenchPath &path, const Options &opt, int run)
{
    if (!opt.onSignal)
        return;
    printf("{\"ready\": %d}\n", run);
    fflush(stdout);
    sigset_t turn = turnSignal();
    const timespec tick = {0, 200 * 1000 * 1000};
    while (sigtimedwait(&turn, nullptr, &tick) != SIGUSR1)
        if (path.keepAlive)
            path.keepAlive(path.self);
}

// Written over an IN buffer before its transfer, so data the transfer did not bring fails
// its check.
void poison(uint8_t *buffer, size_t size)
{
    memset(buffer, kPoison, size);
}

void expectLength(const Completion &c, uint32_t length, const char *what)
{
    if (c.result < 0 || uint32_t(c.result) != length)
        die("%s transfer ended with %d, expected %u bytes", what, c.result, length);
}

void expectData(const uint8_t *got, const uint8_t *want, size_t length, const char *what)
{
    if (memcmp(got, want, length) == 0)
        return;
    size_t at = 0;
    while (got[at] == want[at])
        at++;
    die("%s data differs at byte %zu: 0x%02x, expected 0x%02x", what, at, got[at], want[at]);
}

// One bulk workload's data and its checks: OUT sends the gadget's data, which it checks (a
// wrong byte halts the endpoint and fails the transfer); IN buffers are poisoned before
// each transfer and checked after, against the pattern or as the stream's next packets.
struct BulkData {
    bool in, stream;
    uint32_t size;
    const char *what;
    std::vector<uint8_t> pattern;
    StreamCursor cursor;
};

void BulkData_prepare(BulkData &data, uint8_t *buffer)
{
    if (data.in)
        poison(buffer, data.size);
    else if (data.stream)
        StreamCursor_fill(data.cursor, buffer, data.size);
}

void BulkData_check(BulkData &data, const uint8_t *buffer)
{
    std::string problem;
    if (data.in && data.stream && !StreamCursor_check(data.cursor, buffer, data.size, problem))
        die("%s data: %s", data.what, problem.c_str());
    if (data.in && !data.stream)
        expectData(buffer, data.pattern.data(), data.size, data.what);
}

// One run of bulk transfers with q in flight for opt.seconds; returns the transfers done.
uint64_t bulkRun(const BenchPath &path, BulkData &data, std::vector<std::vector<uint8_t>> &buffers, uint8_t endpoint,
                 double seconds, Clock::time_point start)
{
    auto submit = [&](uint32_t tag) {
        BulkData_prepare(data, buffers[tag].data());
        path.submitBulk(path.self, tag, endpoint, buffers[tag].data(), data.size);
    };
    const uint32_t q = uint32_t(buffers.size());
    uint64_t transfers = 0;
    for (uint32_t t = 0; t < q; t++)
        submit(t);
    uint32_t inFlight = q;
    bool stopping = false;
    while (inFlight > 0) {
        Completion c = path.wait(path.self);
        if (c.tag >= q)
            die("%s completion of unknown tag %u", data.what, c.tag);
        expectLength(c, data.size, data.what);
        BulkData_check(data, buffers[c.tag].data());
        transfers++;
        inFlight--;
        if (!stopping && secondsSince(start) >= seconds)
            stopping = true;
        if (!stopping) {
            submit(c.tag);
            inFlight++;
        }
    }
    return transfers;
}

// Bulk transfers of size bytes with q in flight for opt.seconds; one JSON line per run.
void bulkRuns(const BenchPath &path, const Options &opt, bool in, uint32_t size, int q)
{
    static_assert(kPatternPacket == kStreamPacket);
    if (size % kPatternPacket != 0)
        die("bulk sizes are whole %u-byte packets", kPatternPacket);
    BulkData data = {in, opt.stream, size, in ? "bulk IN" : "bulk OUT", sourceSinkPattern(size), {}};
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(q), data.pattern);
    for (int run = 0; run < opt.runs; run++) {
        awaitTurn(path, opt, run);
        // Every run's OUT stream starts at packet 0; its IN stream where the gadget is.
        data.cursor = {};
        RunMeter meter = RunMeter_start(opt);
        uint64_t transfers = bulkRun(path, data, buffers, in ? opt.in : opt.out, opt.seconds, meter.start);
        std::string common = RunMeter_json(meter, opt, transfers);
        double elapsed = secondsSince(meter.start);
        printf("{\"workload\": \"bulk-%s\", \"data\": \"%s\", \"size\": %u, \"q\": %d, \"bytes\": %llu, "
               "\"mbps\": %.3f, %s}\n",
               in ? "in" : "out", opt.stream ? "stream" : "pattern", size, q,
               static_cast<unsigned long long>(transfers * size), double(transfers * size) / elapsed / 1e6,
               common.c_str());
        fflush(stdout);
    }
}

// GET_DESCRIPTOR(device) round trips, one at a time, each reply checked against the
// device descriptor; median and p99 per run.
void controlRuns(const BenchPath &path, const Options &opt, int count)
{
    constexpr uint16_t kLength = 18;
    if (opt.descriptor.size() != kLength)
        die("control needs --descriptor with the %u bytes of the device descriptor", kLength);
    uint8_t buffer[8 + kLength] = {0x80, 6, 0x00, 0x01, 0, 0, kLength, 0};
    for (int run = 0; run < opt.runs; run++) {
        awaitTurn(path, opt, run);
        std::vector<double> micros;
        micros.reserve(size_t(count));
        RunMeter meter = RunMeter_start(opt);
        for (int i = 0; i < count; i++) {
            poison(buffer + 8, kLength);
            auto start = Clock::now();
            path.submitControl(path.self, 0, buffer, kLength);
            Completion c = path.wait(path.self);
            micros.push_back(secondsSince(start) * 1e6);
            expectLength(c, kLength, "control");
            expectData(buffer + 8, opt.descriptor.data(), kLength, "device descriptor");
        }
        std::string common = RunMeter_json(meter, opt, uint64_t(count));
        std::sort(micros.begin(), micros.end());
        printf("{\"workload\": \"control\", \"count\": %d, \"median_us\": %.1f, \"p99_us\": %.1f, %s}\n", count,
               micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)],
               common.c_str());
        fflush(stdout);
    }
}

// The bulk-only transport's command and status wrappers and READ(10).
constexpr uint32_t kCommandSignature = 0x43425355; // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;  // "USBS"
constexpr size_t kCommandSize = 31, kStatusSize = 13;
constexpr uint8_t kRead10 = 0x28;
constexpr uint32_t kBlockSize = 512;

// The command wrapper of READ(10) of blocks from lba, under tag.
void readCommand(uint8_t *cbw, uint32_t tag, uint32_t lba, uint32_t blocks)
{
    memset(cbw, 0, kCommandSize);
    putU32(cbw, kCommandSignature);
    putU32(cbw + 4, tag);
    putU32(cbw + 8, blocks * kBlockSize);
    cbw[12] = 0x80; // data from the device
    cbw[14] = 10;   // the command block's length
    uint8_t cdb[10] = {kRead10, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                       0, uint8_t(blocks >> 8), uint8_t(blocks), 0};
    memcpy(cbw + 15, cdb, sizeof cdb);
}

// One transfer at a time on tag 0, its length checked.
void transferOne(const BenchPath &path, uint8_t endpoint, uint8_t *buffer, uint32_t length, const char *what)
{
    path.submitBulk(path.self, 0, endpoint, buffer, length);
    expectLength(path.wait(path.self), length, what);
}

// Sequential READ(10) of mib MiB in 1 MiB commands through the bulk-only transport, one
// transfer at a time as the kernel's driver does: QEMU's device stalls an IN token that
// comes before the command, and a status read queued behind the data may never end. Every
// command's data is poisoned before and compared with the disk image after.
void msreadRuns(const BenchPath &path, const Options &opt, uint32_t mib)
{
    const uint32_t chunk = 1 << 20, blocks = chunk / kBlockSize;
    const std::vector<uint8_t> image = readImage(opt.image, mib);
    std::vector<uint8_t> data(chunk), status(kStatusSize);
    uint8_t cbw[kCommandSize];
    for (int run = 0; run < opt.runs; run++) {
        awaitTurn(path, opt, run);
        RunMeter meter = RunMeter_start(opt);
        for (uint32_t i = 0; i < mib; i++) {
            uint32_t lba = i * blocks;
            readCommand(cbw, i + 1, lba, blocks);
            poison(data.data(), chunk);
            poison(status.data(), status.size());
            transferOne(path, opt.out, cbw, sizeof cbw, "mass-storage command");
            transferOne(path, opt.in, data.data(), chunk, "mass-storage data");
            transferOne(path, opt.in, status.data(), kStatusSize, "mass-storage status");
            if (getU32(status.data()) != kStatusSignature || getU32(status.data() + 4) != i + 1 || status[12] != 0)
                die("READ(10) at block %u failed", lba);
            expectData(data.data(), image.data() + size_t(i) * chunk, chunk, "READ(10)");
        }
        std::string common = RunMeter_json(meter, opt, uint64_t(mib) * 3);
        double elapsed = secondsSince(meter.start);
        printf("{\"workload\": \"msread\", \"bytes\": %llu, \"mbps\": %.3f, %s}\n",
               static_cast<unsigned long long>(uint64_t(mib) * chunk), double(mib) * chunk / elapsed / 1e6,
               common.c_str());
        fflush(stdout);
    }
}

} // namespace

// The SourceSink gadget's pattern 1 over size bytes that start on a packet boundary.
std::vector<uint8_t> sourceSinkPattern(uint32_t size)
{
    std::vector<uint8_t> pattern(size);
    for (uint32_t i = 0; i < size; i++)
        pattern[i] = uint8_t((i % kPatternPacket) % kPatternPeriod);
    return pattern;
}

// The first mib MiB of the disk image, read before any run is timed.
std::vector<uint8_t> readImage(const std::string &image, uint32_t mib)
{
    if (image.empty())
        die("msread needs --image with the storage device's disk image");
    FILE *f = fopen(image.c_str(), "rb");
    if (!f)
        die("cannot open %s", image.c_str());
    std::vector<uint8_t> data(size_t(mib) << 20);
    size_t got = fread(data.data(), 1, data.size(), f);
    fclose(f);
    if (got != data.size())
        die("%s is shorter than %u MiB", image.c_str(), mib);
    return data;
}

void badReply(const char *what, uint32_t tag, uint32_t a, uint32_t b)
{
    die("reply to request %u: %s (%u, expected %u)", tag, what, a, b);
}

void blockTurnSignal(void)
{
    sigset_t turn = turnSignal();
    sigprocmask(SIG_BLOCK, &turn, nullptr);
}

void runWorkloads(const BenchPath &path, const Options &opt, const std::vector<std::string> &workloads)
{
    for (const std::string &w : workloads) {
        unsigned a = 0, b = 0;
        if (sscanf(w.c_str(), "bulk-in:%u:%u", &a, &b) == 2 && a > 0 && a <= (8u << 20) && b >= 1 && b <= 32)
            bulkRuns(path, opt, true, a, int(b));
        else if (sscanf(w.c_str(), "bulk-out:%u:%u", &a, &b) == 2 && a > 0 && a <= (8u << 20) && b >= 1 && b <= 32)
            bulkRuns(path, opt, false, a, int(b));
        else if (sscanf(w.c_str(), "control:%u", &a) == 1 && a > 0)
            controlRuns(path, opt, int(a));
        else if (sscanf(w.c_str(), "msread:%u", &a) == 1 && a > 0 && a <= 4096)
            msreadRuns(path, opt, a);
        else
            die("unknown workload %s", w.c_str());
    }
}
