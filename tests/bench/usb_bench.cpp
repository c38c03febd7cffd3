// The benchmark's workload program: the same transfers, with the same number in flight,
// either straight through usbfs (the local path, and USB/IP's kernel client once the device
// is attached through vhci-hcd), through twusbd's protocol over TCP, or through USB/IP's
// protocol over TCP to usbipd (the same loop as twusbd's, so both servers are driven
// alike). It runs in the test guest, prints one JSON line per run and asserts nothing about
// speed. Every transfer is checked the same way on every path: its status, its length and
// its data (the SourceSink gadget's pattern 1 both ways, the disk image for READ(10), the
// device descriptor for control); on the twusbd and USB/IP paths every reply's echo,
// reported length and carried bytes as well. A transfer that fails any check ends it with
// status 1.
//
//   usb_bench usbfs  --device SYSFS_NAME [options] WORKLOAD...
//   usb_bench twusbd --port N --device ADDRESS [options] WORKLOAD...
//   usb_bench usbip  --port N --device BUSID [options] WORKLOAD...   (usbipd's, 3240)
//   usb_bench connections --port N --count N     (opens idle connections, holds them
//                                                  until a signal ends it)
//   usb_bench meter --port N [--no-syscalls] [--iface NAME]   (the server machine's meter, below)
//   usb_bench watch --meter ADDRESS:PORT --daemon-pid PID   (tells the meter to count
//                                                  that daemon's threads from now on)
//   usb_bench stream-check                       (the stream data check against the faults it catches)
//   usb_bench lz4 [--image PATH | --data stream|pattern] [--count BLOCK] [--port MIB]
//                                                 (how far LZ4 shrinks that data, in blocks)
//   usb_bench gadget --ffs DIR                   (the stream gadget on a FunctionFS mount, below)
//   usb_bench sink --port N                       (takes TCP streams and drops their bytes)
//   usb_bench stream --host ADDRESS --port N [--seconds S] [--meter ...]
//                                                 (the link itself: one TCP stream to a sink
//                                                  for S seconds, MB/s and CPU as a run's)
// Options: --runs N (default 5), --seconds S per bulk run (3), --in EP (0x81),
//          --data stream|pattern (bulk data: the stream gadget's or SourceSink pattern 1),
//          --out EP (0x02), --image PATH (the storage device's disk, for msread),
//          --descriptor HEX (the 18-byte device descriptor, for control),
//          --host ADDRESS (twusbd's, default 127.0.0.1),
//          --meter ADDRESS:PORT (the server machine's meter: its CPU time per run),
//          --daemon-pid PID (with --meter: system calls and context switches of all that
//          process's threads per run, which the meter counts, and each thread's CPU time),
//          --iface NAME (this machine's link interface: its packets and interrupts per run),
//          --on-signal (each run waits for SIGUSR1 after printing {"ready": RUN}: awaitTurn).
// Per run it reports the CPU time of the machine it runs on (all CPUs, from /proc/stat),
// with --meter the server machine's too, and the transfers.
//
// The meter runs on the server machine for the whole benchmark. It opens its perf events
// once: a system call and a context switch counter on itself at its start, which keep the
// kernel's raw_syscalls tracepoint and the software event switched on until it ends, and
// one pair per thread of each daemon it is told to watch. Switching a tracepoint on or off
// patches kernel code while the other CPUs run through it, which can lock up an emulated
// guest; with the meter's own counters open first, nothing is switched while transfers
// run. While the tracepoint is on, every system call of every thread of the machine takes
// the slower traced path (a daemon's, not usbip-host's kernel threads): about 1 us more per
// call in the emulated guest (0.5-0.8 against 1.2-2.0 us for getppid, with a counter on
// the thread), so 5-14 us per transfer for twusbd, at most about 1 % of its server CPU.
// --no-syscalls: no tracepoint at all, context switches only. --iface NAME: the link's
// interface, whose packets (received and sent) the samples count too. Requests, one line
// each on a TCP connection: "watch PID" (answer "ok"), and "sample PID" (answer
// "CPU_SECONDS SYSCALLS SWITCHES RX_PACKETS TX_PACKETS INTERRUPTS", SYSCALLS "-" when not
// counted, the counts 0 for a PID not watched, the packets 0 without --iface; the
// interrupts are the machine's, all CPUs, from /proc/stat).
// Workloads: bulk-in:SIZE:Q  bulk-out:SIZE:Q  control:COUNT  msread:MIB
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
#include <endian.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <linux/usbdevice_fs.h>
#include <dirent.h>
#include <linux/perf_event.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameLimit = 9437184;
constexpr size_t kHeader = 33;
// How long the greeting and the bind may take before the daemon counts as stuck.
constexpr int kAnswerSeconds = 30;
// SourceSink pattern 1: byte i of every packet is i % 63, packets of the high-speed bulk size.
constexpr uint32_t kPatternPacket = 512;
constexpr uint8_t kPatternPeriod = 63;
// Written over an IN buffer before each transfer: no pattern byte has this value.
constexpr uint8_t kPoison = 0xff;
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

// CPU time the guest has spent on all its CPUs so far (user, nice, system, irq, softirq
// from /proc/stat; idle, iowait and steal left out), in seconds.
double guestCpuSeconds(void)
{
    FILE *f = fopen("/proc/stat", "r");
    if (!f)
        die("cannot read /proc/stat");
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    int got = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait, &irq, &softirq);
    fclose(f);
    if (got != 7)
        die("cannot parse /proc/stat");
    return double(user + nice + system + irq + softirq) / double(sysconf(_SC_CLK_TCK));
}

// System calls and context switches of every thread of one process, counted by the kernel
// (perf events, counting only: no tracing cost), opened by the meter. Threads that exist
// when the counters open are counted with the threads they start later.
struct DaemonCounters {
    std::vector<int> syscallFds;
    std::vector<int> switchFds;
    bool syscalls = false; // the raw_syscalls tracepoint was there
};

struct DaemonCount {
    uint64_t syscalls = 0;
    uint64_t switches = 0;
    bool syscallsCounted = false;
};

