// usbfs_tool: drives one USB device through the server's usbfs back end, for tests on a
// real kernel (run as root in the test guest). Not installed.
//
//   usbfs_tool list
//   usbfs_tool control <dev> [bmRequestType bRequest wValue wIndex wLength]
//   usbfs_tool msread <dev> <lba> <blocks> <outfile> [--small-urbs]
//   usbfs_tool pending-read <dev>
//   usbfs_tool iso <dev> [packets]
//   usbfs_tool capture <dev> [hold-seconds]
//   usbfs_tool release <dev>
//   usbfs_tool port-status <dev>
//   usbfs_tool autoprobe <config file> [hold-seconds]
//
// <dev> is a sysfs name (1-1), bus/device numbers (1/2) or a device address (11).
#include "devices/device_manager.h"
#include "devices/device_ops.h"
#include "usb/usb_device.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/startup_options.h"
#include "usb/autoprobe.h"
#include "usb/sysfs.h"
#include "usb/usbfs.h"
#include "usb/usbfs_kernel.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Base sysfs directory for USB devices; the trailing slash lets a device name be appended
// directly.
const char *const SYS_DEVICES = "/sys/bus/usb/devices/";

// Returns the first line of a device's sysfs attribute, or an empty string when the file cannot be
// opened, because getline then extracts nothing.
std::string readAttribute(const std::string &name, const char *attribute)
{
    std::ifstream in(std::string(SYS_DEVICES) + name + "/" + attribute);
    std::string text;
    std::getline(in, text);
    return text;
}

uint32_t addressOf(const std::string &name)
{
    return Sysfs_deviceAddress(name.c_str());
}

// Entries that Sysfs_isUsbDeviceName accepts, in readdir order; an unreadable directory gives an
// empty list.
std::vector<std::string> deviceNames()
{
    std::vector<std::string> names;
    DIR *dir = opendir(SYS_DEVICES);
    if (!dir)
        return names;
    while (struct dirent *entry = readdir(dir))
        if (Sysfs_isUsbDeviceName(entry->d_name))
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

// Resolves a device argument, trying each device in turn against three forms. It matches the exact
// sysfs name ("1-1"), or a busnum/devnum pair when the argument has a slash ("1/2"). An all-digit
// argument matches the device address ("11"), skipping names that start with usb, which are root
// hubs in Linux sysfs. The first match wins; none gives an empty string.
std::string findDevice(const std::string &wanted)
{
    for (const std::string &name : deviceNames()) {
        if (name == wanted)
            return name;
        std::string busDev = readAttribute(name, "busnum") + "/" + readAttribute(name, "devnum");
        if (wanted.find('/') != std::string::npos && busDev == wanted)
            return name;
        if (wanted.find_first_not_of("0123456789") == std::string::npos && std::to_string(addressOf(name)) == wanted &&
            name.compare(0, 3, "usb") != 0)
            return name;
    }
    return "";
}

// Reads at most USB_DESCRIPTOR_BLOCK_SIZE bytes. If anything was read the block keeps its full
// size, zero-padded past the data; if nothing was read it is empty.
std::vector<uint8_t> readDescriptors(const std::string &name)
{
    std::vector<uint8_t> block(USB_DESCRIPTOR_BLOCK_SIZE, 0);
    std::ifstream in(std::string(SYS_DEVICES) + name + "/descriptors", std::ios::binary);
    in.read(reinterpret_cast<char *>(block.data()), (std::streamsize)block.size());
    block.resize((size_t)in.gcount() > 0 ? USB_DESCRIPTOR_BLOCK_SIZE : 0);
    return block;
}

// One endpoint descriptor, tagged with the interface number, alternate setting and class of the
// interface descriptor before it.
struct Endpoint {
    uint8_t interface, alternate, address, attributes;
    uint16_t maxPacket;
    uint8_t interfaceClass;
};

// Walks the descriptor chain by each bLength, starting after the first descriptor (the device
// descriptor) at the offset its own length byte gives. It stops on a length under 2, which the
// zero padding supplies, or when the next header would run past the block.
std::vector<Endpoint> endpoints(const std::vector<uint8_t> &block)
{
    std::vector<Endpoint> out;
    size_t at = block.empty() ? 0 : block[0];
    uint8_t interface = 0, alternate = 0, interfaceClass = 0;
    while (at + 2 <= block.size() && block[at] >= 2) {
        uint8_t length = block[at], type = block[at + 1];
        // Interface descriptor: bInterfaceNumber, bAlternateSetting and bInterfaceClass at offsets
        // 2, 3 and 5 apply to every endpoint until the next interface.
        if (type == 4 && at + 6 <= block.size()) {
            interface = block[at + 2];
            alternate = block[at + 3];
            interfaceClass = block[at + 5];
        } else if (type == 5 && at + 6 <= block.size()) {
            out.push_back({interface, alternate, block[at + 2], block[at + 3],
                           (uint16_t)(block[at + 4] | (block[at + 5] << 8)), interfaceClass});
        }
        at += length;
    }
    return out;
}

// Loads the device into the device table with the server's own loader.
uint32_t loadDevice(const std::string &name)
{
    std::string path = std::string(SYS_DEVICES) + name;
    // The uevent text supplies both the device node and the PRODUCT value the loader takes.
    char *uevent = Sysfs_readFile(path.c_str(), "uevent", true);
    if (!uevent) {
        fprintf(stderr, "no uevent for %s\n", name.c_str());
        return 0;
    }
    char *node = Uevent_devicePath(uevent);
    char *product = Uevent_get(uevent, "PRODUCT");
    char *hubNode = Sysfs_parentHubNode(path.c_str());
    uint32_t address = addressOf(name);
    // The loader is not called without a device node; all four strings are freed below whether or
    // not it loaded.
    bool loaded = node && Sysfs_loadDevice(address, path.c_str(), product, node, hubNode, false);
    if (!loaded)
        fprintf(stderr, "cannot load %s (node %s)\n", name.c_str(), node ? node : "unknown");
    free(hubNode);
    free(product);
    free(node);
    free(uevent);
    // 0 tells the caller the load failed; otherwise the sysfs address is returned.
    return loaded ? address : 0;
}

struct Result {
    int32_t status;
    int32_t length;
};

// Collects transfer completions; counts them so that a second one for a transfer shows.
struct Waiter {
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<Result> results;

    // Records status and length under the lock, ignores the remaining arguments, and wakes every
    // waiter.
    static void done(void *context, int32_t status, int32_t length, int32_t, int32_t, uint16_t)
    {
        Waiter *waiter = static_cast<Waiter *>(context);
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->results.push_back({status, length});
        waiter->condition.notify_all();
    }

    // True once at least count completions have arrived in total, false after the timeout; an
    // earlier completion satisfies it at once.
    bool wait(size_t count, int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, std::chrono::seconds(seconds), [&] { return results.size() >= count; });
    }

    // Only valid once a result exists, which a true return from wait guarantees.
    Result last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.back();
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
};

