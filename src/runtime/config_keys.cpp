/*
 * Holds the table of every key the server reads and answers questions about it. It finds a key by
 * name with ASCII case ignored, and it recognises device-hook names that carry vendor and product
 * id suffixes. It computes the defaults that depend on the platform or the edition. It reads a key
 * through the store with the reading and default the table gives, and it parses number settings
 * for the start-up checks.
 */
#include "runtime/config_keys.h"

#include "runtime/config.h"
#include "runtime/edition.h"
#include "runtime/platform.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Lookups and the start-up check see only what is listed here: a key left out reads as an unknown
// setting, and its bool or int check is skipped.
const ConfigKey *const kKeys[] = {
    &CONFIG_SERVER_NAME,
    &CONFIG_ON_SERVER_RENAME,
    &CONFIG_CLIENT_ID_MAP,
    &CONFIG_DEVICE_NICKNAMES,
    &CONFIG_REVERSE_CLIENTS,
    &CONFIG_REVERSE_CLIENTS_PORT,
    &CONFIG_REVERSE_CLIENTS_RETRY_PERIOD,
    &CONFIG_IGNORED_BUSES,
    &CONFIG_IGNORED_DEVICES,
    &CONFIG_ALLOWED_DEVICES,
    &CONFIG_CLIENT_AUTHORIZATION,
    &CONFIG_CLIENT_DEAUTHORIZATION,
    &CONFIG_ON_DEVICE_KICK,
    &CONFIG_ON_DEVICE_IGNORE,
    &CONFIG_ON_ENUMERATION,
    &CONFIG_ON_BIND,
    &CONFIG_ON_UNBIND,
    &CONFIG_ON_RESET,
    &CONFIG_ON_CLEAR_HALT,
    &CONFIG_ON_RESET_EP,
    &CONFIG_ON_PASS_TO_KERNEL,
    &CONFIG_ON_CHANGE_NICKNAME,
    &CONFIG_AUTO_ATTACH_TO_KERNEL,
    &CONFIG_CONTROL_TIMEOUT,
    &CONFIG_CLAIM_PORTS,
    &CONFIG_CLAIM_PORT,
    &CONFIG_UDEV_MODE,
    &CONFIG_TCP_PORT,
    &CONFIG_SSL_PORT,
    &CONFIG_NETWORK_INTERFACE,
    &CONFIG_PING_TIMEOUT,
    &CONFIG_TRACE_MSGS,
    &CONFIG_PING_INTERVAL,
    &CONFIG_COMPRESSION_LIMIT,
    &CONFIG_SSL_CERT,
    &CONFIG_SSL_CA_FILE,
    &CONFIG_SSL_USE_CLIENT_CERTS,
    &CONFIG_SSL_USE_CRL,
    &CONFIG_REMOTE_ADMIN,
    &CONFIG_REMOTE_ADMIN_PASSWORD,
    &CONFIG_HIDE_CLIENT_INFO,
    &CONFIG_USE_AVAHI,
    &CONFIG_USE_AVAHI_SERVICE_FILE,
    &CONFIG_DNS_FRIENDLY_NAME,
    &CONFIG_MDNS_SERVICE_NAME,
};

// The device hooks, which are also read with the device's vendor and product ids appended.
const ConfigKey *const kDeviceHookKeys[] = {
    &CONFIG_ON_ENUMERATION, &CONFIG_ON_BIND,       &CONFIG_ON_UNBIND,         &CONFIG_ON_RESET,
    &CONFIG_ON_CLEAR_HALT,  &CONFIG_ON_RESET_EP,   &CONFIG_ON_PASS_TO_KERNEL, &CONFIG_ON_CHANGE_NICKNAME,
};

// One ".xxxx" group of four hexadecimal digits at text; the text after it, or NULL.
const char *skipIdGroup(const char *text)
{
    if (text[0] != '.')
        return nullptr;
    // A terminator is not a hexadecimal digit, so a short group such as ".04" stops here without
    // reading past the end.
    for (int i = 1; i <= 4; i++)
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return nullptr;
    // For ".046d.c52b" this returns the text at ".c52b".
    return text + 5;
}

} // namespace