int openCounter(uint32_t type, uint64_t config, int tid)
{
    perf_event_attr attr = {};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.inherit = 1;
    attr.exclude_hv = 1;
    return int(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

long tracepointId(const char *name)
{
    for (const char *root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
        std::string path = std::string(root) + name + "/id";
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            continue;
        long id = -1;
        if (fscanf(f, "%ld", &id) != 1)
            id = -1;
        fclose(f);
        if (id >= 0)
            return id;
    }
    return -1;
}

// syscalls: whether to count system calls too (the tracepoint is switched on already).
void DaemonCounters_open(DaemonCounters &counters, int pid, bool syscalls)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        die("cannot list the threads of %d", pid);
    long syscallId = syscalls ? tracepointId("raw_syscalls/sys_enter") : -1;
    counters.syscalls = syscallId >= 0;
    while (dirent *entry = readdir(dir)) {
        int tid = atoi(entry->d_name);
        if (tid <= 0)
            continue;
        int fd = openCounter(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, tid);
        if (fd < 0) {
            if (errno == ESRCH)
                continue; // the thread ended meanwhile
            die("cannot count the context switches of thread %d (errno %d)", tid, errno);
        }
        counters.switchFds.push_back(fd);
        if (counters.syscalls) {
            fd = openCounter(PERF_TYPE_TRACEPOINT, uint64_t(syscallId), tid);
            if (fd >= 0)
                counters.syscallFds.push_back(fd);
            else if (errno != ESRCH)
                die("cannot count the system calls of thread %d (errno %d)", tid, errno);
        }
    }
    closedir(dir);
}

uint64_t sumCounters(const std::vector<int> &fds)
{
    uint64_t total = 0;
    for (int fd : fds) {
        uint64_t value = 0;
        if (read(fd, &value, sizeof value) == sizeof value)
            total += value;
    }
    return total;
}

DaemonCount DaemonCounters_read(const DaemonCounters &counters)
{
    return {sumCounters(counters.syscallFds), sumCounters(counters.switchFds), counters.syscalls};
}

// The machine's interrupts so far (all CPUs and sources, /proc/stat "intr").
unsigned long long machineInterrupts(void)
{
    FILE *f = fopen("/proc/stat", "r");
    if (!f)
        die("cannot read /proc/stat");
    unsigned long long total = 0;
    char line[256];
    bool found = false;
    // The intr line is long (a count per source); only its first number, the total, is read.
    while (!found && fgets(line, sizeof line, f))
        found = sscanf(line, "intr %llu", &total) == 1;
    fclose(f);
    if (!found)
        die("cannot parse /proc/stat");
    return total;
}

// One counter of a network interface (/sys/class/net/IFACE/statistics/NAME); 0 without one.
unsigned long long interfaceCounter(const std::string &iface, const char *name)
{
    if (iface.empty())
        return 0;
    std::string path = "/sys/class/net/" + iface + "/statistics/" + name;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        die("cannot read %s", path.c_str());
    unsigned long long value = 0;
    int got = fscanf(f, "%llu", &value);
    fclose(f);
    if (got != 1)
        die("cannot parse %s", path.c_str());
    return value;
}

// ---- the server machine's meter ------------------------------------------------------

// How long the meter may take to answer before the benchmark counts it as stuck.
constexpr int kMeterSeconds = 30;

struct MeterWatch {
    int pid;
    DaemonCounters counters;
};

struct MeterClient {
    int fd;
    std::string pending; // a request line not yet complete
};

// Every thread of a process with its CPU time so far (user and system, in clock ticks, from
// /proc/PID/task/TID/stat) and where it waits now (wchan): "TID NAME WCHAN TICKS" per
// thread, separated by ";" (names and wchan without spaces or ";"; threads that end
// meanwhile are left out).
std::string threadTimes(int pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string answer;
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return answer;
    while (dirent *entry = readdir(dir)) {
        int tid = atoi(entry->d_name);
        if (tid <= 0)
            continue;
        std::string base = tasks + "/" + entry->d_name;
        char stat[1024] = {}, wchan[64] = "-";
        FILE *f = fopen((base + "/stat").c_str(), "r");
        if (!f)
            continue;
        size_t got = fread(stat, 1, sizeof stat - 1, f);
        fclose(f);
        stat[got] = 0;
        // "TID (NAME) STATE ..." with utime and stime the 14th and 15th fields; the name may
        // hold spaces and parentheses, so the fields are counted from its last ")".
        char *open = strchr(stat, '('), *close = strrchr(stat, ')');
        if (!open || !close || close < open)
            continue;
        std::string name(open + 1, size_t(close - open - 1));
        for (char &c : name)
            if (c == ' ' || c == ';')
                c = '_';
        unsigned long long utime = 0, stime = 0;
        if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
            continue;
        f = fopen((base + "/wchan").c_str(), "r");
        if (f) {
            if (fscanf(f, "%63[^ ;\n]", wchan) != 1 || strcmp(wchan, "0") == 0)
                strcpy(wchan, "-");
            fclose(f);
        }
        char text[160];
        snprintf(text, sizeof text, "%s%d %s %s %llu", answer.empty() ? "" : ";", tid, name.c_str(), wchan,
                 utime + stime);
        answer += text;
    }
    closedir(dir);
    return answer;
}

// One line of the meter's answer to a request line.
std::string Meter_answer(std::vector<MeterWatch> &watches, bool syscalls, const std::string &iface,
                         const std::string &request)
{
    int pid = 0;
    char text[256];
    if (sscanf(request.c_str(), "watch %d", &pid) == 1 && pid > 0) {
        for (const MeterWatch &w : watches)
            if (w.pid == pid)
                return "ok\n";
        watches.push_back({pid, {}});
        DaemonCounters_open(watches.back().counters, pid, syscalls);
        return "ok\n";
    }
    if (sscanf(request.c_str(), "sample %d", &pid) == 1) {
        DaemonCount count;
        for (const MeterWatch &w : watches)
            if (w.pid == pid)
                count = DaemonCounters_read(w.counters);
        char syscallText[32] = "-";
        if (count.syscallsCounted)
            snprintf(syscallText, sizeof syscallText, "%llu", static_cast<unsigned long long>(count.syscalls));
        snprintf(text, sizeof text, "%.3f %s %llu %llu %llu %llu\n", guestCpuSeconds(), syscallText,
                 static_cast<unsigned long long>(count.switches), interfaceCounter(iface, "rx_packets"),
                 interfaceCounter(iface, "tx_packets"), machineInterrupts());
        return text;
    }
    if (sscanf(request.c_str(), "threads %d", &pid) == 1 && pid > 0)
        return threadTimes(pid) + "\n";
    return "error\n";
}

// A listening socket on every address at port; ends the program naming who when it cannot.
int listenOn(uint16_t port, int backlog, const char *who)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in self = {};
    self.sin_family = AF_INET;
    self.sin_port = htons(port);
    self.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 || listen(listener, backlog) != 0)
        die("%s cannot listen on port %u (errno %d)", who, port, errno);
    return listener;
}

// syscalls: whether to count system calls (with the tracepoint switched on for as long as
// the meter runs) or only context switches (no tracepoint).
void serveMeter(uint16_t port, bool syscalls, const std::string &iface)
{
    // The counters that keep the events switched on: this process's own, never closed.
    DaemonCounters keeper;
    keeper.syscalls = syscalls && tracepointId("raw_syscalls/sys_enter") >= 0;
    int fd = openCounter(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, 0);
    if (fd < 0)
        die("cannot count context switches (errno %d)", errno);
    keeper.switchFds.push_back(fd);
    if (keeper.syscalls) {
        fd = openCounter(PERF_TYPE_TRACEPOINT, uint64_t(tracepointId("raw_syscalls/sys_enter")), 0);
        if (fd < 0)
            die("cannot count system calls (errno %d)", errno);
        keeper.syscallFds.push_back(fd);
    }
    int listener = listenOn(port, 16, "the meter");
    printf("{\"meter\": %u, \"syscalls\": %s}\n", port, keeper.syscalls ? "true" : "false");
    fflush(stdout);
    std::vector<MeterWatch> watches;
    std::vector<MeterClient> clients;
    for (;;) {
        std::vector<pollfd> fds = {{listener, POLLIN, 0}};
        for (const MeterClient &c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll failed (errno %d)", errno);
        }
        if (fds[0].revents & POLLIN) {
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                int one = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                clients.push_back({client, {}});
            }
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            MeterClient &c = clients[i - 1];
            char buffer[512];
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            c.pending.append(buffer, size_t(n));
            if (c.pending.size() > 4096) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            for (size_t end; (end = c.pending.find('\n')) != std::string::npos;) {
                std::string answer = Meter_answer(watches, keeper.syscalls, iface, c.pending.substr(0, end));
                c.pending.erase(0, end + 1);
                if (send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size())) {
                    close(c.fd);
                    c.fd = -1;
                    break;
                }
            }
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const MeterClient &c) { return c.fd < 0; }),
                      clients.end());
    }
}

// A connection whose every wait has a time limit: a peer that stops answering (a
// greeting, a bind, a transfer, the meter) ends the benchmark instead of hanging it.
int connectTo(const std::string &host, uint16_t port, int seconds)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1)
        die("bad address %s", host.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) < 0)
        die("cannot connect to %s port %u (errno %d)", host.c_str(), port, errno);
    timeval limit = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The server machine's CPU time and the watched daemon's counts, asked of the meter.
struct ServerSample {
    double cpu = 0;
    DaemonCount daemon;
    unsigned long long rxPackets = 0, txPackets = 0, interrupts = 0; // the link's packets, the machine's interrupts
};

// One thread's CPU time as the meter reported it.
struct ThreadTime {
    int tid;
    std::string name, wchan;
    unsigned long long ticks;
};