// Runs one bulk transfer through the device manager and waits for it. Endpoint bit 0x80 decides
// whether data goes out or comes in, and a timeout yields -ETIMEDOUT with length 0.
Result bulk(uint32_t address, uint8_t endpoint, void *data, uint32_t length, int seconds = 10)
{
    Waiter waiter;
    bool in = endpoint & 0x80;
    DeviceManager_submitTransfer(address, endpoint, 0, USBDEVFS_URB_TYPE_BULK, length, in ? nullptr : data,
                                 in ? data : nullptr, &waiter, 0, Waiter::done);
    if (!waiter.wait(1, seconds))
        return {-ETIMEDOUT, 0};
    return waiter.last();
}

// Space-separated bytes on one line; zero bytes still print a newline.
void hexdump(const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; i++)
        printf("%02x%s", data[i], i + 1 < length ? " " : "\n");
    if (length == 0)
        printf("\n");
}

int commandList()
{
    for (const std::string &name : deviceNames())
        printf("%s address %u %s:%s bus/dev %s/%s \"%s\"\n", name.c_str(), addressOf(name),
               readAttribute(name, "idVendor").c_str(), readAttribute(name, "idProduct").c_str(),
               readAttribute(name, "busnum").c_str(), readAttribute(name, "devnum").c_str(),
               readAttribute(name, "product").c_str());
    return 0;
}

// The defaults are a standard GET_DESCRIPTOR for the 18-byte device descriptor, and given
// arguments replace them from the left. The buffer is one byte longer than wLength and serves as
// both OUT and IN data. Exits 0 only on status 0.
int commandControl(uint32_t address, int argc, char **argv)
{
    unsigned values[5] = {0x80, 6, 0x0100, 0, 18};
    for (int i = 0; i < 5 && i < argc; i++)
        values[i] = (unsigned)strtoul(argv[i], nullptr, 0);
    std::vector<uint8_t> data(values[4] + 1, 0);
    Waiter waiter;
    Usbfs_submitControl(address, 0, 0, (uint8_t)values[0], (uint8_t)values[1], (uint16_t)values[2],
                        (uint16_t)values[3], (uint16_t)values[4], data.data(), data.data(), &waiter, 1, Waiter::done);
    if (!waiter.wait(1, 10)) {
        printf("control timed out\n");
        return 1;
    }
    Result result = waiter.last();
    printf("status %d length %d\n", result.status, result.length);
    if (result.length > 0)
        hexdump(data.data(), (size_t)result.length);
    return result.status == 0 ? 0 : 1;
}

