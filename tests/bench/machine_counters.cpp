// What the machine usb_bench runs on has done so far: its CPU time, interrupts and link packets.
#include "usb_bench.h"

#include <cstdio>
#include <unistd.h>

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
