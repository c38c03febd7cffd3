// The store's entries as the server reads them (typed, ${VARIABLE} expanded) and changes
// them, every name and value kept storable.
#include "runtime/config_store.h"

#include "runtime/log.h"
#include "runtime/util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {

// The longest name a warning quotes; every name the server reads is far shorter.
constexpr size_t kQuotedNameLimit = 40;
// Expansion stops after this many references, or once the text grows beyond this size:
// a variable whose value refers to itself would otherwise expand without end.
constexpr int kMaxExpansionRounds = 64;
constexpr size_t kMaxExpandedLength = 1 << 20;

bool asciiEqualIgnoringCase(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (ca == '\0')
            return true;
    }
}

// The list's callbacks below run under the store's lock.
int Config_nameMatchesCb(const void *element, const void *key)
{
    return asciiEqualIgnoringCase(static_cast<const ConfigEntry *>(element)->name, static_cast<const char *>(key));
}

void Config_copyValueCb(void *element, void *arg)
{
    *static_cast<char **>(arg) = strdup(static_cast<ConfigEntry *>(element)->value);
}

void Config_freeEntryCb(void *element, void *)
{
    ConfigStore_noteChange(static_cast<ConfigEntry *>(element)->name);
    free(element);
}

// After Config_setString's new entry is appended.
void Config_markChangedCb(void *element, void *)
{
    ConfigStore_noteChange(static_cast<ConfigEntry *>(element)->name);
}

void Config_markDirtyCb(void *, void *)
{
    configStore.dirty = true;
}

void Config_takeOldValueCb(void *element, void *arg)
{
    auto *fresh = static_cast<ConfigEntry *>(arg);
    memcpy(fresh->value, static_cast<ConfigEntry *>(element)->value, sizeof fresh->value);
    free(element);
}

struct TransformCall {
    ConfigTransform transform;
    const void *arg;
};

void Config_applyTransformCb(void *element, void *arg)
{
    auto *entry = static_cast<ConfigEntry *>(element);
    auto *call = static_cast<TransformCall *>(arg);
    call->transform(entry->value, call->arg);
    // Whatever the transform built, the stored value stays one line within its field,
    // without a byte that would make the file no configuration.
    entry->value[sizeof entry->value - 1] = '\0';
    Util_truncateAtControl(entry->value);
    for (char *c = entry->value; *c; c++)
        if (ConfigStore_isForeignByte(static_cast<unsigned char>(*c)))
            *c = '\0';
    ConfigStore_noteChange(entry->name);
}

int Config_readDirtyCb(void *arg)
{
    *static_cast<bool *>(arg) = configStore.dirty;
    return 0;
}

bool nameIsStorable(const char *name, const char *operation)
{
    size_t length = strlen(name);
    if (length >= CONFIG_NAME_SIZE) {
        Log_print(LOG_ERR, "Error, configuration name of %zu characters is too long, %s refused", length, operation);
        return false;
    }
    // Such a name would split into other lines, or another name, when the file is read again
    // (a byte-order mark that begins a line is skipped), make the whole file read as a
    // certificate, a key or a binary, which is refused at the next start, or be a name
    // nobody sees in the file (a control character shows as nothing, "TCPPort\v" as
    // "TCPPort"). An empty name is no setting either.
    bool holdsControl = false;
    for (const char *c = name; *c; c++)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            holdsControl = true;
    if (length == 0 || holdsControl || strchr(name, '=') || name[0] == '#' || strncmp(name, "\xEF\xBB\xBF", 3) == 0 ||
        strncmp(name, CONFIG_PEM_BLOCK_START, sizeof CONFIG_PEM_BLOCK_START - 1) == 0) {
        Log_print(LOG_ERR, "Error, configuration name \"%s\" is not allowed, %s refused", Log_escape(name).c_str(),
                  operation);
        return false;
    }
    return true;
}

// Replaces every occurrence of reference, left to right, resuming after each inserted
// value (an inserted value is looked at again only in the next round). Linear in the
// result, which is refused when it would pass the size bound.
bool replaceReference(std::string &text, const std::string &reference, const char *value)
{
    size_t valueLength = strlen(value);
    size_t count = 0;
    for (size_t at = text.find(reference); at != std::string::npos; at = text.find(reference, at + reference.size()))
        count++;
    if (valueLength > reference.size() &&
        text.size() + count * (valueLength - reference.size()) > kMaxExpandedLength)
        return false;
    std::string result;
    result.reserve(text.size() + count * valueLength);
    size_t from = 0;
    for (size_t at = text.find(reference); at != std::string::npos; at = text.find(reference, from)) {
        result.append(text, from, at - from);
        result.append(value, valueLength);
        from = at + reference.size();
    }
    result.append(text, from, std::string::npos);
    text.swap(result);
    return true;
}