std::vector<ThreadTime> parseThreadTimes(const std::string &answer)
{
    std::vector<ThreadTime> threads;
    size_t at = 0;
    while (at < answer.size() && answer[at] != '\n') {
        size_t end = answer.find_first_of(";\n", at);
        if (end == std::string::npos)
            end = answer.size();
        std::string item = answer.substr(at, end - at);
        char name[64], wchan[64];
        ThreadTime t = {};
        if (sscanf(item.c_str(), "%d %63s %63s %llu", &t.tid, name, wchan, &t.ticks) == 4) {
            t.name = name;
            t.wchan = wchan;
            threads.push_back(t);
        }
        at = end + (end < answer.size() && answer[end] == ';' ? 1 : 0);
    }
    return threads;
}

// Sends one request line to the meter; returns its answer line.
std::string Meter_ask(int fd, const char *request, int pid)
{
    char line[64];
    int n = snprintf(line, sizeof line, "%s %d\n", request, pid);
    if (send(fd, line, size_t(n), MSG_NOSIGNAL) != n)
        die("the meter went away (errno %d)", errno);
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        char buffer[128];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            die("no answer from the meter within %d s (errno %d)", kMeterSeconds, got < 0 ? errno : 0);
        answer.append(buffer, size_t(got));
    }
    return answer;
}

void Meter_watch(int fd, int pid)
{
    std::string answer = Meter_ask(fd, "watch", pid);
    if (answer != "ok\n")
        die("the meter cannot watch %d: %s", pid, answer.c_str());
}

ServerSample Meter_sample(int fd, int pid)
{
    std::string answer = Meter_ask(fd, "sample", pid);
    ServerSample sample;
    unsigned long long syscalls = 0, switches = 0;
    char syscallText[32];
    if (sscanf(answer.c_str(), "%lf %31s %llu %llu %llu %llu", &sample.cpu, syscallText, &switches, &sample.rxPackets,
               &sample.txPackets, &sample.interrupts) != 6)
        die("the meter answered %s", answer.c_str());
    if (strcmp(syscallText, "-") == 0)
        sample.daemon = {0, switches, false};
    else if (sscanf(syscallText, "%llu", &syscalls) == 1)
        sample.daemon = {syscalls, switches, true};
    else
        die("the meter answered %s", answer.c_str());
    return sample;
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
    std::vector<uint8_t> outstanding; // per tag: the reply type awaited, 0 when none
    bool dataDelivered = false;      // the last bulk reply's data went straight to its buffer
    uint32_t messageSize = 0;        // the last message's size as its frame gave it
    // Every wait for a message ends here, pings or not: set by each wait.
    Clock::time_point answerBy = Clock::time_point::max();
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
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            die("no answer from the daemon within %d s", kAnswerSeconds);
        die("the daemon closed the connection (errno %d)", n < 0 ? errno : 0);
    }
}

// The stream's next `size` bytes: what was read ahead first, then a long rest straight
// into the buffer, a short one through the read-ahead (a path with fd and ahead fields).
template <typename Path>
void readExact(Path &path, uint8_t *buffer, size_t size)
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

// Writes every byte of the parts, gathered by the kernel (as a client sends a driver's OUT
// data behind a request's fields, without copying it first).
void writeAll(int fd, iovec *parts, int count)
{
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
    std::vector<uint8_t> m(kHeader + payloadLength, 0);
    m[0] = type;
    putU32(m.data() + 25, address);
    putU32(m.data() + 29, payloadLength);
    return m;
}

// One frame: its message, valid until the next call, or nullptr for a ping (answered here).
// The data of a plain bulk reply is read straight into the buffer of the request it
// answers, as a client hands it to the driver that asked (dataDelivered is then set).
const uint8_t *TwusbdPath_receiveFrame(TwusbdPath &path)
{
    const uint32_t bulkFixed = kHeader + 4;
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
    path.messageSize = size;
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
        if (path.aheadStart == path.aheadEnd && poll(&readable, 1, 0) <= 0)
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
        if (m[0] == type && (type == MSG_SERVER_INFO || getU32(m + 25) == path.address))
            return m;
        if (secondsSince(start) > kAnswerSeconds)
            die("no %s from the daemon within %d s", what, kAnswerSeconds);
    }
}

void TwusbdPath_open(TwusbdPath &path, const std::string &host, uint16_t port, uint32_t address)
{
    path.address = address;
    path.fd = connectTo(host, port, kAnswerSeconds);
    int one = 1;
    setsockopt(path.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto hello = makeMessage(MSG_HELLO, 0, 0);
    sendFrame(path.fd, hello.data(), hello.size());
    TwusbdPath_await(path, MSG_SERVER_INFO, "greeting");
    auto bind = makeMessage(MSG_BIND_DEVICE, address, 0);
    sendFrame(path.fd, bind.data(), bind.size());
    const uint8_t *m = TwusbdPath_await(path, MSG_BIND_RESULT, "bind result");
    if (int32_t(getU32(m + 33)) != 1)
        die("binding failed with result %d", int32_t(getU32(m + 33)));
    path.requests.resize(64);
    path.inBuffers.resize(64);
    path.inLengths.resize(64);
    path.outstanding.resize(64);
}

// Releases the device before closing: the daemon notices a closed connection only when
// its ping timeout ends, and until then a new bind of the device would go unanswered.
void TwusbdPath_close(TwusbdPath &path)
{
    auto unbind = makeMessage(MSG_UNBIND_DEVICE, path.address, 0);
    sendFrame(path.fd, unbind.data(), unbind.size());
    TwusbdPath_await(path, MSG_DEVICE_UNBOUND, "unbind notice");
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
    path.outstanding.at(tag) = MSG_BULK_TRANSFER_REPLY;
    sendFrame(path.fd, m.data(), m.size(), in ? nullptr : buffer, in ? 0 : length);
}

// buffer holds the setup packet; an IN reply's data goes behind it, as usbfs puts it.
void TwusbdPath_submitControl(TwusbdPath &path, uint32_t tag, uint8_t *buffer, uint16_t wLength)
{
    std::vector<uint8_t> &m = path.requests.at(tag);
    m = makeMessage(MSG_CONTROL_TRANSFER, path.address, 16);
    memcpy(m.data() + 41, buffer, 8); // the setup packet as on the bus
    putU32(m.data() + 5, tag);
    bool in = buffer[0] & 0x80;
    path.inBuffers.at(tag) = in ? buffer + 8 : nullptr;
    path.inLengths.at(tag) = in ? wLength : 0;
    path.outstanding.at(tag) = MSG_CONTROL_TRANSFER_REPLY;
    sendFrame(path.fd, m.data(), m.size());
}

[[noreturn]] void badReply(const char *what, uint32_t tag, uint32_t a, uint32_t b)
{
    die("reply to request %u: %s (%u, expected %u)", tag, what, a, b);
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
        uint32_t tag = getU32(m + 5), payload = getU32(m + 29);
        if (tag >= path.outstanding.size() || path.outstanding[tag] != m[0])
            badReply("no such request in flight", tag, m[0], tag < path.outstanding.size() ? path.outstanding[tag] : 0);
        path.outstanding[tag] = 0;
        if (getU32(m + 25) != path.address)
            badReply("device address", tag, getU32(m + 25), path.address);
        // The frame's size is the message's: header, then exactly the payload it announces.
        if (uint64_t(kHeader) + payload != path.messageSize)
            badReply("bytes carried", tag, path.messageSize - uint32_t(kHeader), payload);
        uint8_t *in = path.inBuffers[tag];
        uint32_t asked = path.inLengths[tag];
        if (m[0] == MSG_BULK_TRANSFER_REPLY) {
            const std::vector<uint8_t> &request = path.requests[tag];
            uint32_t length = getU32(request.data() + 42);
            if (payload != 4 + (in ? length : 0))
                badReply("payload length", tag, payload, 4 + (in ? length : 0));
            int32_t result = int32_t(getU32(m + 33));
            if (result > 0 && uint32_t(result) > length)
                badReply("reported length", tag, uint32_t(result), length);
            if (in && !path.dataDelivered)
                memcpy(in, m + 37, asked);
            return {tag, result};
        }
        const std::vector<uint8_t> &request = path.requests[tag];
        if (memcmp(m + 33, request.data() + 41, 8) != 0)
            badReply("setup packet echo", tag, getU32(m + 33), getU32(request.data() + 41));
        if (payload != 16 + asked)
            badReply("payload length", tag, payload, 16 + asked);
        int32_t status = int32_t(getU32(m + 41));
        uint32_t actual = getU32(m + 45);
        if (status < 0)
            return {tag, status};
        if (actual > asked && in)
            badReply("reported length", tag, actual, asked);
        if (in)
            memcpy(in, m + 49, asked);
        return {tag, int32_t(actual)};
    }
}

