// The start-up check of config.ini: a setting that is misspelt or has a blank before its
// "=" is never read, a switch written "yes" reads as off, a number followed by text reads
// as its digits, a filter item without "/" names nothing, all without a word unless this
// check says so.
#include "runtime/config_check.h"

#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <syslog.h>

namespace {

std::string lowerCase(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Names come from the file or were stored by a client (a custom event): each goes through
// the log's escape, and one that does not read as a name is told by its line alone.
void warnAboutName(const std::string &name, unsigned line)
{
    const char *path = Config_getPath();
    if (!Config_nameIsQuotable(name.c_str())) {
        Log_print(LOG_WARNING, "Warning, line %u of %s sets no setting the server reads and is ignored", line, path);
        return;
    }
    size_t end = name.find_last_not_of(" \t");
    if (end != std::string::npos && end + 1 < name.size()) {
        std::string meant = name.substr(0, end + 1);
        if (ConfigKey_isKnownName(meant.c_str())) {
            Log_print(LOG_WARNING, "Warning, setting \"%s\" in %s has a blank before \"=\" and is not read as %s",
                      Log_escape(name).c_str(), path, meant.c_str());
            return;
        }
    }
    Log_print(LOG_WARNING, "Warning, unknown setting \"%s\" in %s is ignored", Log_escape(name).c_str(), path);
}

void warnAboutSwitch(const ConfigKey *key)
{
    // The value as the server reads it: expanded, first entry of the name.
    char *value = Config_getString(key->name, nullptr, true);
    if (value && strcmp(value, "0") != 0 && strcmp(value, "1") != 0)
        Log_print(LOG_WARNING, "Warning, %s=%s is neither 0 nor 1 and reads as off (0)", key->name,
                    Log_escape(value).c_str());
    free(value);
}

// A number with text after it reads as its digits alone: "PingTimeout=9x" reads as 9. The
// listening ports are left to the listener, which refuses them.
void warnAboutNumber(const ConfigKey *key)
{
    if (key == &CONFIG_TCP_PORT || key == &CONFIG_SSL_PORT)
        return;
    char *value = Config_getString(key->name, nullptr, true);
    if (value) {
        char *end = value;
        long number = strtol(value, &end, 10);
        if (end != value && *end != '\0')
            Log_print(LOG_WARNING, "Warning, %s=%s has text after its number and reads as %ld", key->name,
                      Log_escape(value).c_str(), number);
    }
    free(value);
}

// The filters' items are vendor/product pairs; the lsusb form "046d:c52b" names nothing
// and would only be reported once a device is found.
void warnAboutDeviceList(const ConfigKey *key)
{
    char *value = Config_getString(key->name, nullptr, true);
    if (value)
        for (const std::string &item : Util_listItems(value))
            if (item.find('/') == std::string::npos)
                Log_print(LOG_WARNING, "Warning, item \"%s\" of %s names no device (a device is written "
                                       "vendor/product) and is skipped",
                          Log_escape(item).c_str(), key->name);
    free(value);
}

void warnAboutTls(void)
{
    char *cert = ConfigKey_getString(&CONFIG_SSL_CERT);
    char *caFile = ConfigKey_getString(&CONFIG_SSL_CA_FILE);
    if (cert && !caFile && ConfigKey_getBool(&CONFIG_SSL_USE_CLIENT_CERTS))
        Log_print(LOG_WARNING, "Warning, SSLUseClientCerts=1 without SSLCAFile: no client certificate can be "
                               "verified, so every client is refused");
    free(cert);
    free(caFile);
}

} // namespace

void ConfigCheck_warnMistakes(void)
{
    std::set<std::string> seen;
    for (const ConfigEntryName &entry : Config_entryNames()) {
        if (ConfigKey_isKnownName(entry.name.c_str()) || !seen.insert(lowerCase(entry.name)).second)
            continue;
        warnAboutName(entry.name, entry.line);
    }
    size_t count;
    const ConfigKey *const *keys = ConfigKey_table(&count);
    for (size_t i = 0; i < count; i++)
        if (keys[i]->reading == CONFIG_READ_BOOL)
            warnAboutSwitch(keys[i]);
        else if (keys[i]->reading == CONFIG_READ_INT)
            warnAboutNumber(keys[i]);
    warnAboutDeviceList(&CONFIG_IGNORED_DEVICES);
    warnAboutDeviceList(&CONFIG_ALLOWED_DEVICES);
    warnAboutTls();
}
