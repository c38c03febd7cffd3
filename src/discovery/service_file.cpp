// The Avahi service file: the announcement handed to the machine's Avahi daemon, which
// reads every file in /etc/avahi/services and watches the directory for changes.
#include "discovery/discovery.h"
#include "discovery/discovery_internal.h"

#include "runtime/log.h"
#include "runtime/platform.h"
#include "runtime/server_settings.h"
#include "runtime/util.h"
#include "server/tcp_server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The five characters XML gives a meaning to, each with its entity.
const struct {
    char c;
    const char *entity;
} xmlEntities[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};

// The text as XML character data: only characters XML allows, the special ones escaped.
std::string xmlEscape(const std::string &text)
{
    std::string out;
    for (char c : Discovery_xmlSafeText(text.c_str())) {
        const char *entity = nullptr;
        for (const auto &e : xmlEntities)
            if (e.c == c)
                entity = e.entity;
        if (entity)
            out += entity;
        else
            out += c;
    }
    return out;
}

void logWriteError(int err)
{
    Log_print(LOG_ERR, "Error %d writing " AVAHI_SERVICE_FILE ", %s", err, strerror(err));
}

// Writes the whole text to a new file beside path and renames it over path, so Avahi
// never reads a half-written file and a failure leaves nothing behind.
bool replaceFile(const std::string &path, const std::string &text)
{
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        int err = errno;
        Log_print(LOG_ERR, "Error %d opening " AVAHI_SERVICE_FILE ", %s", err, strerror(err));
        return false;
    }
    // mkstemp creates the file 0600; Avahi may read it as another user.
    int err = fchmod(fd, 0644) == 0 ? 0 : errno;
    size_t done = 0;
    while (err == 0 && done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno != EINTR)
            err = errno;
        else if (wrote > 0)
            done += static_cast<size_t>(wrote);
    }
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        logWriteError(err);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string Avahi_serviceFileText(const char *name, const char *type, int port, const char *identifier)
{
    // Avahi refuses an instance name longer than a DNS label; cut it whole characters,
    // after the cleaning, which may lengthen it.
    std::string clean = Discovery_instanceNameText(name);
    std::string label(clean, 0, Discovery_utf8Cut(clean.c_str(), DISCOVERY_LABEL_MAX));
    return "<service-group>\n\t<name>" + xmlEscape(label) + "</name>\n\t<service>\n\t\t<type>" + xmlEscape(type) +
           "</type>\n\t\t<port>" + std::to_string(port) + "</port>\n\t\t<txt-record>" +
           xmlEscape(identifier ? identifier : "") + "</txt-record>\n\t</service>\n</service-group>";
}

std::string Avahi_writeServiceFile(void)
{
    if (!Util_dirExists(Platform_path(AVAHI_SERVICE_DIR).c_str())) {
        Log_print(LOG_ERR, "Cannot find " AVAHI_SERVICE_DIR " directory, avahi wont be used and client auto-find wont work");
        return "";
    }
    Discovery_loadFriendlyName();
    char *type = Discovery_loadServiceType();
    std::string text =
        Avahi_serviceFileText(Discovery_friendlyName(), type, TCPServer_getPort(), Server_getSettings()->serverIdentifier);
    free(type);
    std::string path = Platform_path(AVAHI_SERVICE_FILE);
    return replaceFile(path, text) ? path : "";
}

void Avahi_removeServiceFile(const std::string &path)
{
    unlink(path.c_str());
}

void Discovery_removeLeftServiceFile(void)
{
    std::string path = Platform_path(AVAHI_SERVICE_FILE);
    if (unlink(path.c_str()) == 0)
        Log_print(LOG_INFO, "Removed " AVAHI_SERVICE_FILE ", left by the last run");
}
