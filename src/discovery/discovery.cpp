// Discovery start and stop: the instance name, the choice between the built-in responder
// and the Avahi service file, and the record of what was started so that stop undoes it.
#include "discovery/discovery.h"
#include "discovery/discovery_internal.h"
#include "runtime/thread.h"

#include "runtime/config_keys.h"
#include "runtime/edition.h"
#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <system_error>
#include <unistd.h>

namespace {

DiscoveryFlags flags;
char friendlyName[DISCOVERY_NAME_SIZE];

// What Discovery_start did, touched only by the thread that starts and stops the server.
// Stop works from this record, not from the settings, which may have changed meanwhile.
Thread responderThread;
std::string writtenServiceFile; // "" when no file was put in place
// The same path for the crash path, which may not allocate; set while the file is in place.
char crashServiceFile[PATH_MAX];
std::atomic<bool> crashServiceFileSet{false};

bool tlsOn(void)
{
    return Server_getSettings()->sslCert != nullptr;
}

} // namespace

DiscoveryFlags *Discovery_flags(void)
{
    return &flags;
}

char *Discovery_friendlyName(void)
{
    return friendlyName;
}

const char *Discovery_defaultFriendlyName(void)
{
    if (Edition_isOem())
        return tlsOn() ? "Brantel Portweave (SSL)" : "Brantel Portweave";
    return tlsOn() ? "Tarnwick USB Sharing (SSL)" : "Tarnwick USB Sharing";
}

const char *Discovery_serviceType(void)
{
    if (Edition_isOem())
        return tlsOn() ? "_ssl_pwusb._tcp" : "_pwusb._tcp";
    return tlsOn() ? "_ssl_twusb._tcp" : "_twusb._tcp";
}

size_t Discovery_utf8Cut(const char *text, size_t maxBytes)
{
    size_t length = strlen(text);
    if (length <= maxBytes)
        return length;
    // Back up over continuation bytes (10xxxxxx) so the cut falls before a character.
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut--;
    return cut;
}

void Discovery_loadFriendlyName(void)
{
    char *name = ConfigKey_getStringOr(&CONFIG_DNS_FRIENDLY_NAME, Discovery_defaultFriendlyName());
    // Cleaned before the cut, which needs whole UTF-8 characters to cut between.
    std::string clean = Discovery_instanceNameText(name);
    free(name);
    size_t length = Discovery_utf8Cut(clean.c_str(), DISCOVERY_NAME_SIZE - 1);
    memcpy(friendlyName, clean.data(), length);
    friendlyName[length] = '\0';
}

char *Discovery_loadServiceType(void)
{
    char *type = ConfigKey_getString(&CONFIG_MDNS_SERVICE_NAME);
    return type ? type : strdup(Discovery_serviceType());
}

int Discovery_start(void)
{
    Discovery_loadFriendlyName();
    if (!Platform_info()->forceAvahiServiceFile && !ConfigKey_getBool(&CONFIG_USE_AVAHI_SERVICE_FILE)) {
        flags.stop = false;
        flags.addressChanged = false;
        flags.watcherStop = false;
        flags.started = false;
        flags.restartWaiting = false;
        try {
            responderThread = Thread(mdnsThread);
        } catch (const std::system_error &error) {
            Log_print(LOG_ERR, "Error %d starting the mDNS thread", error.code().value());
        }
        return 1;
    }
    writtenServiceFile = Avahi_writeServiceFile();
    if (!writtenServiceFile.empty() && writtenServiceFile.size() < sizeof crashServiceFile) {
        memcpy(crashServiceFile, writtenServiceFile.c_str(), writtenServiceFile.size() + 1);
        crashServiceFileSet = true;
    }
    return 1;
}

void Discovery_stop(void)
{
    if (responderThread.joinable()) {
        // The responder withdraws the service and shuts down before the thread ends.
        flags.stop = true;
        responderThread.join();
    }
    if (!writtenServiceFile.empty()) {
        crashServiceFileSet = false;
        Avahi_removeServiceFile(writtenServiceFile);
        writtenServiceFile.clear();
    }
}

void Discovery_removeServiceFileAfterCrash(void)
{
    if (crashServiceFileSet.load())
        unlink(crashServiceFile);
}