// ---- USB/IP path: usbipd and usbip-host driven from user space ---------------------
//
// The same loop as the twusbd path, speaking USB/IP instead (the kernel's
// Documentation/usb/usbip_protocol.rst): OP_REQ_IMPORT of a bus id to usbipd, which hands
// the connection to usbip-host, then USBIP_CMD_SUBMIT and USBIP_RET_SUBMIT on it. So both
// servers are driven by one client program with the same transfers and checks, and the
// client machine's USB stack (vhci-hcd, usbfs) is left out of both. All fields are
// big-endian.

constexpr uint16_t kUsbipVersion = 0x0111;
constexpr uint16_t kUsbipReqImport = 0x8003, kUsbipRepImport = 0x0003;
constexpr size_t kUsbipBusIdSize = 32;
// OP_REP_IMPORT after its 8-byte head: the device's path (256), bus id (32), then bus number,
// device number and speed (4 each), ids and bcdDevice (2 each), six one-byte fields.
constexpr size_t kUsbipDeviceSize = 256 + kUsbipBusIdSize + 12 + 6 + 6;
constexpr size_t kUsbipDeviceBusnum = 256 + kUsbipBusIdSize;
constexpr size_t kUsbipDeviceConfiguration = kUsbipDeviceBusnum + 12 + 6 + 3;
constexpr uint32_t kUsbipCmdSubmit = 1, kUsbipRetSubmit = 3;
constexpr size_t kUsbipHeader = 48;
constexpr uint32_t kUsbipDirOut = 0, kUsbipDirIn = 1;
constexpr uint32_t kUsbipNotIso = 0xffffffff; // number_of_packets of a transfer that is not isochronous

uint32_t getBe32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

struct UsbipPath {
    int fd = -1;
    uint32_t devid = 0;        // (bus number << 16) | device number, from the import reply
    uint32_t nextSeqnum = 1;
    uint8_t configuration = 0; // bConfigurationValue, from the import reply
    // Per tag: the request's sequence number (0: none in flight), its direction and length,
    // and where IN data goes.
    std::vector<uint32_t> seqnums = std::vector<uint32_t>(64);
    std::vector<bool> inbound = std::vector<bool>(64);
    std::vector<uint32_t> lengths = std::vector<uint32_t>(64);
    std::vector<uint8_t *> buffers = std::vector<uint8_t *>(64);
    std::vector<uint8_t> ahead = std::vector<uint8_t>(4096);
    size_t aheadStart = 0, aheadEnd = 0;
};

// One OP_REQ_IMPORT on a new connection; true when usbipd handed the device over.
bool UsbipPath_import(UsbipPath &path, const std::string &host, uint16_t port, const std::string &busid)
{
    path.fd = connectTo(host, port, kAnswerSeconds);
    uint8_t request[8 + kUsbipBusIdSize] = {uint8_t(kUsbipVersion >> 8), uint8_t(kUsbipVersion),
                                            uint8_t(kUsbipReqImport >> 8), uint8_t(kUsbipReqImport)};
    memcpy(request + 8, busid.data(), busid.size());
    iovec part = {request, sizeof request};
    writeAll(path.fd, &part, 1);
    uint8_t head[8];
    readExact(path, head, sizeof head);
    uint16_t code = uint16_t(head[2] << 8 | head[3]);
    if (code != kUsbipRepImport)
        die("usbipd answered the import with code 0x%04x", code);
    if (getBe32(head + 4) != 0) {
        close(path.fd);
        path.fd = -1;
        path.aheadStart = path.aheadEnd = 0;
        return false;
    }
    uint8_t device[kUsbipDeviceSize];
    readExact(path, device, sizeof device);
    if (strncmp(reinterpret_cast<const char *>(device + 256), busid.c_str(), kUsbipBusIdSize) != 0)
        die("usbipd imported another device than %s", busid.c_str());
    path.devid = getBe32(device + kUsbipDeviceBusnum) << 16 | getBe32(device + kUsbipDeviceBusnum + 4);
    path.configuration = device[kUsbipDeviceConfiguration];
    return true;
}

// setup: the control transfer's setup packet, nullptr for bulk.
void UsbipPath_submit(UsbipPath &path, uint32_t tag, uint8_t endpoint, bool in, const uint8_t *setup,
                      uint8_t *buffer, uint32_t length)
{
    if (tag >= path.seqnums.size() || path.seqnums[tag] != 0)
        die("tag %u submitted twice", tag);
    uint32_t seqnum = path.nextSeqnum++;
    uint8_t header[kUsbipHeader] = {};
    putBe32(header, kUsbipCmdSubmit);
    putBe32(header + 4, seqnum);
    putBe32(header + 8, path.devid);
    putBe32(header + 12, in ? kUsbipDirIn : kUsbipDirOut);
    putBe32(header + 16, endpoint & 0x0f);
    putBe32(header + 24, length);
    putBe32(header + 32, kUsbipNotIso);
    if (setup)
        memcpy(header + 40, setup, 8);
    path.seqnums[tag] = seqnum;
    path.inbound[tag] = in;
    path.lengths[tag] = length;
    path.buffers[tag] = buffer;
    iovec parts[2] = {{header, sizeof header}, {buffer, in ? 0 : length}};
    writeAll(path.fd, parts, in ? 1 : 2);
}

void UsbipPath_submitBulk(UsbipPath &path, uint32_t tag, uint8_t endpoint, uint8_t *buffer, uint32_t length)
{
    UsbipPath_submit(path, tag, endpoint, endpoint & 0x80, nullptr, buffer, length);
}

// buffer holds the setup packet; an IN reply's data goes behind it, as usbfs puts it.
void UsbipPath_submitControl(UsbipPath &path, uint32_t tag, uint8_t *buffer, uint16_t wLength)
{
    bool in = buffer[0] & 0x80;
    UsbipPath_submit(path, tag, 0, in, buffer, buffer + 8, wLength);
}

// A reply is taken only when it answers a request in flight and carries what it reports:
// a length beyond what was asked, or iso descriptors on a transfer that has none, ends the run.
Completion UsbipPath_wait(UsbipPath &path)
{
    uint8_t header[kUsbipHeader];
    readExact(path, header, sizeof header);
    uint32_t command = getBe32(header), seqnum = getBe32(header + 4);
    if (command != kUsbipRetSubmit)
        die("usbip-host sent command %u, expected a reply to a submission", command);
    uint32_t tag = 0;
    while (tag < path.seqnums.size() && path.seqnums[tag] != seqnum)
        tag++;
    if (seqnum == 0 || tag == path.seqnums.size())
        die("usbip-host answered sequence number %u, which is not in flight", seqnum);
    path.seqnums[tag] = 0;
    int32_t status = int32_t(getBe32(header + 20));
    uint32_t actual = getBe32(header + 24), packets = getBe32(header + 32);
    if (packets != 0 && packets != kUsbipNotIso)
        die("usbip-host reported %u isochronous packets on request %u", packets, tag);
    if (actual > path.lengths[tag])
        badReply("reported length", tag, actual, path.lengths[tag]);
    if (path.inbound[tag])
        readExact(path, path.buffers[tag], actual);
    if (status < 0)
        return {tag, status};
    return {tag, int32_t(actual)};
}

