// The nickname list: the lookup that names a device, and the list's stored form in the
// configuration value DeviceNicknames, read once at start and rewritten after each change.
#include "protocol/nickname.h"

#include "protocol/nickname_internal.h"
#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/sync_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <vector>

namespace {

// Created by Nickname_start before any connection exists, destroyed by Nickname_stop after
// the last one is gone; the list's own mutex guards its entries.
SyncList *nicknames;

struct NicknameKey {
    uint16_t vendorId;
    uint16_t productId;
    uint32_t address;
    char serial[128];
};

// A serial entry matches by its serial alone, when the device has one; an entry for any
// model names the device at its address; any other names a model, at one address or all.
int Nickname_lookupMatchesCb(const void *element, const void *key)
{
    const auto *e = static_cast<const NicknameEntry *>(element);
    const auto *k = static_cast<const NicknameKey *>(key);
    if (e->vendorId == 0 && k->serial[0] != '\0')
        return strcmp(e->serial, k->serial) == 0;
    if (e->vendorId == NICKNAME_ANY_MODEL && e->productId == NICKNAME_ANY_MODEL && e->address == k->address)
        return 1;
    return e->vendorId == k->vendorId && e->productId == k->productId && (e->address == 0 || e->address == k->address);
}

void Nickname_copyNicknameCb(void *element, void *arg)
{
    const auto *e = static_cast<const NicknameEntry *>(element);
    auto *out = static_cast<char *>(arg);
    size_t length = strnlen(e->nickname, sizeof e->nickname - 1);
    memcpy(out, e->nickname, length);
    out[length] = '\0';
}

void appendEntryText(std::string *text, const NicknameEntry &e)
{
    char line[sizeof e.nickname + sizeof e.serial + 40];
    if (e.serial[0] != '\0')
        snprintf(line, sizeof line, "%s%s,%04x,%04x,%u,", e.nickname, e.serial, 0u, 0u,
                 static_cast<unsigned>(strlen(e.serial)));
    else
        snprintf(line, sizeof line, "%s,%04x,%04x,%u,", e.nickname, e.vendorId, e.productId, e.address);
    *text += line;
}

// Whole entries only: a cut entry would shift every later group of four tokens.
struct StoredText {
    std::string text;
    bool complete = true;
    SyncListPredicate skip; // entries it accepts are left out (a change's matches)
    const void *skipKey;
};

void appendWhole(StoredText *out, const NicknameEntry &e)
{
    std::string entry;
    appendEntryText(&entry, e);
    // The last entry's comma is dropped, so an entry one character longer than the room fits.
    if (out->complete && out->text.size() + entry.size() <= NICKNAME_STORE_LIMIT + 1)
        out->text += entry;
    else
        out->complete = false;
}

void Nickname_appendEntryTextCb(void *element, void *arg)
{
    auto *out = static_cast<StoredText *>(arg);
    if (!out->skip || !out->skip(element, out->skipKey))
        appendWhole(out, *static_cast<const NicknameEntry *>(element));
}

bool parseNumber(const std::string &token, int base, size_t maxDigits, uint64_t limit, uint32_t *out)
{
    if (token.empty() || token.size() > maxDigits)
        return false;
    for (char c : token)
        if (base == 16 ? !isxdigit(static_cast<unsigned char>(c)) : !isdigit(static_cast<unsigned char>(c)))
            return false;
    uint64_t value = strtoull(token.c_str(), nullptr, base);
    if (value > limit)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// One group of four stored tokens as an entry; false when the group is malformed.
bool entryFromTokens(const std::string *tokens, NicknameEntry *e)
{
    *e = NicknameEntry{};
    if (!parseNumber(tokens[1], 16, 8, 0xffff, &e->vendorId) || !parseNumber(tokens[2], 16, 8, 0xffff, &e->productId) ||
        !parseNumber(tokens[3], 10, 10, UINT32_MAX, &e->address))
        return false;
    const std::string &first = tokens[0];
    size_t nicknameLength = first.size();
    if (e->vendorId == 0) {
        // The serial is the last address characters of the first token.
        if (e->address == 0 || e->address >= sizeof e->serial || e->address > first.size())
            return false;
        nicknameLength = first.size() - e->address;
        memcpy(e->serial, first.data() + nicknameLength, e->address);
    }
    if (nicknameLength >= sizeof e->nickname)
        return false;
    memcpy(e->nickname, first.data(), nicknameLength);
    return true;
}

} // namespace

void NicknameList_create(void)
{
    NicknameList_destroy();
    nicknames = SyncList_create();
}

void NicknameList_destroy(void)
{
    if (!nicknames)
        return;
    SyncList *list = nicknames;
    nicknames = nullptr;
    SyncList_clear(list, SyncList_freeElementCb, nullptr);
    SyncList_destroy(list);
}

SyncList *NicknameList_get(void)
{
    return nicknames;
}

void Nickname_lookup(uint32_t address, uint16_t productId, uint16_t vendorId, int, const char *serial, char *out)
{
    if (!nicknames)
        return;
    NicknameKey key = {vendorId, productId, address, {}};
    if (serial)
        snprintf(key.serial, sizeof key.serial, "%s", serial);
    SyncList_forEach(nicknames, Nickname_lookupMatchesCb, Nickname_copyNicknameCb, &key, out, 1);
}

void Nickname_load(void)
{
    char *value = ConfigKey_getString(&CONFIG_DEVICE_NICKNAMES);
    if (!value || !nicknames) {
        free(value);
        return;
    }
    // Split as strtok does: a run of commas is one separator.
    std::vector<std::string> tokens;
    for (const char *p = value; *p;) {
        p += strspn(p, ",");
        size_t length = strcspn(p, ",");
        if (length)
            tokens.emplace_back(p, length);
        p += length;
    }
    free(value);
    for (size_t i = 0; i < tokens.size(); i += 4) {
        if (tokens.size() - i < 4) {
            Log_print(LOG_WARNING, "Warning, DeviceNicknames ends with an incomplete entry \"%s\", skipped",
                      Log_escape(tokens[i]).c_str());
            break;
        }
        auto *entry = static_cast<NicknameEntry *>(calloc(1, sizeof(NicknameEntry)));
        if (!entry)
            break;
        if (!entryFromTokens(&tokens[i], entry)) {
            Log_print(LOG_WARNING, "Warning, malformed DeviceNicknames entry \"%s,%s,%s,%s\" skipped",
                      Log_escape(tokens[i]).c_str(), Log_escape(tokens[i + 1]).c_str(),
                      Log_escape(tokens[i + 2]).c_str(), Log_escape(tokens[i + 3]).c_str());
            free(entry);
            continue;
        }
        SyncList_append(nicknames, entry);
    }
}

std::string NicknameList_storedText(SyncListPredicate skip, const void *skipKey, const NicknameEntry *added,
                                    bool *complete)
{
    StoredText out;
    out.skip = skip;
    out.skipKey = skipKey;
    if (nicknames)
        SyncList_forEach(nicknames, nullptr, Nickname_appendEntryTextCb, nullptr, &out, 0);
    if (added)
        appendWhole(&out, *added);
    if (out.text.size() > 1 && out.text.back() == ',')
        out.text.pop_back();
    if (complete)
        *complete = out.complete;
    return out.text;
}

std::string Nickname_storedText(bool *complete)
{
    return NicknameList_storedText(nullptr, nullptr, nullptr, complete);
}

void Nickname_save(void)
{
    bool complete;
    std::string text = Nickname_storedText(&complete);
    if (!complete)
        Log_print(LOG_WARNING, "Warning, DeviceNicknames holds at most %zu characters, later nicknames are not stored",
                  NICKNAME_STORE_LIMIT);
    Config_setString(CONFIG_DEVICE_NICKNAMES.name, text.c_str());
}
