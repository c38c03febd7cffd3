// The lists the administrator or the server stores in config.ini and the server parses
// again: ClientIdMap, DeviceNicknames, ReverseClients entries and the device filters
// (IgnoredDevices, AllowedDevices, IgnoredBuses), with the ignore request that extends
// IgnoredDevices. Name resolution is replaced (getaddrinfo below), so an entry reaches
// neither the network nor a resolver.
#include "devices/device_manager.h"
#include "devices/filters.h"
#include "fuzz/fuzz_support.h"
#include "protocol/client_id_map.h"
#include "protocol/nickname.h"
#include "runtime/config.h"
#include "server/connection.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <netdb.h>
#include <string>
#include <vector>

namespace {

// The host and port of every lookup of one reverse-client pass.
std::vector<std::pair<std::string, std::string>> lookups;

// The pieces a reverse-client list splits into: split at commas, empty ones skipped.
std::vector<std::string> pieces(const std::string &list)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        if (comma > start)
            out.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

void checkReverseClients(const std::string &list, const std::string &defaultPort)
{
    lookups.clear();
    std::vector<char> writable(list.begin(), list.end());
    writable.push_back('\0');
    TCPServer_connectReverseClients(writable.data());
    // Every entry whose parts fit is looked up as written: split at its last colon, or
    // with the default port when it has none; a port beyond 16 bits is never looked up,
    // and nothing else is.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string &entry : pieces(list)) {
        size_t colon = entry.rfind(':');
        std::string host = colon == std::string::npos ? entry : entry.substr(0, colon);
        std::string port = colon == std::string::npos ? defaultPort : entry.substr(colon + 1);
        if (host.size() <= 254 && port.size() <= 31 && !Socket_portOutOfRange(port.c_str()))
            expected.emplace_back(host, port);
    }
    FUZZ_CHECK(lookups == expected);
}

void checkClientIdMap(FuzzedDataProvider &input)
{
    std::string map = input.ConsumeRandomLengthString(5000);
    Config_setString("ClientIdMap", map.c_str());
    ClientIdMap_load();
    for (int i = 0; i < 3; i++) {
        char id[64] = {};
        std::string text = input.ConsumeRandomLengthString(63);
        memcpy(id, text.data(), text.size());
        ClientIdMap_map(id);
        FUZZ_CHECK(memchr(id, '\0', sizeof id));
    }
    ClientIdMap_free();
}

void checkNicknames(FuzzedDataProvider &input)
{
    std::string value = input.ConsumeRandomLengthString(5000);
    Config_setString("DeviceNicknames", value.c_str());
    char out[64] = "untouched";
    std::string serial = input.ConsumeRandomLengthString(128);
    uint32_t address = input.ConsumeIntegral<uint32_t>();
    uint16_t productId = input.ConsumeIntegral<uint16_t>();
    uint16_t vendorId = input.ConsumeIntegral<uint16_t>();
    Nickname_lookup(address, productId, vendorId, 0, serial.c_str(), out);
    FUZZ_CHECK(memchr(out, '\0', sizeof out));
}

void checkFilters(FuzzedDataProvider &input)
{
    std::string ignored = input.ConsumeRandomLengthString(600);
    std::string allowed = input.ConsumeRandomLengthString(600);
    std::string buses = input.ConsumeRandomLengthString(100);
    Config_setString("IgnoredDevices", ignored.c_str());
    Config_setString("AllowedDevices", allowed.c_str());
    Config_setString("IgnoredBuses", buses.c_str());
    for (int i = 0; i < 2; i++) {
        std::string type = input.ConsumeRandomLengthString(16);
        std::string product = input.ConsumeRandomLengthString(40);
        std::string devPath = input.ConsumeRandomLengthString(100);
        DeviceManager_isIgnored(type.c_str(), product.c_str(), devPath.c_str());
    }
    // A model a client asked to ignore is ignored from then on.
    uint16_t vendorId = input.ConsumeIntegral<uint16_t>();
    uint16_t productId = input.ConsumeIntegral<uint16_t>();
    DeviceManager_ignoreDevice(vendorId, productId);
    char product[32];
    snprintf(product, sizeof product, "%x/%x/100", vendorId, productId);
    char *stored = Config_getString("IgnoredDevices", nullptr, false);
    // (A list already at the value size limit cannot take one more model.)
    if (stored && strlen(stored) + 12 < CONFIG_VALUE_SIZE)
        FUZZ_CHECK(DeviceManager_isIgnored("0", product, "/sys/bus/usb/devices/1-1") == 1);
    free(stored);
}

} // namespace

// Stands in for the resolver: records the lookup and finds nothing.
extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *, struct addrinfo **res)
{
    lookups.emplace_back(node ? node : "", service ? service : "");
    *res = nullptr;
    return EAI_NONAME;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport_quietLog();
    Config_load((FuzzSupport_scratchDirectory() + "/config.ini").c_str(), false);
    ConnectionTable_create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    std::string defaultPort = input.ConsumeRandomLengthString(40);
    Config_setString("ReverseClientsPort", defaultPort.c_str());
    std::string list = input.ConsumeRandomLengthString(2000);
    checkClientIdMap(input);
    checkNicknames(input);
    checkFilters(input);
    // The default port as the server reads it: one line of the store.
    char *port = Config_getString("ReverseClientsPort", "", true);
    std::string readPort = port ? port : "";
    free(port);
    checkReverseClients(list.substr(0, strlen(list.c_str())), readPort);
    return 0;
}