// Imports busid; usbip-host takes a moment to let the device go after the previous
// connection closed (usbipd refuses the import meanwhile), so a refusal is tried again.
void UsbipPath_open(UsbipPath &path, const std::string &host, uint16_t port, const std::string &busid)
{
    if (busid.empty() || busid.size() >= kUsbipBusIdSize)
        die("--device takes the bus id usbipd exports, e.g. 1-1");
    auto start = Clock::now();
    while (!UsbipPath_import(path, host, port, busid)) {
        if (secondsSince(start) > kAnswerSeconds)
            die("usbipd refused to import %s for %d s", busid.c_str(), kAnswerSeconds);
        usleep(100 * 1000);
    }
    // usbip-host enables the endpoints when a client configures the device, as vhci-hcd's
    // enumeration does on every attach.
    uint8_t setup[8] = {0x00, USB_REQ_SET_CONFIGURATION, path.configuration ? path.configuration : uint8_t(1), 0,
                        0, 0, 0, 0};
    UsbipPath_submitControl(path, 0, setup, 0);
    Completion c = UsbipPath_wait(path);
    if (c.result < 0)
        die("SET_CONFIGURATION through usbip-host failed with %d", c.result);
}

void UsbipPath_close(UsbipPath &path)
{
    close(path.fd);
}

// ---- stream data: different in every packet, checked packet by packet -----------------
//
// The pattern gadget sends the same bytes in every packet, which compresses 100 times and
// cannot show a stale, duplicated or swapped buffer. Stream data is a sequence of packets,
// numbered from 0: packet n holds n (8 bytes, little-endian) and then bytes no compressor
// shrinks, drawn from n. The bench's FunctionFS gadget (usb_bench gadget) sends it on IN
// and checks it on OUT; the client checks every IN packet: its number the one due next
// (the first of a run sets where it starts, as the gadget keeps sending between runs) and
// its bytes those of that number.

constexpr uint32_t kStreamPacket = 512;

void streamPacket(uint64_t n, uint8_t *packet)
{
    for (int i = 0; i < 8; i++)
        packet[i] = uint8_t(n >> (8 * i));
    // xorshift64*, seeded by the packet's number (never 0)
    uint64_t x = n * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull;
    if (x == 0)
        x = 1;
    for (uint32_t i = 8; i < kStreamPacket; i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        uint64_t value = x * 0x2545f4914f6cdd1dull;
        memcpy(packet + i, &value, 8);
    }
}

uint64_t streamNumber(const uint8_t *packet)
{
    uint64_t n = 0;
    for (int i = 0; i < 8; i++)
        n |= uint64_t(packet[i]) << (8 * i);
    return n;
}

// Where a run of stream packets is: the number due next, once the first arrived.
struct StreamCursor {
    bool started = false;
    uint64_t next = 0;
};

// Fills size bytes (whole packets) with the packets due next.
void StreamCursor_fill(StreamCursor &cursor, uint8_t *buffer, uint32_t size)
{
    for (uint32_t at = 0; at < size; at += kStreamPacket)
        streamPacket(cursor.next++, buffer + at);
    cursor.started = true;
}

// Whether size bytes are the packets due next; what differs is described in problem.
bool StreamCursor_check(StreamCursor &cursor, const uint8_t *buffer, uint32_t size, std::string &problem)
{
    uint8_t want[kStreamPacket];
    for (uint32_t at = 0; at < size; at += kStreamPacket) {
        uint64_t n = streamNumber(buffer + at);
        if (!cursor.started) {
            cursor.started = true;
            cursor.next = n;
        }
        if (n != cursor.next) {
            problem = "packet " + std::to_string(n) + " where " + std::to_string(cursor.next) +
                      " was due (stale, duplicated or swapped data)";
            return false;
        }
        streamPacket(n, want);
        if (memcmp(buffer + at, want, kStreamPacket) != 0) {
            problem = "packet " + std::to_string(n) + " does not hold its bytes";
            return false;
        }
        cursor.next++;
    }
    return true;
}

// The stream check against the faults it is there to catch: four transfers of 2 packets
// as a gadget sends them, delivered as given (by index into the transfers sent, -1: a
// buffer left poisoned), and whether the check passes them. Returns the failures.
int streamSelfTest(void)
{
    constexpr uint32_t kSize = 2 * kStreamPacket;
    struct Case {
        const char *name;
        std::vector<int> delivered;
        int corruptByte; // a byte of the second transfer flipped, -1 for none
        bool passes;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, -1, true},
        {"in order from a later start", {1, 2, 3}, -1, true},
        {"two transfers swapped", {0, 2, 1, 3}, -1, false},
        {"a transfer duplicated", {0, 1, 1, 2}, -1, false},
        {"a transfer lost", {0, 1, 3}, -1, false},
        {"a buffer never filled (stale)", {0, -1, 2, 3}, -1, false},
        {"a byte changed", {0, 1, 2, 3}, 700, false},
    };
    std::vector<std::vector<uint8_t>> sent(4, std::vector<uint8_t>(kSize));
    StreamCursor source;
    for (auto &transfer : sent)
        StreamCursor_fill(source, transfer.data(), kSize);
    int failures = 0;
    for (const Case &c : cases) {
        StreamCursor cursor;
        std::string problem;
        bool passed = true;
        for (size_t i = 0; i < c.delivered.size() && passed; i++) {
            std::vector<uint8_t> buffer(kSize, kPoison);
            if (c.delivered[i] >= 0)
                buffer = sent[size_t(c.delivered[i])];
            if (i == 1 && c.corruptByte >= 0)
                buffer[size_t(c.corruptByte)] ^= 1;
            passed = StreamCursor_check(cursor, buffer.data(), kSize, problem);
        }
        bool right = passed == c.passes;
        failures += right ? 0 : 1;
        printf("%s: %s%s%s\n", right ? "ok" : "FAILED", c.name, passed ? "" : ", refused: ", passed ? "" : problem.c_str());
    }
    return failures;
}

// ---- the stream gadget: a FunctionFS function in user space --------------------------
//
// One interface (vendor class) with a bulk IN and a bulk OUT endpoint, full and high speed.
// IN: stream packets without end, from the number where the last write stopped. OUT:
// stream packets checked as they come; a run starts again at packet 0. A wrong packet
// halts the OUT endpoint (I/O in the wrong direction on it), which fails the host's next
// transfer, and ends the gadget with status 1 and the problem, so the bench sees it too.
// The endpoints fail while the host resets or unconfigures the device (usbip-host resets
// it when a client goes): the gadget tries again until it is enabled again.

constexpr uint32_t kGadgetChunk = 64 * 1024; // bytes per write or read on an endpoint

struct __attribute__((packed)) FfsInterface {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in, out;
};

struct __attribute__((packed)) FfsDescriptors {
    usb_functionfs_descs_head_v2 head;
    uint32_t fsCount, hsCount;
    FfsInterface fs, hs;
};

struct __attribute__((packed)) FfsStrings {
    usb_functionfs_strings_head head;
    uint16_t language;
    char interfaceName[sizeof "stream"];
};

FfsInterface ffsInterface(uint16_t maxPacket)
{
    FfsInterface d = {};
    d.interface = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_VENDOR_SPEC, 0, 0, 1};
    d.in = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, htole16(maxPacket), 0};
    d.out = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, htole16(maxPacket), 0};
    return d;
}

void writeWhole(int fd, const void *data, size_t size, const char *what)
{
    if (write(fd, data, size) != ssize_t(size))
        die("writing the %s to FunctionFS failed (errno %d)", what, errno);
}