// Bulk-only transport: command block, data stage, status block.
int commandMsRead(uint32_t address, const std::string &name, uint32_t lba, uint16_t blocks, const char *outPath)
{
    // Keeps bulk endpoints (attributes 2) of alternate 0 in a mass-storage interface (class 8),
    // one per direction, the last seen winning. The pointers refer into all, which lives to the
    // end of the function.
    const Endpoint *in = nullptr, *out = nullptr;
    std::vector<Endpoint> all = endpoints(readDescriptors(name));
    for (const Endpoint &e : all)
        if (e.interfaceClass == 8 && e.alternate == 0 && (e.attributes & 3) == 2)
            ((e.address & 0x80) ? in : out) = &e;
    if (!in || !out) {
        fprintf(stderr, "no bulk-only mass-storage endpoints\n");
        return 1;
    }
    // The device must be captured before any transfer; a result other than 1 ends the command.
    if (Usbfs_capture(address, 1) != 1) {
        fprintf(stderr, "capture failed\n");
        return 1;
    }
    // Blocks are taken as 512 bytes, so 8 blocks ask for 4096.
    uint32_t length = (uint32_t)blocks * 512;
    // Command block wrapper: signature USBC, a tag, the data length in host byte order, flags 0x80
    // for data in, LUN 0 and a 10-byte command. The command is SCSI READ(10), opcode 0x28, with
    // the LBA big-endian in bytes 17 to 20 and the count in 22 and 23. For example, lba 0x00010203
    // becomes 00 01 02 03.
    uint8_t cbw[31] = {'U', 'S', 'B', 'C', 0x78, 0x56, 0x34, 0x12};
    memcpy(cbw + 8, &length, 4);
    cbw[12] = 0x80;
    cbw[13] = 0;
    cbw[14] = 10;
    cbw[15] = 0x28;
    cbw[17] = (uint8_t)(lba >> 24);
    cbw[18] = (uint8_t)(lba >> 16);
    cbw[19] = (uint8_t)(lba >> 8);
    cbw[20] = (uint8_t)lba;
    cbw[22] = (uint8_t)(blocks >> 8);
    cbw[23] = (uint8_t)blocks;
    // The 31-byte wrapper must go out whole before the data stage.
    Result sent = bulk(address, out->address, cbw, sizeof cbw);
    if (sent.status != 0 || sent.length != (int32_t)sizeof cbw) {
        fprintf(stderr, "command block: status %d length %d\n", sent.status, sent.length);
        return 1;
    }
    std::vector<uint8_t> data(length);
    Result read = bulk(address, in->address, data.data(), length);
    // Chunks are the length rounded up over the current bulk URB size: 65536 bytes at 16384 gives
    // 4.
    printf("data status %d length %d chunk size %d chunks %u\n", read.status, read.length, Usbfs_maxBulkUrbBytes(),
           (length + (uint32_t)Usbfs_maxBulkUrbBytes() - 1) / (uint32_t)Usbfs_maxBulkUrbBytes());
    // Status wrapper: signature USBS, residue little-endian in bytes 8 to 11, status byte at 12
    // with 0 meaning passed.
    uint8_t csw[13] = {0};
    Result status = bulk(address, in->address, csw, sizeof csw);
    printf("csw status %d length %d signature %s residue %u result %u\n", status.status, status.length,
           memcmp(csw, "USBS", 4) == 0 ? "ok" : "bad", csw[8] | (csw[9] << 8) | (csw[10] << 16) | (csw[11] << 24),
           csw[12]);
    // The data is written out whatever the transfer results were.
    FILE *file = fopen(outPath, "wb");
    if (!file || fwrite(data.data(), 1, data.size(), file) != data.size()) {
        fprintf(stderr, "cannot write %s\n", outPath);
        return 1;
    }
    fclose(file);
    // Success needs the full length, a zero status byte and a valid signature.
    bool ok = read.status == 0 && read.length == (int32_t)length && status.status == 0 && csw[12] == 0 &&
              memcmp(csw, "USBS", 4) == 0;
    return ok ? 0 : 1;
}

