// What the files of usb_bench share, each part defined in the file named above it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>
#include <vector>

using Clock = std::chrono::steady_clock;

// How long the greeting and the bind may take before the daemon counts as stuck.
constexpr int kAnswerSeconds = 30;
// How long the meter may take to answer before the benchmark counts it as stuck.
constexpr int kMeterSeconds = 30;
// Stream data's packets (stream_data.cpp), of the high-speed bulk size.
constexpr uint32_t kStreamPacket = 512;
// Written over an IN buffer before each transfer: no pattern byte has this value.
constexpr uint8_t kPoison = 0xff;

// ---- bench_io.cpp: the end of a failed run, byte orders and the sockets' byte loops ----

[[noreturn]] __attribute__((format(printf, 1, 2))) void die(const char *format, ...);
double secondsSince(Clock::time_point start);
uint32_t getU32(const uint8_t *p);
void putU32(uint8_t *p, uint32_t v);
uint64_t getU64(const uint8_t *p);
void putU64(uint8_t *p, uint64_t v);

// A connection whose every wait has a time limit of seconds.
int connectTo(const std::string &host, uint16_t port, int seconds);
// A listening socket on every address at port; ends the program naming who when it cannot.
int listenOn(uint16_t port, int backlog, const char *who);

// Bytes read beyond what a connection's reader has taken so far: one read takes in a
// frame's header and fixed fields, and every short frame that has arrived with them.
struct ReadAhead {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4096);
    size_t start = 0, end = 0;
};
// The stream's next size bytes: what was read ahead first, then a long rest straight into
// the buffer, a short one through the read-ahead.
void readExact(int fd, ReadAhead &ahead, uint8_t *buffer, size_t size);
// Writes every byte of the parts, gathered by the kernel (as a client sends a driver's OUT
// data behind a request's fields, without copying it first).
void writeAll(int fd, iovec *parts, int count);

// ---- machine_counters.cpp: what this machine has done so far, from /proc and /sys ----

double guestCpuSeconds(void);
unsigned long long machineInterrupts(void);
unsigned long long interfaceCounter(const std::string &iface, const char *name);

// ---- stream_data.cpp: numbered packets that differ in every packet, and their check ----

// Where a run of stream packets is: the number due next, once the first arrived.
struct StreamCursor {
    bool started = false;
    uint64_t next = 0;
};

void StreamCursor_fill(StreamCursor &cursor, uint8_t *buffer, uint32_t size);
bool StreamCursor_check(StreamCursor &cursor, const uint8_t *buffer, uint32_t size, std::string &problem);
uint64_t streamNumber(const uint8_t *packet);

// ---- usb_bench.cpp: the command line every sub-command is given ----

// The options the workloads and a run's meter read.
struct Options {
    int runs = 5;
    double seconds = 3;
    uint8_t in = 0x81, out = 0x02;
    std::string image;                 // the storage device's disk image
    std::vector<uint8_t> descriptor;   // the device descriptor GET_DESCRIPTOR must return
    int meter = -1;                    // the connection to the server machine's meter, if any
    int daemonPid = 0;                 // the daemon the meter counts, 0 for none
    bool stream = false;               // bulk data: stream packets (the stream gadget), not pattern 1
    std::string iface;                 // this machine's link interface: its packets per run, with its interrupts
    bool onSignal = false;             // each run waits for SIGUSR1 (the runner's turn), see awaitTurn
};

// Everything the command line gave; the sub-command's own options beside the common ones.
struct CommandLine {
    Options opt;
    std::string device, host = "127.0.0.1", iface, ffs;
    std::string meter; // the meter's ADDRESS:PORT, connected to as opt.meter
    int port = 0, count = 0; // also lz4's MiB and block size
    bool syscalls = true;
    std::vector<std::string> workloads;
};

// ---- run_meter.cpp: what one run costs, asked of the server machine's meter (meter.cpp) ----

// System calls and context switches of the threads of one process, as the meter counted them.
struct DaemonCount {
    uint64_t syscalls = 0;
    uint64_t switches = 0;
    bool syscallsCounted = false;
};