void *Gadget_sendIn(void *arg)
{
    int fd = *static_cast<int *>(arg);
    std::vector<uint8_t> chunk(kGadgetChunk);
    StreamCursor cursor;
    for (;;) {
        StreamCursor_fill(cursor, chunk.data(), kGadgetChunk);
        // Not configured, or reset meanwhile: the same packets again once it is.
        while (write(fd, chunk.data(), chunk.size()) < 0)
            usleep(errno == EINTR ? 0 : 10 * 1000);
    }
    return nullptr;
}

void *Gadget_checkOut(void *arg)
{
    int fd = *static_cast<int *>(arg);
    std::vector<uint8_t> chunk(kGadgetChunk);
    StreamCursor cursor;
    std::string problem;
    for (;;) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            usleep(errno == EINTR ? 0 : 10 * 1000);
            continue;
        }
        if (n % kStreamPacket != 0)
            die("the gadget received %zd bytes, not whole %u-byte packets", n, kStreamPacket);
        for (ssize_t at = 0; at < n; at += kStreamPacket) {
            // Packet 0 starts a run: every run's first transfer begins with it.
            if (streamNumber(chunk.data() + at) == 0)
                cursor = {};
            if (!StreamCursor_check(cursor, chunk.data() + at, kStreamPacket, problem)) {
                uint8_t halt = 0;
                if (write(fd, &halt, 1) < 0) {
                    // the halt is what the write does; its error is expected
                }
                die("gadget OUT data: %s", problem.c_str());
            }
        }
    }
    return nullptr;
}

// Runs the gadget on a FunctionFS mount; the function is bound to a UDC once this printed
// its ready line (the endpoint files exist only after the descriptors are written). It never
// returns, so its endpoint descriptors outlive the threads that use them.
[[noreturn]] void runGadget(const std::string &mount)
{
    FfsDescriptors descriptors = {};
    descriptors.head = {htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2), htole32(sizeof descriptors),
                        htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC)};
    descriptors.fsCount = htole32(3);
    descriptors.hsCount = htole32(3);
    descriptors.fs = ffsInterface(64);
    descriptors.hs = ffsInterface(512);
    FfsStrings strings = {{htole32(FUNCTIONFS_STRINGS_MAGIC), htole32(sizeof strings), htole32(1), htole32(1)},
                          htole16(0x0409), "stream"};
    int ep0 = open((mount + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0 < 0)
        die("cannot open %s/ep0 (errno %d)", mount.c_str(), errno);
    writeWhole(ep0, &descriptors, sizeof descriptors, "descriptors");
    writeWhole(ep0, &strings, sizeof strings, "strings");
    int in = open((mount + "/ep1").c_str(), O_RDWR | O_CLOEXEC);
    int out = open((mount + "/ep2").c_str(), O_RDWR | O_CLOEXEC);
    if (in < 0 || out < 0)
        die("cannot open the endpoint files in %s (errno %d)", mount.c_str(), errno);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Gadget_sendIn, &in) != 0 ||
        pthread_create(&thread, nullptr, Gadget_checkOut, &out) != 0)
        die("cannot start the gadget's threads");
    printf("{\"gadget\": \"%s\"}\n", mount.c_str());
    fflush(stdout);
    // ep0: the events; a request to the function is refused (stalled), none is expected.
    for (;;) {
        usb_functionfs_event event;
        ssize_t n = read(ep0, &event, sizeof event);
        if (n < 0 && errno != EINTR)
            die("reading the gadget's events failed (errno %d)", errno);
        if (n == ssize_t(sizeof event) && event.type == FUNCTIONFS_SETUP) {
            uint8_t none = 0;
            ssize_t stalled = (event.u.setup.bRequestType & USB_DIR_IN) ? read(ep0, &none, 0) : write(ep0, &none, 0);
            (void)stalled;
        }
    }
}

// ---- the workloads, the same for every path ----------------------------------------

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

// Keeping a connection up between runs: only the twusbd path has something to answer.
void keepAlive(UsbfsPath &) {}
void keepAlive(UsbipPath &) {}
void keepAlive(TwusbdPath &p) { TwusbdPath_keepAlive(p); }

// With --on-signal the runner starts one process per path for all runs of a workload and
// gives each its turn: the process prints {"ready": RUN} and waits for SIGUSR1 before run
// RUN, keeping its connection up meanwhile. So the paths stay interleaved run by run, while
// a run's start (a process, a connection, a bind or import) is paid once per workload
// instead of once per run.
template <typename Path>
void awaitTurn(Path &path, const Options &opt, int run)
{
    if (!opt.onSignal)
        return;
    printf("{\"ready\": %d}\n", run);
    fflush(stdout);
    sigset_t turn;
    sigemptyset(&turn);
    sigaddset(&turn, SIGUSR1);
    const timespec tick = {0, 200 * 1000 * 1000};
    while (sigtimedwait(&turn, nullptr, &tick) != SIGUSR1)
        keepAlive(path);
}

// The path's three operations, chosen by overload.
void submitBulk(UsbfsPath &p, uint32_t tag, uint8_t ep, uint8_t *buf, uint32_t len) { UsbfsPath_submitBulk(p, tag, ep, buf, len); }
void submitBulk(TwusbdPath &p, uint32_t tag, uint8_t ep, uint8_t *buf, uint32_t len) { TwusbdPath_submitBulk(p, tag, ep, buf, len); }
void submitControl(UsbfsPath &p, uint32_t tag, uint8_t *buf, uint16_t len) { UsbfsPath_submitControl(p, tag, buf, len); }
void submitControl(TwusbdPath &p, uint32_t tag, uint8_t *buf, uint16_t len) { TwusbdPath_submitControl(p, tag, buf, len); }
Completion waitOne(UsbfsPath &p) { return UsbfsPath_wait(p); }
Completion waitOne(TwusbdPath &p) { return TwusbdPath_wait(p); }
void submitBulk(UsbipPath &p, uint32_t tag, uint8_t ep, uint8_t *buf, uint32_t len) { UsbipPath_submitBulk(p, tag, ep, buf, len); }
void submitControl(UsbipPath &p, uint32_t tag, uint8_t *buf, uint16_t len) { UsbipPath_submitControl(p, tag, buf, len); }
Completion waitOne(UsbipPath &p) { return UsbipPath_wait(p); }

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

// The SourceSink gadget's pattern 1 over size bytes that start on a packet boundary.
std::vector<uint8_t> sourceSinkPattern(uint32_t size)
{
    std::vector<uint8_t> pattern(size);
    for (uint32_t i = 0; i < size; i++)
        pattern[i] = uint8_t((i % kPatternPacket) % kPatternPeriod);
    return pattern;
}

// What one run costs, from its start: the CPU time of this machine and, through the meter,
// of the server machine, and the watched daemon's system calls and context switches.
struct RunMeter {
    Clock::time_point start;
    double cpu;
    ServerSample server;
    std::vector<ThreadTime> threads; // the watched daemon's, at the start
    unsigned long long rxPackets = 0, txPackets = 0, interrupts = 0; // this machine's, with --iface
};

RunMeter RunMeter_start(const Options &opt)
{
    RunMeter meter;
    if (opt.meter >= 0)
        meter.server = Meter_sample(opt.meter, opt.daemonPid);
    if (opt.meter >= 0 && opt.daemonPid > 0)
        meter.threads = parseThreadTimes(Meter_ask(opt.meter, "threads", opt.daemonPid));
    if (!opt.iface.empty()) {
        meter.rxPackets = interfaceCounter(opt.iface, "rx_packets");
        meter.txPackets = interfaceCounter(opt.iface, "tx_packets");
        meter.interrupts = machineInterrupts();
    }
    meter.cpu = guestCpuSeconds();
    meter.start = Clock::now();
    return meter;
}

