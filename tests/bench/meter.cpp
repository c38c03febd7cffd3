// The server machine's meter (usb_bench meter): its perf counters on the daemons it
// watches, answered one request line at a time.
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
// each on a TCP connection: "watch PID" (answer "ok"), "sample PID" (answer
// "CPU_SECONDS SYSCALLS SWITCHES RX_PACKETS TX_PACKETS INTERRUPTS", SYSCALLS "-" when not
// counted, the counts 0 for a PID not watched, the packets 0 without --iface; the
// interrupts are the machine's, all CPUs, from /proc/stat) and "threads PID" (below,
// threadTimes).
#include "usb_bench.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The tracepoint every system call passes while it is switched on.
constexpr const char *kSyscallTracepoint = "raw_syscalls/sys_enter";
// A request line longer than this is no request: its client is dropped.
constexpr size_t kRequestLimit = 4096;

// System calls and context switches of every thread of one process, counted by the kernel
// (perf events, counting only: no tracing cost), opened by the meter. Threads that exist
// when the counters open are counted with the threads they start later.
struct DaemonCounters {
    std::vector<int> syscallFds;
    std::vector<int> switchFds;
    bool syscalls = false; // the raw_syscalls tracepoint was there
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
    long syscallId = syscalls ? tracepointId(kSyscallTracepoint) : -1;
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

// The counters that keep the events switched on for as long as the meter runs: its own,
// never closed. syscalls: whether to count system calls (with the tracepoint) or only
// context switches (no tracepoint).
DaemonCounters DaemonCounters_keepOn(bool syscalls)
{
    DaemonCounters keeper;
    long syscallId = syscalls ? tracepointId(kSyscallTracepoint) : -1;
    keeper.syscalls = syscallId >= 0;
    int fd = openCounter(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, 0);
    if (fd < 0)
        die("cannot count context switches (errno %d)", errno);
    keeper.switchFds.push_back(fd);
    if (keeper.syscalls) {
        fd = openCounter(PERF_TYPE_TRACEPOINT, uint64_t(syscallId), 0);
        if (fd < 0)
            die("cannot count system calls (errno %d)", errno);
        keeper.syscallFds.push_back(fd);
    }
    return keeper;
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

// One thread's "TID NAME WCHAN TICKS" (below), or empty when it ended meanwhile.
std::string threadTime(const std::string &tasks, const char *tid)
{
    std::string base = tasks + "/" + tid;
    char stat[1024] = {}, wchan[64] = "-";
    FILE *f = fopen((base + "/stat").c_str(), "r");
    if (!f)
        return "";
    size_t got = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[got] = 0;
    // "TID (NAME) STATE ..." with utime and stime the 14th and 15th fields; the name may
    // hold spaces and parentheses, so the fields are counted from its last ")".
    char *open = strchr(stat, '('), *close = strrchr(stat, ')');
    if (!open || !close || close < open)
        return "";
    std::string name(open + 1, size_t(close - open - 1));
    for (char &c : name)
        if (c == ' ' || c == ';')
            c = '_';
    unsigned long long utime = 0, stime = 0;
    if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return "";
    f = fopen((base + "/wchan").c_str(), "r");
    if (f) {
        if (fscanf(f, "%63[^ ;\n]", wchan) != 1 || strcmp(wchan, "0") == 0)
            strcpy(wchan, "-");
        fclose(f);
    }
    char text[160];
    snprintf(text, sizeof text, "%d %s %s %llu", atoi(tid), name.c_str(), wchan, utime + stime);
    return text;
}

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
        if (atoi(entry->d_name) <= 0)
            continue;
        std::string one = threadTime(tasks, entry->d_name);
        if (one.empty())
            continue;
        answer += (answer.empty() ? "" : ";") + one;
    }
    closedir(dir);
    return answer;
}

struct MeterWatch {
    int pid;
    DaemonCounters counters;
};

struct MeterClient {
    int fd;
    std::string pending; // a request line not yet complete
};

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

void MeterClient_drop(MeterClient &client)
{
    close(client.fd);
    client.fd = -1;
}

// Reads what a readable client sent and answers every whole request line in it; a client
// that went away, or sends a line beyond the limit, is dropped (its fd set to -1).
void MeterClient_serve(MeterClient &c, std::vector<MeterWatch> &watches, bool syscalls, const std::string &iface)
{
    char buffer[512];
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return MeterClient_drop(c);
    c.pending.append(buffer, size_t(n));
    if (c.pending.size() > kRequestLimit)
        return MeterClient_drop(c);
    for (size_t end; (end = c.pending.find('\n')) != std::string::npos;) {
        std::string answer = Meter_answer(watches, syscalls, iface, c.pending.substr(0, end));
        c.pending.erase(0, end + 1);
        if (send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size()))
            return MeterClient_drop(c);
    }
}

[[noreturn]] void serveMeter(uint16_t port, bool syscalls, const std::string &iface)
{
    DaemonCounters keeper = DaemonCounters_keepOn(syscalls);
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
        for (size_t i = 1; i < fds.size(); i++)
            if (fds[i].revents)
                MeterClient_serve(clients[i - 1], watches, keeper.syscalls, iface);
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const MeterClient &c) { return c.fd < 0; }),
                      clients.end());
    }
}

} // namespace

int runMeter(const CommandLine &line)
{
    serveMeter(uint16_t(line.port), line.syscalls, line.iface);
}
