// The start-up check of config.ini: a setting that is misspelt or has a blank before its
// "=" is never read, and a switch written "yes" reads as off, all without a word unless
// this check says so.
#include "runtime/config_check.h"

#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"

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

void warnAboutName(const std::string &name)
{
    const char *path = Config_getPath();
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

} // namespace

void ConfigCheck_warnMistakes(void)
{
    std::set<std::string> seen;
    for (const std::string &name : Config_entryNames()) {
        if (ConfigKey_isKnownName(name.c_str()) || !seen.insert(lowerCase(name)).second)
            continue;
        warnAboutName(name);
    }
    size_t count;
    const ConfigKey *const *keys = ConfigKey_table(&count);
    for (size_t i = 0; i < count; i++)
        if (keys[i]->reading == CONFIG_READ_BOOL)
            warnAboutSwitch(keys[i]);
}
