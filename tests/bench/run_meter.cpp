// What one run costs, on this machine and, asked of the meter, on the server machine.
#include "usb_bench.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Splits the meter's answer to "threads" into ';'-separated items up to the first newline, each
// "tid name wchan ticks"; an item that does not scan as all four fields is skipped, and name and
// wchan keep at most 63 characters. For example, "12 a b 5;13 c d 7\n" gives threads 12 and 13.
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
        // Steps over a ';' but not over the '\n', so the loop test sees the newline and stops
        // there.
        at = end + (end < answer.size() && answer[end] == ';' ? 1 : 0);
    }
    return threads;
}

// Sends one request line to the meter; returns its answer line.
std::string Meter_ask(int fd, const char *request, int pid)
{
    char line[64];
    int n = snprintf(line, sizeof line, "%s %d\n", request, pid);
    // With MSG_NOSIGNAL, a closed socket makes send fail instead of raising SIGPIPE; a short send
    // counts as a failure too.
    if (send(fd, line, size_t(n), MSG_NOSIGNAL) != n)
        die("the meter went away (errno %d)", errno);
    std::string answer;
    // Reads until a newline has arrived; anything received after it stays in the returned string.
    while (answer.find('\n') == std::string::npos) {
        char buffer[128];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        // A result of 0 means the meter closed the connection, so errno is reported only for a
        // negative result.
        if (got <= 0)
            die("no answer from the meter within %d s (errno %d)", kMeterSeconds, got < 0 ? errno : 0);
        answer.append(buffer, size_t(got));
    }
    return answer;
}

ServerSample Meter_sample(int fd, int pid)
{
    std::string answer = Meter_ask(fd, "sample", pid);
    ServerSample sample;
    unsigned long long syscalls = 0, switches = 0;
    char syscallText[32];
    // The answer is "cpu syscalls switches rx tx interrupts"; all six fields must scan or the
    // bench ends.
    if (sscanf(answer.c_str(), "%lf %31s %llu %llu %llu %llu", &sample.cpu, syscallText, &switches, &sample.rxPackets,
               &sample.txPackets, &sample.interrupts) != 6)
        die("the meter answered %s", answer.c_str());
    // "-" means the meter does not count the daemon's system calls, which is kept as
    // syscallsCounted false. For example, "1.5 - 40 10 12 300" gives daemon {0, 40, false}.
    if (strcmp(syscallText, "-") == 0)
        sample.daemon = {0, switches, false};
    else if (sscanf(syscallText, "%llu", &syscalls) == 1)
        sample.daemon = {syscalls, switches, true};
    else
        die("the meter answered %s", answer.c_str());
    return sample;
}

// Appends one snprintf's text to json.
__attribute__((format(printf, 2, 3))) void appendf(std::string &json, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    json.append(text, size_t(n));
}

// The watched daemon's part of a run's JSON: its context switches, each thread's CPU time
// over the run (a thread started meanwhile from 0) where it waits at the end, naming what
// it does, and its system calls when the meter counted them over the whole run.
void appendDaemonJson(std::string &json, const RunMeter &meter, const ServerSample &now, const Options &opt)
{
    // Each figure is the difference from the baseline that RunMeter_start took.
    appendf(json, ", \"daemon_context_switches\": %llu",
            static_cast<unsigned long long>(now.daemon.switches - meter.server.daemon.switches));
    std::vector<ThreadTime> threads = parseThreadTimes(Meter_ask(opt.meter, "threads", opt.daemonPid));
    json += ", \"daemon_threads\": [";
    bool first = true;
    for (const ThreadTime &t : threads) {
        unsigned long long before = 0;
        // A thread missing from the start list counts from 0 ticks, and a thread that gained no
        // ticks is left out.
        for (const ThreadTime &b : meter.threads)
            if (b.tid == t.tid)
                before = b.ticks;
        if (t.ticks <= before)
            continue;
        appendf(json, "%s{\"tid\": %d, \"name\": \"%s\", \"wchan\": \"%s\", \"cpu_seconds\": %.3f}", first ? "" : ", ",
                t.tid, t.name.c_str(), t.wchan.c_str(), double(t.ticks - before) / double(sysconf(_SC_CLK_TCK)));
        first = false;
    }
    json += "]";
    // System calls appear only when both samples counted them, since a difference against an
    // uncounted 0 would be meaningless.
    if (now.daemon.syscallsCounted && meter.server.daemon.syscallsCounted)
        appendf(json, ", \"daemon_syscalls\": %llu",
                static_cast<unsigned long long>(now.daemon.syscalls - meter.server.daemon.syscalls));
}

} // namespace

// Takes the baselines for one run. The meter round trips and the counter reads come first and the
// CPU time and clock come last, so those requests fall before the run's start.
RunMeter RunMeter_start(const Options &opt)
{
    RunMeter meter;
    if (opt.meter >= 0)
        meter.server = Meter_sample(opt.meter, opt.daemonPid);
    // The thread list needs a daemon pid; the server sample is taken without one.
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

// Returns comma-separated JSON members without braces, each a difference from the baselines in
// meter. It needs the same opt that RunMeter_start used, because baselines exist only for the
// parts enabled then.
std::string RunMeter_json(const RunMeter &meter, const Options &opt, uint64_t transfers)
{
    // Elapsed time and guest CPU are read first, so the meter requests below do not count in them.
    double seconds = secondsSince(meter.start);
    double cpu = guestCpuSeconds() - meter.cpu;
    std::string json;
    appendf(json, "\"transfers\": %llu, \"seconds\": %.6f, \"guest_cpu_seconds\": %.3f",
            static_cast<unsigned long long>(transfers), seconds, cpu);
    if (!opt.iface.empty())
        appendf(json, ", \"guest_rx_packets\": %llu, \"guest_tx_packets\": %llu, \"guest_interrupts\": %llu",
                interfaceCounter(opt.iface, "rx_packets") - meter.rxPackets,
                interfaceCounter(opt.iface, "tx_packets") - meter.txPackets, machineInterrupts() - meter.interrupts);
    if (opt.meter >= 0) {
        ServerSample now = Meter_sample(opt.meter, opt.daemonPid);
        appendf(json,
                ", \"server_cpu_seconds\": %.3f, \"server_rx_packets\": %llu, \"server_tx_packets\": %llu, "
                "\"server_interrupts\": %llu",
                now.cpu - meter.server.cpu, now.rxPackets - meter.server.rxPackets,
                now.txPackets - meter.server.txPackets, now.interrupts - meter.server.interrupts);
        if (opt.daemonPid > 0)
            appendDaemonJson(json, meter, now, opt);
    }
    return json;
}

// Tells the meter to count that daemon's threads from now on.
int runWatch(const CommandLine &line)
{
    const Options &opt = line.opt;
    // Both options are needed, since the request names the daemon's pid on the meter's connection.
    if (opt.meter < 0 || opt.daemonPid <= 0)
        die("watch needs --meter and --daemon-pid");
    std::string answer = Meter_ask(opt.meter, "watch", opt.daemonPid);
    // Any answer other than exactly "ok\n" is a refusal and is shown as given.
    if (answer != "ok\n")
        die("the meter cannot watch %d: %s", opt.daemonPid, answer.c_str());
    return 0;
}
