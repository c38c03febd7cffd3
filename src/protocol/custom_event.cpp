// Custom events: a trusted client sets or removes a setting by name. Keys that hold a
// command the daemon runs and the TLS certificate and CA paths stay out of its reach, so a
// network client never chooses what the daemon runs as root or which key it presents.
#include "protocol/admin.h"

#include "devices/hooks.h"
#include "runtime/config.h"
#include "runtime/log.h"

#include <cstring>
#include <strings.h>
#include <syslog.h>

namespace {

constexpr const char *kTlsPathKeys[] = {"SSLCert", "SSLCAFile"};
// What a log line shows in place of a secret.
constexpr const char *kMasked = "********";

bool isProtectedKey(const std::string &name)
{
    if (Hook_isCommandKey(name.c_str()))
        return true;
    for (const char *key : kTlsPathKeys)
        if (strcasecmp(name.c_str(), key) == 0)
            return true;
    return false;
}

// RemoteAdminPassword and any other key named for a password: its value is never logged.
bool holdsSecret(const std::string &name)
{
    return strcasestr(name.c_str(), "password") != nullptr;
}

// A setting needs a name that a reader of config.ini can see: "=1", or a name of blanks
// and control bytes only, would store a line nobody can name or remove again.
bool hasVisibleName(const std::string &name)
{
    for (unsigned char c : name)
        if (c > ' ' && c != 0x7f)
            return true;
    return false;
}

void refuse(const std::string &name, const char *reason)
{
    Log_print(LOG_WARNING, "Warning, custom event for \"%s\" refused: %s", Admin_loggable(name).c_str(), reason);
}

} // namespace

void Protocol_onCustomEvent(uint16_t connId, const Message *message, uint8_t type)
{
    if (!Admin_allowed(connId, type))
        return;
    // Longer than any name and value the store can hold, so an overlong text is still seen
    // as one and refused by the store rather than cut here.
    std::string text = Admin_payloadText(message, CONFIG_NAME_SIZE + CONFIG_VALUE_SIZE);
    size_t equals = text.find('=');
    if (equals == std::string::npos)
        return;
    std::string name = text.substr(0, equals);
    std::string value = text.substr(equals + 1);
    if (!hasVisibleName(name)) {
        refuse(name, "the name is empty or shows no character");
        return;
    }
    if (isProtectedKey(name)) {
        refuse(name, "it holds a command or a TLS file");
        return;
    }
    if (Admin_breaksLine(name) || Admin_breaksLine(value)) {
        refuse(name, "the text holds a line break or a tab");
        return;
    }
    if (Admin_refersToEnvironment(value)) {
        refuse(name, "the value refers to the environment (\"${\")");
        return;
    }
    if (strcasecmp(value.c_str(), "REMOVE") == 0) {
        Config_remove(name.c_str());
        Log_print(LOG_INFO, "Removed custom event \"%s=%s\"", name.c_str(), value.c_str());
        return;
    }
    if (Config_setString(name.c_str(), value.c_str()))
        Log_print(LOG_INFO, "Set custom event \"%s=%s\"", name.c_str(), holdsSecret(name) ? kMasked : value.c_str());
}