int commandPendingRead(uint32_t address, const std::string &name)
{
    // Uses the first bulk IN endpoint of any interface in alternate 0.
    const Endpoint *in = nullptr;
    std::vector<Endpoint> all = endpoints(readDescriptors(name));
    for (const Endpoint &e : all)
        if ((e.address & 0x80) && (e.attributes & 3) == 2 && e.alternate == 0) {
            in = &e;
            break;
        }
    if (!in) {
        fprintf(stderr, "no bulk IN endpoint\n");
        return 1;
    }
    if (Usbfs_capture(address, 1) != 1) {
        fprintf(stderr, "capture failed\n");
        return 1;
    }
    static uint8_t buffer[65536];
    Waiter waiter;
    // Asks for 64 KiB and waits up to 120 seconds, so the read stays pending until data arrives or
    // the transfer ends otherwise.
    DeviceManager_submitTransfer(address, in->address, 0, USBDEVFS_URB_TYPE_BULK, sizeof buffer, nullptr, buffer,
                                 &waiter, 0, Waiter::done);
    printf("pending on endpoint 0x%02x\n", in->address);
    fflush(stdout);
    if (!waiter.wait(1, 120)) {
        printf("no completion\n");
        return 1;
    }
    Result result = waiter.last();
    printf("completed status %d length %d\n", result.status, result.length);
    fflush(stdout);
    // Any second completion of the same read would arrive now or during the removal.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The count is taken after removal so that a duplicate arriving during it is included.
    DeviceManager_unmanageDevice(address);
    size_t count = waiter.count();
    printf("completions %zu\n", count);
    // Passes only with exactly one completion carrying a negative status; a successful read, or
    // two completions, fails.
    return count == 1 && result.status < 0 ? 0 : 1;
}

int commandIso(uint32_t address, const std::string &name, int packets)
{
    const Endpoint *iso = nullptr;
    std::vector<Endpoint> all = endpoints(readDescriptors(name));
    // Takes the first isochronous endpoint (attribute bits 0 and 1 equal to 1), in either
    // direction.
    for (const Endpoint &e : all)
        if ((e.attributes & 3) == 1) {
            iso = &e;
            break;
        }
    if (!iso) {
        fprintf(stderr, "no isochronous endpoint\n");
        return 1;
    }
    // Both results are only printed; the transfer goes ahead regardless.
    int claimed = Usbfs_capture(address, 1);
    int selected = Usbfs_setInterface(address, iso->interface, iso->alternate);
    printf("endpoint 0x%02x interface %u alternate %u max packet %u capture %d set-interface %d\n", iso->address,
           iso->interface, iso->alternate, iso->maxPacket, claimed, selected);
    // The low 11 bits are the packet size; higher bits carry the extra transactions of
    // high-bandwidth endpoints, so 0x1400 gives 1024.
    uint32_t packetSize = iso->maxPacket & 0x7ff;
    std::vector<struct usbdevfs_iso_packet_desc> request((size_t)packets), results((size_t)packets);
    for (auto &packet : request) {
        memset(&packet, 0, sizeof packet);
        packet.length = packetSize;
    }
    std::vector<uint8_t> data(packetSize * (size_t)packets, 0);
    bool in = iso->address & 0x80;
    Waiter waiter;
    Usbfs_submitIso(address, iso->address, (uint32_t)packets, (uint32_t)data.size(), in ? nullptr : data.data(),
                    in ? data.data() : nullptr, results.data(), request.data(), &waiter, 1, Waiter::done);
    if (!waiter.wait(1, 10)) {
        printf("iso timed out\n");
        return 1;
    }
    Result result = waiter.last();
    int good = 0;
    for (auto &packet : results)
        good += packet.status == 0 && packet.actual_length == packetSize ? 1 : 0;
    printf("iso status %d length %d packets %d good %d\n", result.status, result.length, packets, good);
    return result.status == 0 && good == packets ? 0 : 1;
}

// Result 1 means captured. Output is flushed before the hold so it can be read while the process
// sleeps with the device held.
int commandCapture(uint32_t address, int hold)
{
    int result = Usbfs_capture(address, 1);
    printf("capture %d\n", result);
    if (result == 1)
        printf("captured\n");
    fflush(stdout);
    if (hold > 0)
        std::this_thread::sleep_for(std::chrono::seconds(hold));
    return result == 1 ? 0 : 1;
}

// Releases the device and hands it back to the kernel through its sysfs path; nothing is checked,
// so it returns 0.
int commandRelease(uint32_t address, const std::string &name)
{
    Usbfs_releaseDevice(address);
    Usbfs_passToKernel(address, (std::string(SYS_DEVICES) + name).c_str());
    printf("released\n");
    return 0;
}