// The run's common JSON fields (no braces): transfers, seconds, CPU times, daemon counts.
std::string RunMeter_json(const RunMeter &meter, const Options &opt, uint64_t transfers)
{
    double seconds = secondsSince(meter.start);
    double cpu = guestCpuSeconds() - meter.cpu;
    char text[256];
    int n = snprintf(text, sizeof text, "\"transfers\": %llu, \"seconds\": %.6f, \"guest_cpu_seconds\": %.3f",
                     static_cast<unsigned long long>(transfers), seconds, cpu);
    std::string json(text, size_t(n));
    if (!opt.iface.empty()) {
        n = snprintf(text, sizeof text, ", \"guest_rx_packets\": %llu, \"guest_tx_packets\": %llu, \"guest_interrupts\": %llu",
                     interfaceCounter(opt.iface, "rx_packets") - meter.rxPackets,
                     interfaceCounter(opt.iface, "tx_packets") - meter.txPackets, machineInterrupts() - meter.interrupts);
        json.append(text, size_t(n));
    }
    if (opt.meter >= 0) {
        ServerSample now = Meter_sample(opt.meter, opt.daemonPid);
        n = snprintf(text, sizeof text,
                     ", \"server_cpu_seconds\": %.3f, \"server_rx_packets\": %llu, \"server_tx_packets\": %llu, "
                     "\"server_interrupts\": %llu",
                     now.cpu - meter.server.cpu, now.rxPackets - meter.server.rxPackets,
                     now.txPackets - meter.server.txPackets, now.interrupts - meter.server.interrupts);
        json.append(text, size_t(n));
        if (opt.daemonPid > 0) {
            n = snprintf(text, sizeof text, ", \"daemon_context_switches\": %llu",
                         static_cast<unsigned long long>(now.daemon.switches - meter.server.daemon.switches));
            json.append(text, size_t(n));
            // Each thread's CPU time over the run (a thread started meanwhile from 0), where it
            // waits at the end naming what it does.
            std::vector<ThreadTime> threads = parseThreadTimes(Meter_ask(opt.meter, "threads", opt.daemonPid));
            json += ", \"daemon_threads\": [";
            bool first = true;
            for (const ThreadTime &t : threads) {
                unsigned long long before = 0;
                for (const ThreadTime &b : meter.threads)
                    if (b.tid == t.tid)
                        before = b.ticks;
                if (t.ticks <= before)
                    continue;
                n = snprintf(text, sizeof text, "%s{\"tid\": %d, \"name\": \"%s\", \"wchan\": \"%s\", \"cpu_seconds\": %.3f}",
                             first ? "" : ", ", t.tid, t.name.c_str(), t.wchan.c_str(),
                             double(t.ticks - before) / double(sysconf(_SC_CLK_TCK)));
                json.append(text, size_t(n));
                first = false;
            }
            json += "]";
            // System calls only when the meter counted them over the whole run.
            if (now.daemon.syscallsCounted && meter.server.daemon.syscallsCounted) {
                n = snprintf(text, sizeof text, ", \"daemon_syscalls\": %llu",
                             static_cast<unsigned long long>(now.daemon.syscalls - meter.server.daemon.syscalls));
                json.append(text, size_t(n));
            }
        }
    }
    return json;
}

// Bulk transfers of size bytes with q in flight for opt.seconds; one JSON line per run.
// OUT sends the gadget's pattern, which it checks (a wrong byte halts the endpoint and
// fails the transfer); IN buffers are poisoned before each transfer and checked after.
template <typename Path>
void bulkRuns(Path &path, const Options &opt, bool in, uint32_t size, int q)
{
    static_assert(kPatternPacket == kStreamPacket);
    if (size % kPatternPacket != 0)
        die("bulk sizes are whole %u-byte packets", kPatternPacket);
    const std::vector<uint8_t> pattern = sourceSinkPattern(size);
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(q), pattern);
    const uint8_t endpoint = in ? opt.in : opt.out;
    const char *what = in ? "bulk IN" : "bulk OUT";
    StreamCursor cursor;
    std::string problem;
    auto submit = [&](uint32_t tag) {
        if (in)
            memset(buffers[tag].data(), kPoison, size);
        else if (opt.stream)
            StreamCursor_fill(cursor, buffers[tag].data(), size);
        submitBulk(path, tag, endpoint, buffers[tag].data(), size);
    };
    for (int run = 0; run < opt.runs; run++) {
        awaitTurn(path, opt, run);
        // Every run's OUT stream starts at packet 0; its IN stream where the gadget is.
        cursor = {};
        RunMeter meter = RunMeter_start(opt);
        uint64_t transfers = 0;
        for (int t = 0; t < q; t++)
            submit(uint32_t(t));
        int inFlight = q;
        bool stopping = false;
        while (inFlight > 0) {
            Completion c = waitOne(path);
            if (c.tag >= uint32_t(q))
                die("%s completion of unknown tag %u", what, c.tag);
            expectLength(c, size, what);
            if (in && opt.stream && !StreamCursor_check(cursor, buffers[c.tag].data(), size, problem))
                die("%s data: %s", what, problem.c_str());
            if (in && !opt.stream)
                expectData(buffers[c.tag].data(), pattern.data(), size, what);
            transfers++;
            inFlight--;
            if (!stopping && secondsSince(meter.start) >= opt.seconds)
                stopping = true;
            if (!stopping) {
                submit(c.tag);
                inFlight++;
            }
        }
        std::string common = RunMeter_json(meter, opt, transfers);
        double elapsed = secondsSince(meter.start);
        printf("{\"workload\": \"bulk-%s\", \"data\": \"%s\", \"size\": %u, \"q\": %d, \"bytes\": %llu, "
               "\"mbps\": %.3f, %s}\n",
               in ? "in" : "out", opt.stream ? "stream" : "pattern", size, q,
               static_cast<unsigned long long>(transfers * size),
               double(transfers * size) / elapsed / 1e6, common.c_str());
        fflush(stdout);
    }
}

// GET_DESCRIPTOR(device) round trips, one at a time, each reply checked against the
// device descriptor; median and p99 per run.
template <typename Path>
void controlRuns(Path &path, const Options &opt, int count)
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
            memset(buffer + 8, kPoison, kLength);
            auto start = Clock::now();
            submitControl(path, 0, buffer, kLength);
            Completion c = waitOne(path);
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

// Sequential READ(10) of mib MiB in 1 MiB commands through the bulk-only transport, one
// transfer at a time as the kernel's driver does: QEMU's device stalls an IN token that
// comes before the command, and a status read queued behind the data may never end. Every
// command's data is poisoned before and compared with the disk image after.
template <typename Path>
void msreadRuns(Path &path, const Options &opt, uint32_t mib)
{
    const uint32_t chunk = 1 << 20, blocks = chunk / 512;
    const std::vector<uint8_t> image = readImage(opt.image, mib);
    std::vector<uint8_t> data(chunk), status(13);
    uint8_t cbw[31];
    for (int run = 0; run < opt.runs; run++) {
        awaitTurn(path, opt, run);
        RunMeter meter = RunMeter_start(opt);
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
            memset(data.data(), kPoison, chunk);
            memset(status.data(), kPoison, status.size());
            submitBulk(path, 0, opt.out, cbw, sizeof cbw);
            expectLength(waitOne(path), sizeof cbw, "mass-storage command");
            submitBulk(path, 0, opt.in, data.data(), chunk);
            expectLength(waitOne(path), chunk, "mass-storage data");
            submitBulk(path, 0, opt.in, status.data(), 13);
            expectLength(waitOne(path), 13, "mass-storage status");
            if (getU32(status.data()) != 0x53425355 || getU32(status.data() + 4) != i + 1 || status[12] != 0)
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

template <typename Path>
void runWorkloads(Path &path, const Options &opt, const std::vector<std::string> &workloads)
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

// How far LZ4 shrinks a data set, compressed in blocks of the given size as the daemon
// compresses a message: the compressed bytes over the original ones. The data set is the
// first mib MiB of an image, or that much of the pattern or of stream packets.
void lz4Ratio(const Options &opt, uint32_t block, uint32_t mib)
{
    std::vector<uint8_t> data;
    if (!opt.image.empty()) {
        data = readImage(opt.image, mib);
    } else if (opt.stream) {
        data.resize(size_t(mib) << 20);
        StreamCursor cursor;
        StreamCursor_fill(cursor, data.data(), uint32_t(data.size()));
    } else {
        data = sourceSinkPattern(mib << 20);
    }
    if (block == 0 || block > data.size() || block > uint32_t(LZ4_MAX_INPUT_SIZE))
        die("--block must be between 1 and the data's size");
    std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(int(block))));
    uint64_t total = 0;
    for (size_t at = 0; at < data.size(); at += block) {
        int size = int(std::min<size_t>(block, data.size() - at));
        int got = LZ4_compress_default(reinterpret_cast<const char *>(data.data() + at), packed.data(), size,
                                       int(packed.size()));
        if (got <= 0)
            die("LZ4 failed on a block");
        total += uint64_t(got);
    }
    printf("{\"lz4_ratio\": %.4f, \"bytes\": %zu, \"block\": %u}\n", double(total) / double(data.size()),
           data.size(), block);
}

