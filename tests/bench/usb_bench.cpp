// usb_bench's command line: its options and the table of sub-commands it dispatches to.
//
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
//   usb_bench meter --port N [--no-syscalls] [--iface NAME]   (the server machine's meter,
//                                                  meter.cpp)
//   usb_bench watch --meter ADDRESS:PORT --daemon-pid PID   (tells the meter to count
//                                                  that daemon's threads from now on)
//   usb_bench stream-check                       (the stream data check against the faults it catches)
//   usb_bench lz4 [--image PATH | --data stream|pattern] [--count BLOCK] [--port MIB]
//                                                 (how far LZ4 shrinks that data, in blocks)
//   usb_bench gadget --ffs DIR                   (the stream gadget on a FunctionFS mount,
//                                                  stream_gadget.cpp)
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
// Workloads: bulk-in:SIZE:Q  bulk-out:SIZE:Q  control:COUNT  msread:MIB
#include "usb_bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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

// One option: its name and what it sets; value is nullptr for a flag, which takes none.
struct OptionKey {
    const char *name;
    bool takesValue;
    void (*set)(CommandLine &line, const char *value);
};

const OptionKey kOptions[] = {
    {"--device", true, [](CommandLine &l, const char *v) { l.device = v; }},
    {"--port", true, [](CommandLine &l, const char *v) { l.port = atoi(v); }},
    {"--count", true, [](CommandLine &l, const char *v) { l.count = atoi(v); }},
    {"--runs", true, [](CommandLine &l, const char *v) { l.opt.runs = atoi(v); }},
    {"--seconds", true, [](CommandLine &l, const char *v) { l.opt.seconds = atof(v); }},
    {"--in", true, [](CommandLine &l, const char *v) { l.opt.in = uint8_t(strtoul(v, nullptr, 0)); }},
    {"--out", true, [](CommandLine &l, const char *v) { l.opt.out = uint8_t(strtoul(v, nullptr, 0)); }},
    {"--image", true, [](CommandLine &l, const char *v) { l.opt.image = v; }},
    {"--descriptor", true, [](CommandLine &l, const char *v) { l.opt.descriptor = hexBytes(v); }},
    {"--daemon-pid", true, [](CommandLine &l, const char *v) { l.opt.daemonPid = atoi(v); }},
    {"--host", true, [](CommandLine &l, const char *v) { l.host = v; }},
    {"--meter", true, [](CommandLine &l, const char *v) { l.meter = v; }},
    {"--data", true,
     [](CommandLine &l, const char *v) {
         if (strcmp(v, "stream") != 0 && strcmp(v, "pattern") != 0)
             die("--data takes stream or pattern");
         l.opt.stream = strcmp(v, "stream") == 0;
     }},
    {"--ffs", true, [](CommandLine &l, const char *v) { l.ffs = v; }},
    {"--on-signal", false, [](CommandLine &l, const char *) { l.opt.onSignal = true; }},
    {"--no-syscalls", false, [](CommandLine &l, const char *) { l.syscalls = false; }},
    {"--iface", true, [](CommandLine &l, const char *v) { l.iface = v; }},
};

// The options and workloads after the sub-command's name; an option that needs a value
// and comes last is unknown, as any other text starting with "--".
CommandLine parseCommandLine(int argc, char **argv)
{
    CommandLine line;
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        bool hasValue = i + 1 < argc;
        const OptionKey *key = nullptr;
        for (const OptionKey &k : kOptions)
            if (strcmp(a, k.name) == 0 && (!k.takesValue || hasValue))
                key = &k;
        if (key)
            key->set(line, key->takesValue ? argv[++i] : nullptr);
        else if (strncmp(a, "--", 2) == 0)
            die("unknown option %s", a);
        else
            line.workloads.push_back(a);
    }
    return line;
}

// What every sub-command may rely on: a run count, the turn signal blocked, the meter
// connected and the link interface a plain name.
void prepare(CommandLine &line, const std::string &mode)
{
    Options &opt = line.opt;
    if (opt.runs < 1)
        die("--runs must be at least 1");
    if (opt.onSignal)
        blockTurnSignal();
    if (!line.meter.empty()) {
        size_t colon = line.meter.rfind(':');
        if (colon == std::string::npos)
            die("--meter takes ADDRESS:PORT");
        opt.meter = connectTo(line.meter.substr(0, colon), uint16_t(atoi(line.meter.c_str() + colon + 1)),
                              kMeterSeconds);
    } else if (opt.daemonPid > 0) {
        die("--daemon-pid needs --meter: the meter counts the daemon");
    }
    if (line.iface.find('/') != std::string::npos || line.iface == "." || line.iface == "..")
        die("--iface takes an interface name");
    // The meter counts the link's packets for the server machine itself; every other
    // sub-command counts this machine's per run.
    if (mode != "meter")
        opt.iface = line.iface;
}

struct SubCommand {
    const char *name;
    int (*run)(const CommandLine &line);
};

const SubCommand kSubCommands[] = {
    {"usbfs", runUsbfs},
    {"twusbd", runTwusbd},
    {"usbip", runUsbip},
    {"connections", runConnections},
    {"meter", runMeter},
    {"stream-check", runStreamCheck},
    {"lz4", runLz4},
    {"gadget", runGadget},
    {"sink", runSink},
    {"stream", runLinkStream},
    {"watch", runWatch},
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        die("usage: usb_bench usbfs|twusbd|connections [options] WORKLOAD...");
    std::string mode = argv[1];
    CommandLine line = parseCommandLine(argc, argv);
    prepare(line, mode);
    for (const SubCommand &command : kSubCommands)
        if (mode == command.name)
            return command.run(line);
    die("unknown mode %s", mode.c_str());
}
