// Minimal store: loads config.ini and answers reads. Expansion, the writer thread and
// atomic rewrites come with the full store.
#include "runtime/config.h"

#include "runtime/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <utility>
#include <vector>

namespace {
std::vector<std::pair<std::string, std::string>> entries;
std::string configPath = "config.ini";

const std::string *lookup(const char *name)
{
    for (const auto &entry : entries)
        if (strcasecmp(entry.first.c_str(), name) == 0)
            return &entry.second;
    return nullptr;
}
} // namespace

int Config_load(const char *path, bool)
{
    if (path)
        configPath = path;
    FILE *file = fopen(configPath.c_str(), "r");
    if (!file)
        return 1;
    char line[4163];
    while (fgets(line, sizeof line, file)) {
        if (line[0] == '#')
            continue;
        char *equals = strchr(line, '=');
        if (!equals)
            continue;
        *equals = '\0';
        Util_truncateAtControl(equals + 1);
        entries.emplace_back(line, equals + 1);
    }
    fclose(file);
    return 1;
}

const char *Config_getPath(void)
{
    return configPath.c_str();
}

char *Config_getString(const char *name, const char *defaultValue, bool)
{
    const std::string *value = lookup(name);
    if (value)
        return strdup(value->c_str());
    return defaultValue ? strdup(defaultValue) : nullptr;
}

bool Config_getBool(const char *name, const char *defaultValue)
{
    char *value = Config_getString(name, defaultValue, true);
    bool result = value && strcmp(value, "1") == 0;
    free(value);
    return result;
}

int Config_getInt(const char *name, const char *defaultValue)
{
    char *value = Config_getString(name, defaultValue, true);
    int result = value ? atoi(value) : 0;
    free(value);
    return result;
}

void Config_setString(const char *name, const char *value)
{
    Config_remove(name);
    entries.emplace_back(name, value);
}

void Config_modify(const char *name, ConfigTransform transform, const void *arg)
{
    char value[4096] = {0};
    if (const std::string *old = lookup(name))
        Util_copyText(value, sizeof value, old->c_str());
    transform(value, arg);
    Config_setString(name, value);
}

void Config_remove(const char *name)
{
    std::erase_if(entries, [name](const auto &entry) { return strcasecmp(entry.first.c_str(), name) == 0; });
}

void Config_flush(void)
{
}

int Config_startWriter(void)
{
    return 0;
}

void Config_shutdown(void)
{
    entries.clear();
}
