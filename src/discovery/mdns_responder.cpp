// The built-in DNS-SD responder: Avahi's embeddable core, run by the mDNS thread, which is
// the only thread that calls the library; every callback below runs on it, inside
// avahi_simple_poll_iterate or inside the call that caused it.
//
// The responder is made afresh at every start (a new poll and server) and freed whole at
// its exit, so restarts after address changes accumulate no descriptors or memory.
#include "discovery/discovery_internal.h"

#include "runtime/log.h"
#include "runtime/server_settings.h"
#include "runtime/thread.h"
#include "server/tcp_server.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <system_error>
#include <thread>

namespace {

// A poll of the event loop waits at most this long, so flags are seen within a second.
constexpr int kPollMs = 1000;
// Seconds between the end of one responder and the start of the next.
constexpr int kRestartWaitSeconds = 5;
// A TXT character-string holds at most 255 bytes behind its length byte.
constexpr size_t kTxtStringMax = 255;

// The responder of the current start; touched by the mDNS thread only.
struct Responder {
    AvahiSimplePoll *poll;
    AvahiServer *server;
    AvahiSEntryGroup *group;
    char *name;        // the instance name in use (avahi_malloc'd), renamed on conflicts
    const char *type;  // the service type, owned by mdnsThread
    const char *txt;   // the server identifier, or NULL
    int port;
    bool hostRenamed;  // the host name changed: add the service again once the server runs
    bool failed;       // the server gave up: leave the event loop
};

Responder responder;

// The library's own messages are for debugging only.
// avahi-core's levels as the log's: its warnings (another mDNS stack on the host, a
// packet it cannot send) are for the administrator, not only for debugging.
constexpr int kLibraryLevels[AVAHI_LOG_LEVEL_MAX] = {
    LOG_ERR,     // AVAHI_LOG_ERROR
    LOG_WARNING, // AVAHI_LOG_WARN
    LOG_INFO,    // AVAHI_LOG_NOTICE (the log has no notice level of its own)
    LOG_INFO,    // AVAHI_LOG_INFO
    LOG_DEBUG,   // AVAHI_LOG_DEBUG
};

void libraryLog(AvahiLogLevel level, const char *text)
{
    bool known = static_cast<unsigned>(level) < static_cast<unsigned>(AVAHI_LOG_LEVEL_MAX);
    Log_print(known ? kLibraryLevels[level] : LOG_DEBUG, "%s", text);
}

// The service's full name, the name of its SRV record, with dots and backslashes inside
// the instance label escaped.
std::string fullName(void)
{
    std::string out;
    for (const char *c = responder.name ? responder.name : ""; *c; c++) {
        if (*c == '.' || *c == '\\')
            out += '\\';
        out += *c;
    }
    return out + "." + responder.type + ".local.";
}

// Adds the service under the current name to the group and commits it: 0 or an Avahi
// error code.
int addService(AvahiServer *server, AvahiSEntryGroup *group)
{
    AvahiStringList *txt = nullptr;
    if (responder.txt) {
        size_t length = strlen(responder.txt);
        txt = avahi_string_list_add_arbitrary(nullptr, reinterpret_cast<const uint8_t *>(responder.txt),
                                              length < kTxtStringMax ? length : kTxtStringMax);
    }
    int result = avahi_server_add_service_strlst(server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 static_cast<AvahiPublishFlags>(0), responder.name, responder.type,
                                                 "local", nullptr, static_cast<uint16_t>(responder.port), txt);
    avahi_string_list_free(txt);
    return result == 0 ? avahi_s_entry_group_commit(group) : result;
}

void serviceCallback(AvahiServer *server, AvahiSEntryGroup *group, AvahiEntryGroupState state, void *)
{
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        Log_print(LOG_INFO, "Callback: %s Name Registered", Log_escape(fullName()).c_str());
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host holds the name: take the next one by the library's rule and add
        // the service again on the same group (the collision has emptied it).
        char *next = avahi_alternative_service_name(responder.name);
        int result = AVAHI_ERR_NO_MEMORY;
        if (next) {
            avahi_free(responder.name);
            responder.name = next;
            result = addService(server, group);
        }
        if (result != 0)
            Log_print(LOG_ERR, "Error %d renaming dnssd service", result);
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        Log_print(LOG_WARNING, "mdns callback: %s Unknown Status %ld", Log_escape(fullName()).c_str(),
                  static_cast<long>(avahi_server_errno(server)));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        // Steps on the way to ESTABLISHED or COLLISION.
        break;
    }
}