// One thread of the watched daemon: its CPU time so far and where it waits.
struct ThreadTime {
    int tid;
    std::string name, wchan;
    unsigned long long ticks;
};

// The server machine's CPU time and the watched daemon's counts, asked of the meter.
struct ServerSample {
    double cpu = 0;
    DaemonCount daemon;
    unsigned long long rxPackets = 0, txPackets = 0, interrupts = 0; // the link's packets, the machine's interrupts
};

// What one run costs, from its start: the CPU time of this machine and, through the meter,
// of the server machine, and the watched daemon's system calls and context switches.
struct RunMeter {
    Clock::time_point start;
    double cpu;
    ServerSample server;
    std::vector<ThreadTime> threads; // the watched daemon's, at the start
    unsigned long long rxPackets = 0, txPackets = 0, interrupts = 0; // this machine's, with --iface
};

RunMeter RunMeter_start(const Options &opt);
// The run's common JSON fields (no braces): transfers, seconds, CPU times, daemon counts.
std::string RunMeter_json(const RunMeter &meter, const Options &opt, uint64_t transfers);

// ---- workloads.cpp: the transfers, their loop and their checks, the same for every path ----

// One finished transfer: the tag given at submission, the status (negative errno) or
// the actual length.
struct Completion {
    uint32_t tag;
    int result;
};

// One way to the device, as the workloads drive it: a table of operations, as libusb has
// one per backend, that each path's file fills in for its own record (self).
struct BenchPath {
    void *self;
    void (*submitBulk)(void *self, uint32_t tag, uint8_t endpoint, uint8_t *buffer, uint32_t length);
    // buffer holds the 8-byte setup packet followed by room for wLength bytes.
    void (*submitControl)(void *self, uint32_t tag, uint8_t *buffer, uint16_t wLength);
    Completion (*wait)(void *self);
    // Between runs, while other paths have their turn; nullptr when nothing needs answering.
    void (*keepAlive)(void *self);
};

// Blocks the runner's turn signal (SIGUSR1) before any thread starts, so only the wait
// for a turn takes it.
void blockTurnSignal(void);
// The table of a path record whose own functions are the template's arguments, each entry
// casting self back to the record; keepAlive as in BenchPath.
template <typename Path, auto SubmitBulk, auto SubmitControl, auto Wait>
BenchPath BenchPath_of(Path &path, void (*keepAlive)(void *self) = nullptr)
{
    return {&path,
            [](void *self, uint32_t tag, uint8_t endpoint, uint8_t *buffer, uint32_t length) {
                SubmitBulk(*static_cast<Path *>(self), tag, endpoint, buffer, length);
            },
            [](void *self, uint32_t tag, uint8_t *buffer, uint16_t wLength) {
                SubmitControl(*static_cast<Path *>(self), tag, buffer, wLength);
            },
            [](void *self) { return Wait(*static_cast<Path *>(self)); }, keepAlive};
}

void runWorkloads(const BenchPath &path, const Options &opt, const std::vector<std::string> &workloads);
std::vector<uint8_t> sourceSinkPattern(uint32_t size);
std::vector<uint8_t> readImage(const std::string &image, uint32_t mib);
[[noreturn]] void badReply(const char *what, uint32_t tag, uint32_t a, uint32_t b);

// ---- the sub-commands, each in the file of its concern ----

int runUsbfs(const CommandLine &line);        // usbfs_path.cpp
int runTwusbd(const CommandLine &line);       // twusbd_path.cpp
int runConnections(const CommandLine &line);  // twusbd_path.cpp
int runUsbip(const CommandLine &line);        // usbip_path.cpp
int runMeter(const CommandLine &line);        // meter.cpp
int runWatch(const CommandLine &line);        // run_meter.cpp
int runStreamCheck(const CommandLine &line);  // stream_data.cpp
int runLz4(const CommandLine &line);          // lz4_ratio.cpp
int runGadget(const CommandLine &line);       // stream_gadget.cpp
int runSink(const CommandLine &line);         // link_sink.cpp
int runLinkStream(const CommandLine &line);   // link_sink.cpp