// Single-shot waiter for operations whose callback takes a result and a context.
struct OpWaiter {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    int result = 0;

    static void complete(int result, void *context)
    {
        OpWaiter *waiter = static_cast<OpWaiter *>(context);
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->result = result;
        waiter->done = true;
        waiter->condition.notify_all();
    }

    bool wait(int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; });
    }
};

// The status of the device's port on its parent hub, directly and through the device
// manager's hub job.
int commandPortStatus(uint32_t address)
{
    // Preset so that a result the call leaves unwritten shows in the output.
    int result = 12345;
    uint16_t status = Usbfs_getPortStatus(address, &result);
    printf("port status 0x%04x result %d\n", status, result);
    uint16_t jobStatus = 0;
    OpWaiter waiter;
    // The same query through the device manager's hub job; the command returns 0 whatever either
    // result was.
    DeviceManager_getPortStatus(address, &jobStatus, OpWaiter::complete, &waiter);
    if (!waiter.wait(10)) {
        printf("hub job did not complete\n");
        return 1;
    }
    printf("job port status 0x%04x result %d\n", jobStatus, waiter.result);
    return 0;
}

// Switches the kernel's driver autoprobe off as the server's start does, holds it, and
// puts it back as the server's stop does.
int commandAutoprobe(const char *configPath, int hold)
{
    // A config load failure exits with 2. If the disable step returns zero, the restore still runs
    // and the exit status is 1.
    Platform_detect();
    if (Config_load(configPath, false) != 1) {
        fprintf(stderr, "cannot load %s\n", configPath);
        return 2;
    }
    int disabled = Autoprobe_disableUnlessAutoAttach();
    printf("disabled %d\n", disabled);
    fflush(stdout);
    if (hold > 0)
        std::this_thread::sleep_for(std::chrono::seconds(hold));
    Autoprobe_restoreUnlessAutoAttach();
    printf("restored\n");
    Config_shutdown();
    return disabled ? 0 : 1;
}

int usage()
{
    fprintf(stderr, "usage: usbfs_tool list | autoprobe <config> [seconds] | control|msread|pending-read|iso|capture|release|port-status <dev> [...]\n");
    return 2;
}

}

// list and autoprobe run without a device or the device manager. Every other command resolves
// argv[2], starts the manager and loads the device; afterwards the manager and log are stopped.
int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    Startup_options()->logFile = stdout;
    Log_init();
    std::string command = argv[1];
    if (command == "list")
        return commandList();
    if (command == "autoprobe" && argc > 2)
        return commandAutoprobe(argv[2], argc > 3 ? atoi(argv[3]) : 0);
    if (argc < 3)
        return usage();
    std::string name = findDevice(argv[2]);
    if (name.empty()) {
        fprintf(stderr, "no device %s\n", argv[2]);
        return 2;
    }
    // --small-urbs counts only as the last argument. It applies after the manager starts and
    // before the device loads, choosing URB sizes from the release string 3.2.
    bool small = argc > 3 && strcmp(argv[argc - 1], "--small-urbs") == 0;
    if (!DeviceManager_start())
        return 3;
    if (small) {
        char release[] = "3.2";
        Usbfs_chooseUrbSizes(release);
    }
    uint32_t address = loadDevice(name);
    // A load failure aborts only when the device has a nonzero address; otherwise the command goes
    // on with address 0.
    if (address == 0 && addressOf(name) != 0) {
        DeviceManager_stop();
        return 3;
    }
    // Stays 2 for an unknown command or an msread short of its three arguments.
    int status = 2;
    if (command == "control")
        status = commandControl(address, argc - 3, argv + 3);
    else if (command == "msread" && argc >= 6)
        status = commandMsRead(address, name, (uint32_t)strtoul(argv[3], nullptr, 0),
                               (uint16_t)strtoul(argv[4], nullptr, 0), argv[5]);
    else if (command == "pending-read")
        status = commandPendingRead(address, name);
    else if (command == "iso")
        status = commandIso(address, name, argc > 3 ? atoi(argv[3]) : 8);
    else if (command == "capture")
        status = commandCapture(address, argc > 3 ? atoi(argv[3]) : 0);
    else if (command == "release")
        status = commandRelease(address, name);
    else if (command == "port-status")
        status = commandPortStatus(address);
    else
        usage();
    fflush(stdout);
    DeviceManager_stop();
    Log_shutdown();
    return status;
}
