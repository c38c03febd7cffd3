// Custom events: a trusted client sets or removes a setting by name. No message carries a
// password, so with RemoteAdmin=1 every client that can connect is trusted: the keys that
// decide what the daemon runs, who may connect and how, and where it listens stay out of
// a client's reach, so that no client can switch the server's own protection off.
#include "protocol/admin.h"

#include "devices/hooks.h"
#include "runtime/config.h"
#include "runtime/log.h"

#include <cstring>
#include <strings.h>
#include <syslog.h>

namespace {

// Keys a custom event never sets or removes, by name or by the start of their name (ASCII
// case ignored), with the reason the refusal gives. Keys holding a command are found by
// Hook_isCommandKey.
struct ProtectedKey {
    const char *name;
    bool isPrefix;
    const char *reason;
};

constexpr ProtectedKey kProtectedKeys[] = {
    // SSLCert, SSLCAFile, SSLUseClientCerts, SSLUseCRL, SSLPort and any later TLS key.
    {"SSL", true, "it controls TLS"},
    {"RemoteAdmin", false, "it controls remote administration"},
    {"RemoteAdminPassword", false, "it controls remote administration"},
    {"TCPPort", false, "it sets where the server listens"},
    {"NetworkInterface", false, "it sets where the server listens"},
    // ClaimPorts and ClaimPort take hub ports away from the machine's own drivers.
    {"ClaimPort", true, "it claims hub ports"},
};

// What a log line shows in place of a secret.
constexpr const char *kMasked = "********";

// The reason a custom event may not touch the key, or NULL when it may.
const char *protectionOf(const std::string &name)
{
    if (Hook_isCommandKey(name.c_str()))
        return "it holds a command";
    for (const ProtectedKey &key : kProtectedKeys) {
        bool matches = key.isPrefix ? strncasecmp(name.c_str(), key.name, strlen(key.name)) == 0
                                    : strcasecmp(name.c_str(), key.name) == 0;
        if (matches)
            return key.reason;
    }
    return nullptr;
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

void refuse(uint16_t connId, const std::string &name, const char *reason)
{
    Log_print(LOG_WARNING, "Warning, custom event for \"%s\" refused: %s (%s)", Log_escape(name).c_str(), reason,
              Admin_origin(connId).c_str());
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
        refuse(connId, name, "the name is empty or shows no character");
        return;
    }
    if (Admin_holdsControl(name)) {
        refuse(connId, name, "the name holds a control character");
        return;
    }
    if (const char *reason = protectionOf(name)) {
        refuse(connId, name, reason);
        return;
    }
    if (Admin_holdsControl(value)) {
        refuse(connId, name, "the value holds a control character");
        return;
    }
    if (Admin_refersToEnvironment(value)) {
        refuse(connId, name, "the value refers to the environment (\"${\")");
        return;
    }
    if (strcasecmp(value.c_str(), "REMOVE") == 0) {
        Config_remove(name.c_str());
        Log_print(LOG_INFO, "Removed custom event \"%s=%s\" (%s)", Log_escape(name).c_str(), Log_escape(value).c_str(),
                  Admin_origin(connId).c_str());
        return;
    }
    if (Config_setString(name.c_str(), value.c_str()))
        Log_print(LOG_INFO, "Set custom event \"%s=%s\" (%s)", Log_escape(name).c_str(),
                  holdsSecret(name) ? kMasked : Log_escape(value).c_str(), Admin_origin(connId).c_str());
}