const char *ConfigKey_defaultServerName(void)
{
    return Platform_info()->defaultServerName;
}

const char *ConfigKey_defaultAutoAttachToKernel(void)
{
    return Platform_info()->defaultAutoAttachToKernel;
}

const char *ConfigKey_defaultIgnoredDevices(void)
{
    return Platform_defaultIgnoredDevices();
}

const char *ConfigKey_defaultTcpPort(void)
{
    // The OEM edition's port applies on every platform, Synology included.
    if (Edition_isOem())
        return "17575";
    return Platform_info()->code == PLATFORM_SYNOLOGY ? "17570" : "7575";
}

const char *ConfigKey_defaultSslPort(void)
{
    return Edition_isOem() ? "17574" : "7574";
}

const char *ConfigKey_defaultReverseClientsPort(void)
{
    return Edition_isOem() ? "17573" : "7573";
}

const ConfigKey *const *ConfigKey_table(size_t *count)
{
    *count = sizeof kKeys / sizeof kKeys[0];
    return kKeys;
}

const ConfigKey *ConfigKey_find(const char *name)
{
    for (const ConfigKey *key : kKeys)
        if (strcasecmp(key->name, name) == 0)
            return key;
    return nullptr;
}

bool ConfigKey_isKnownName(const char *name)
{
    if (ConfigKey_find(name))
        return true;
    for (const ConfigKey *hook : kDeviceHookKeys) {
        size_t length = strlen(hook->name);
        // A prefix match alone is not enough: for "onResetEp.046d" the hook onReset matches here,
        // but skipIdGroup then fails on "Ep" and the loop goes on to onResetEp.
        if (strncasecmp(name, hook->name, length) != 0)
            continue;
        const char *rest = skipIdGroup(name + length);
        // "onBind.046d" and "onBind.046d.c52b" pass; "onBind.046d.c5" and "onBind.046d." fail. A
        // bare hook name was already found by ConfigKey_find.
        if (rest && (*rest == '\0' || ((rest = skipIdGroup(rest)) && *rest == '\0')))
            return true;
    }
    return false;
}

const char *ConfigKey_default(const ConfigKey *key)
{
    return key->defaultFunction ? key->defaultFunction() : key->defaultText;
}

char *ConfigKey_getStringOr(const ConfigKey *key, const char *defaultText)
{
    // Bool and int keys are expanded as well; only TEXT keys are read as written.
    return Config_getString(key->name, defaultText, key->reading != CONFIG_READ_TEXT);
}

char *ConfigKey_getString(const ConfigKey *key)
{
    return ConfigKey_getStringOr(key, ConfigKey_default(key));
}

bool ConfigKey_getBool(const ConfigKey *key)
{
    return Config_getBool(key->name, ConfigKey_default(key));
}

int ConfigKey_getInt(const ConfigKey *key)
{
    return Config_getInt(key->name, ConfigKey_default(key));
}

ConfigNumber ConfigKey_readNumber(const ConfigKey *key)
{
    ConfigNumber number;
    char *text = ConfigKey_getString(key);
    if (!text)
        return number;
    number.present = true;
    number.text = text;
    // The store's heap copy is no longer needed once it is held in the std::string.
    free(text);
    // An empty text gives '\0' here and a count of 0, so it is not whole; a lone "-" is not whole
    // either.
    const char *digits = number.text.c_str() + (number.text[0] == '-' ? 1 : 0);
    size_t count = strspn(digits, "0123456789");
    number.whole = count > 0 && digits[count] == '\0';
    if (!number.whole)
        return number;
    // Leading zeros are dropped so that the 18-digit limit counts significant digits: "-007"
    // becomes "7", then -7; "0" leaves "", and strtoll reads that as 0.
    digits += strspn(digits, "0");
    number.value = strlen(digits) > 18 ? LLONG_MAX : strtoll(digits, nullptr, 10);
    if (number.text[0] == '-')
        number.value = -number.value;
    return number;
}