void expandReferences(char *&value, const char *name)
{
    std::string text = value;
    bool changed = false;
    for (int round = 0;; round++) {
        size_t open = text.find("${");
        if (open == std::string::npos)
            break;
        size_t close = text.find('}', open + 2);
        if (close == std::string::npos)
            break;
        std::string variable = text.substr(open + 2, close - open - 2);
        const char *replacement = getenv(variable.c_str());
        if (!replacement) {
            Log_print(LOG_DEBUG, "Did not find environment variable '%s' for property '%s'",
                      Log_escape(variable).c_str(), Log_escape(name).c_str());
            replacement = "";
        }
        if (round == kMaxExpansionRounds || !replaceReference(text, "${" + variable + "}", replacement)) {
            Log_print(LOG_WARNING,
                      "Warning, expansion of property '%s' stopped after %d references, a variable refers to itself",
                      Log_escape(name).c_str(), round);
            break;
        }
        changed = true;
    }
    if (!changed)
        return;
    if (char *copy = strdup(text.c_str())) {
        free(value);
        value = copy;
    }
}

} // namespace

void ConfigStore_noteChange(const char *name)
{
    configStore.dirty = true;
    for (const std::string &known : configStore.unwritten)
        if (asciiEqualIgnoringCase(known.c_str(), name))
            return;
    configStore.unwritten.emplace_back(name);
}

ConfigEntry *ConfigStore_newEntry(const char *name)
{
    auto *entry = static_cast<ConfigEntry *>(calloc(1, sizeof(ConfigEntry)));
    if (entry)
        Util_copyText(entry->name, sizeof entry->name, name);
    return entry;
}

char *Config_getString(const char *name, const char *defaultValue, bool expand)
{
    char *value = nullptr;
    if (configStore.entries)
        SyncList_forEach(configStore.entries, Config_nameMatchesCb, Config_copyValueCb, name, &value, 1);
    if (!value) {
        if (!defaultValue)
            return nullptr;
        value = strdup(defaultValue);
        if (!value)
            return nullptr;
    }
    if (expand)
        expandReferences(value, name);
    return value;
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
    if (!value) {
        Log_print(LOG_ERR, "Error, invalid value for property \"%s\"", Log_escape(name).c_str());
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    long number = strtol(value, &end, 10);
    int result;
    if (end == value) {
        Log_print(LOG_ERR, "Error, property \"%s\" is not a number \"%s\"", Log_escape(name).c_str(),
                  Log_escape(value).c_str());
        result = 0;
    } else if (number > INT_MAX) {
        result = INT_MAX;
    } else if (number < INT_MIN) {
        result = INT_MIN;
    } else {
        result = static_cast<int>(number);
    }
    free(value);
    return result;
}

bool Config_setString(const char *name, const char *value)
{
    if (!configStore.entries || !nameIsStorable(name, "change"))
        return false;
    size_t length = strcspn(value, "\r\n\t");
    if (length >= CONFIG_VALUE_SIZE) {
        Log_print(LOG_ERR, "Error, value of %zu characters for property \"%s\" is too long, change refused", length,
                  Log_escape(name).c_str());
        return false;
    }
    for (size_t i = 0; i < length; i++)
        if (ConfigStore_isForeignByte(static_cast<unsigned char>(value[i]))) {
            Log_print(LOG_ERR, "Error, value for property \"%s\" holds the control character 0x%02X, change refused",
                      Log_escape(name).c_str(), static_cast<unsigned char>(value[i]));
            return false;
        }
    ConfigEntry *entry = ConfigStore_newEntry(name);
    if (!entry)
        return false;
    memcpy(entry->value, value, length);
    SyncList_replace(configStore.entries, Config_nameMatchesCb, Config_freeEntryCb, Config_markChangedCb, name, nullptr,
                     nullptr, entry);
    return true;
}

void Config_modify(const char *name, ConfigTransform transform, const void *arg)
{
    if (!configStore.entries || !nameIsStorable(name, "change"))
        return;
    ConfigEntry *entry = ConfigStore_newEntry(name);
    if (!entry)
        return;
    TransformCall call = {transform, arg};
    SyncList_replace(configStore.entries, Config_nameMatchesCb, Config_takeOldValueCb, Config_applyTransformCb, name, entry,
                     &call, entry);
}

void Config_remove(const char *name)
{
    if (configStore.entries)
        SyncList_removeIf(configStore.entries, Config_nameMatchesCb, Config_freeEntryCb, name, nullptr);
}

std::vector<ConfigEntryName> Config_entryNames(void)
{
    std::vector<ConfigEntryName> names;
    if (configStore.entries)
        SyncList_forEach(
            configStore.entries, [](const void *, const void *) { return 1; },
            [](void *element, void *arg) {
                auto *entry = static_cast<ConfigEntry *>(element);
                static_cast<std::vector<ConfigEntryName> *>(arg)->push_back({entry->name, entry->line});
            },
            nullptr, &names, 0);
    return names;
}

bool Config_nameIsQuotable(const char *name)
{
    size_t length = strlen(name);
    if (length == 0 || length > kQuotedNameLimit || !isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (const char *c = name; *c; c++)
        if (!isalnum(static_cast<unsigned char>(*c)) && !strchr("._- \t", *c))
            return false;
    return true;
}

bool Config_isDirty(void)
{
    bool result = false;
    if (configStore.entries)
        SyncList_forEachIf(configStore.entries, Config_readDirtyCb, nullptr, Config_markDirtyCb, nullptr, &result, nullptr,
                           nullptr, nullptr);
    return result;
}
