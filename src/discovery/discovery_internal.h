// What the files of service discovery share: the instance name, the thread flags and the
// pieces that tests drive one by one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The instance name: at most 127 bytes, filled by Discovery_start before the responder
// thread starts and again by the service file writer; read by both on their own thread.
#define DISCOVERY_NAME_SIZE 128
// A DNS label, and so an instance name on the wire, holds at most 63 bytes.
#define DISCOVERY_LABEL_MAX 63
// The service file's path, resolved through Platform_path when used.
#define AVAHI_SERVICE_DIR "/etc/avahi/services"
#define AVAHI_SERVICE_FILE "/etc/avahi/services/twusbd.service"

// Each flag has one writer and is polled, at least once a second, by the others.
struct DiscoveryFlags {
    std::atomic<bool> stop;           // written by Discovery_stop; read by the mDNS thread
    std::atomic<bool> addressChanged; // set by the address watcher, cleared at each responder start
    std::atomic<bool> watcherStop;    // written by the mDNS thread when it ends; read by the watcher
    std::atomic<bool> started;        // set by the mDNS thread first thing
    std::atomic<bool> restartWaiting; // set by the mDNS thread while it waits to start the responder again
};

DiscoveryFlags *Discovery_flags(void);
char *Discovery_friendlyName(void);
// Reads DNSFriendlyName (default Discovery_defaultFriendlyName) into the name field,
// holding only what Discovery_instanceNameText keeps.
void Discovery_loadFriendlyName(void);
// The text with only what XML 1.0 allows: C0 controls but tab dropped, each broken UTF-8
// sequence (and U+FFFE, U+FFFF) replaced by U+FFFD (announced_text.cpp).
std::string Discovery_xmlSafeText(const char *text);
// The same, without tab and DEL either: what a DNS-SD instance name may hold.
std::string Discovery_instanceNameText(const char *text);
// The number of leading bytes of text, at most maxBytes, that end on a UTF-8 character
// boundary.
size_t Discovery_utf8Cut(const char *text, size_t maxBytes);
// The service type: MDNSServiceName, or the built-in type when it is not set. Heap copy.
char *Discovery_loadServiceType(void);

// The responder thread and its pieces (mdns_responder.cpp).
void mdnsThread(void);
int Discovery_registerService(const char *type, const char *txt, int port);
void Discovery_eventLoop(void);

// The address watcher (address_watcher.cpp).
void ipChangeThread(void);
void ipChange(int fd);
// Receives once from a NETLINK_ROUTE socket; true when the data came from the kernel and
// announces a new IPv4 address.
bool Discovery_readAddressNotices(int fd);
// True when the netlink data holds an RTM_NEWADDR message with an IFA_LOCAL attribute.
bool Discovery_holdsNewAddress(const uint8_t *data, size_t size);

// The Avahi service file (service_file.cpp).
std::string Avahi_serviceFileText(const char *name, const char *type, int port, const char *identifier);
// Writes the service file; returns its path when it is in place, "" otherwise.
std::string Avahi_writeServiceFile(void);
// Removes the file a write put in place.
void Avahi_removeServiceFile(const std::string &path);