void serverCallback(AvahiServer *server, AvahiServerState state, void *)
{
    switch (state) {
    case AVAHI_SERVER_COLLISION: {
        // Another host holds our host name: take the next one. The server then registers
        // again, and the service follows once it runs.
        char *next = avahi_alternative_host_name(avahi_server_get_host_name(server));
        Log_print(LOG_INFO, "mDNS host name conflict, now using %s", next);
        int result = avahi_server_set_host_name(server, next);
        avahi_free(next);
        if (result != 0) {
            Log_print(LOG_ERR, "Error %d changing the mDNS host name", result);
            responder.failed = true;
        }
        break;
    }
    case AVAHI_SERVER_REGISTERING:
        // The host name changed; the service record still names the old one.
        if (responder.group && !avahi_s_entry_group_is_empty(responder.group)) {
            avahi_s_entry_group_reset(responder.group);
            responder.hostRenamed = true;
        }
        break;
    case AVAHI_SERVER_RUNNING:
        if (responder.hostRenamed && responder.group) {
            responder.hostRenamed = false;
            int result = addService(server, responder.group);
            if (result != 0)
                Log_print(LOG_ERR, "There was an error registering the dnssd service %ld", static_cast<long>(result));
        }
        break;
    case AVAHI_SERVER_FAILURE:
        Log_print(LOG_ERR, "mDNS responder failed: %s", avahi_strerror(avahi_server_errno(server)));
        responder.failed = true;
        break;
    case AVAHI_SERVER_INVALID:
        break;
    }
}

// Starts the responder: a poll and a server. 0, or the library's error code.
int startResponder(void)
{
    responder.poll = avahi_simple_poll_new();
    if (!responder.poll)
        return AVAHI_ERR_NO_MEMORY;
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // The host's own name and addresses are announced too; nothing else of the host.
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    int error = 0;
    responder.server = avahi_server_new(avahi_simple_poll_get(responder.poll), &config, serverCallback, nullptr, &error);
    avahi_server_config_free(&config);
    if (!responder.server) {
        avahi_simple_poll_free(responder.poll);
        responder.poll = nullptr;
        return error != 0 ? error : AVAHI_ERR_FAILURE;
    }
    return 0;
}

// Withdraws the service and shuts the responder down; freeing the server sends the
// goodbye packets of every record it still announces.
void stopResponder(void)
{
    if (responder.group) {
        avahi_s_entry_group_free(responder.group);
        responder.group = nullptr;
    }
    avahi_server_free(responder.server);
    responder.server = nullptr;
    avahi_simple_poll_free(responder.poll);
    responder.poll = nullptr;
    avahi_free(responder.name);
    responder.name = nullptr;
}

} // namespace

int Discovery_registerService(const char *type, const char *txt, int port)
{
    char label[DISCOVERY_LABEL_MAX + 1];
    const char *friendly = Discovery_friendlyName();
    size_t length = Discovery_utf8Cut(friendly, DISCOVERY_LABEL_MAX);
    memcpy(label, friendly, length);
    label[length] = '\0';
    avahi_free(responder.name);
    responder.name = avahi_strdup(label);
    responder.type = type;
    responder.txt = txt;
    responder.port = port;
    responder.hostRenamed = false;

    int result = AVAHI_ERR_NO_MEMORY;
    if (!responder.group)
        responder.group = avahi_s_entry_group_new(responder.server, serviceCallback, nullptr);
    if (!responder.group)
        result = avahi_server_errno(responder.server);
    else if (responder.name)
        result = addService(responder.server, responder.group);
    if (result != 0) {
        Log_print(LOG_ERR, "There was an error registering the dnssd service %ld", static_cast<long>(result));
        // A group that refused an entry may hold part of the service; start from a new one.
        if (responder.group) {
            avahi_s_entry_group_free(responder.group);
            responder.group = nullptr;
        }
    }
    return result;
}

void Discovery_eventLoop(void)
{
    DiscoveryFlags *flags = Discovery_flags();
    while (!flags->stop && !flags->addressChanged && !responder.failed) {
        // -1: poll failed (EINTR is retried inside); 1: a quit nobody asks for.
        if (avahi_simple_poll_iterate(responder.poll, kPollMs) != 0)
            return;
    }
}

void mdnsThread(void)
{
    DiscoveryFlags *flags = Discovery_flags();
    flags->started = true;
    char *type = Discovery_loadServiceType();
    Thread watcher;
    try {
        watcher = Thread(ipChangeThread);
    } catch (const std::system_error &error) {
        Log_print(LOG_WARNING, "Could not start ip-change detection, %d", error.code().value());
    }
    avahi_set_log_function(libraryLog);

    while (!flags->stop) {
        responder.failed = false;
        int error = startResponder();
        if (error != 0) {
            Log_print(LOG_ERR, "Error %d initializing the mDNS system", error);
            break;
        }
        flags->addressChanged = false;
        if (Discovery_registerService(type, Server_getSettings()->serverIdentifier, TCPServer_getPort()) == 0)
            Discovery_eventLoop();
        stopResponder();
        flags->restartWaiting = true;
        for (int second = 0; second < kRestartWaitSeconds && !flags->stop; second++)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        flags->restartWaiting = false;
    }

    flags->watcherStop = true;
    if (watcher.joinable())
        watcher.join();
    free(type);
}