// Takes one TCP stream after the other and drops what they carry; when a stream's sender
// has shut its side, answers with the bytes received (8 bytes, little-endian), so the
// sender measures what the link delivered, not what its socket accepted.
void serveSink(uint16_t port)
{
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
        uint8_t answer[8];
        putU32(answer, uint32_t(received));
        putU32(answer + 4, uint32_t(received >> 32));
        if (send(fd, answer, sizeof answer, MSG_NOSIGNAL) != ssize_t(sizeof answer)) {
            // the sender went away: it reports the failure
        }
        close(fd);
    }
}

// One TCP stream to the sink for opt.seconds, then until the sink confirmed what it received:
// what the link delivers with nothing else on it (bytes in the sockets' buffers when the
// sending stops are counted once they arrived, and the time includes their way).
void streamRun(const std::string &host, uint16_t port, const Options &opt)
{
    int fd = connectTo(host, port, kAnswerSeconds);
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
    uint8_t answer[8];
    size_t got = 0;
    while (got < sizeof answer) {
        ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            die("the sink did not confirm the stream (errno %d)", n < 0 ? errno : 0);
        got += n > 0 ? size_t(n) : 0;
    }
    close(fd);
    double elapsed = secondsSince(meter.start);
    uint64_t delivered = uint64_t(getU32(answer)) | uint64_t(getU32(answer + 4)) << 32;
    if (delivered != sent)
        die("the sink received %llu bytes of %llu sent", static_cast<unsigned long long>(delivered),
            static_cast<unsigned long long>(sent));
    std::string common = RunMeter_json(meter, opt, delivered >> 20);
    printf("{\"workload\": \"link\", \"bytes\": %llu, \"mbps\": %.3f, %s}\n",
           static_cast<unsigned long long>(delivered), double(delivered) / elapsed / 1e6, common.c_str());
    fflush(stdout);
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
        c.fd = connectTo("127.0.0.1", port, kAnswerSeconds);
        auto hello = makeMessage(MSG_HELLO, 0, 0);
        sendFrame(c.fd, hello.data(), hello.size());
    }
    for (auto &c : connections)
        TwusbdPath_await(c, MSG_SERVER_INFO, "greeting");
    printf("{\"connections\": %d}\n", count);
    fflush(stdout);
    for (;;)
        pause(); // until a signal ends the process, which closes them all
}

std::vector<uint8_t> hexBytes(const char *text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        unsigned value = 0;
        if (sscanf(text + i, "%2x", &value) != 1)
            die("bad hex text %s", text);
        bytes.push_back(uint8_t(value));
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        die("usage: usb_bench usbfs|twusbd|connections [options] WORKLOAD...");
    std::string mode = argv[1];
    Options opt;
    std::string device, host = "127.0.0.1", meter, iface, ffs;
    int port = 0, count = 0;
    bool syscalls = true;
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
        else if (a == "--image" && hasValue)
            opt.image = argv[++i];
        else if (a == "--descriptor" && hasValue)
            opt.descriptor = hexBytes(argv[++i]);
        else if (a == "--daemon-pid" && hasValue)
            opt.daemonPid = atoi(argv[++i]);
        else if (a == "--host" && hasValue)
            host = argv[++i];
        else if (a == "--meter" && hasValue)
            meter = argv[++i];
        else if (a == "--data" && hasValue) {
            std::string kind = argv[++i];
            if (kind != "stream" && kind != "pattern")
                die("--data takes stream or pattern");
            opt.stream = kind == "stream";
        } else if (a == "--ffs" && hasValue)
            ffs = argv[++i];
        else if (a == "--on-signal")
            opt.onSignal = true;
        else if (a == "--no-syscalls")
            syscalls = false;
        else if (a == "--iface" && hasValue)
            iface = argv[++i];
        else if (a.rfind("--", 0) == 0)
            die("unknown option %s", a.c_str());
        else
            workloads.push_back(a);
    }
    if (opt.runs < 1)
        die("--runs must be at least 1");
    if (opt.onSignal) {
        // Blocked before any thread starts, so only awaitTurn takes the runner's signal.
        sigset_t turn;
        sigemptyset(&turn);
        sigaddset(&turn, SIGUSR1);
        sigprocmask(SIG_BLOCK, &turn, nullptr);
    }
    if (!meter.empty()) {
        size_t colon = meter.rfind(':');
        if (colon == std::string::npos)
            die("--meter takes ADDRESS:PORT");
        opt.meter = connectTo(meter.substr(0, colon), uint16_t(atoi(meter.c_str() + colon + 1)), kMeterSeconds);
    } else if (opt.daemonPid > 0) {
        die("--daemon-pid needs --meter: the meter counts the daemon");
    }
    if (iface.find('/') != std::string::npos || iface == "." || iface == "..")
        die("--iface takes an interface name");
    if (mode != "meter")
        opt.iface = iface;
    if (mode == "usbfs") {
        UsbfsPath path;
        UsbfsPath_open(path, device);
        runWorkloads(path, opt, workloads);
        UsbfsPath_close(path);
    } else if (mode == "twusbd") {
        TwusbdPath path;
        TwusbdPath_open(path, host, uint16_t(port), uint32_t(strtoul(device.c_str(), nullptr, 10)));
        runWorkloads(path, opt, workloads);
        if (path.messageBytes > 0)
            printf("{\"wire_bytes\": %llu, \"message_bytes\": %llu}\n",
                   static_cast<unsigned long long>(path.wireBytes), static_cast<unsigned long long>(path.messageBytes));
        TwusbdPath_close(path);
    } else if (mode == "usbip") {
        UsbipPath path;
        UsbipPath_open(path, host, uint16_t(port), device);
        runWorkloads(path, opt, workloads);
        UsbipPath_close(path);
    } else if (mode == "connections") {
        holdConnections(uint16_t(port), count);
    } else if (mode == "meter") {
        serveMeter(uint16_t(port), syscalls, iface);
    } else if (mode == "stream-check") {
        return streamSelfTest() == 0 ? 0 : 1;
    } else if (mode == "lz4") {
        lz4Ratio(opt, uint32_t(count > 0 ? count : 65536), uint32_t(port > 0 ? port : 1));
    } else if (mode == "gadget") {
        if (ffs.empty())
            die("gadget needs --ffs with the FunctionFS mount");
        runGadget(ffs);
    } else if (mode == "sink") {
        serveSink(uint16_t(port));
    } else if (mode == "stream") {
        streamRun(host, uint16_t(port), opt);
    } else if (mode == "watch") {
        if (opt.meter < 0 || opt.daemonPid <= 0)
            die("watch needs --meter and --daemon-pid");
        Meter_watch(opt.meter, opt.daemonPid);
    } else {
        die("unknown mode %s", mode.c_str());
    }
    return 0;
}
