/*
 * Hands out 16-bit identifiers from one counter guarded by the log's id lock, turns the kernel's
 * generated uuid text into 16 bytes, and formats socket addresses, showing an IPv4-mapped IPv6
 * peer in dotted IPv4 form. The rest are small string, path and file helpers that work in place or
 * return new strings.
 */
#include "runtime/util.h"

#include "runtime/log.h"
#include "runtime/platform.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {
// Shared by Util_nextId and Util_nextIdExcept and only changed between Log_lockIds and
// Log_unlockIds.
uint16_t idCounter = 0;

// Caller holds the id lock; 0 is skipped on wrap, so 65535 advances to 1 and 0 is never returned.
uint16_t advanceLocked(void)
{
    idCounter = static_cast<uint16_t>(idCounter + 1);
    if (idCounter == 0)
        idCounter = 1;
    return idCounter;
}
} // namespace

uint16_t Util_nextId(void)
{
    Log_lockIds();
    uint16_t id = advanceLocked();
    Log_unlockIds();
    return id;
}

// Tries at most 65535 candidates, the count of nonzero ids, so each id is checked once before
// giving up with 0; a null inUse takes the first candidate, and inUse runs with the id lock held.
uint16_t Util_nextIdExcept(int (*inUse)(uint16_t id, void *arg), void *arg)
{
    Log_lockIds();
    uint16_t id = 0;
    for (int tries = 0; tries < 65535; tries++) {
        uint16_t candidate = advanceLocked();
        if (!inUse || !inUse(candidate, arg)) {
            id = candidate;
            break;
        }
    }
    Log_unlockIds();
    return id;
}

// On any failure out is left untouched and an error is logged; otherwise the 36-character text is
// read as hex pairs with dashes skipped.
void Util_generateUuid(uint8_t out[16])
{
    FILE *file = fopen(Platform_path("/proc/sys/kernel/random/uuid").c_str(), "r");
    if (!file) {
        Log_print(3, "Error opening uuid generator");
        return;
    }
    // One byte more than the 36 read, so the text stays terminated.
    char text[37] = {0};
    if (fread(text, 1, 36, file) != 36) {
        Log_print(3, "Error obtaining generated uuid");
        fclose(file);
        return;
    }
    fclose(file);
    uint8_t bytes[16];
    int count = 0;
    int pending = -1;
    for (int i = 0; i < 36 && count < 16; i++) {
        char c = text[i];
        if (c == '-')
            continue;
        if (!isxdigit(static_cast<unsigned char>(c))) {
            Log_print(3, "Error obtaining generated uuid");
            return;
        }
        // Hex digit to its value: 'B' gives 11, '7' gives 7.
        int nibble = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
        if (pending < 0) {
            pending = nibble;
        } else {
            // The earlier digit becomes the high half: pending 1 and nibble 15 give 0x1f.
            bytes[count++] = static_cast<uint8_t>(pending << 4 | nibble);
            pending = -1;
        }
    }
    // Fewer than 32 hex digits in the text.
    if (count != 16) {
        Log_print(3, "Error obtaining generated uuid");
        return;
    }
    memcpy(out, bytes, 16);
}

// Any family other than AF_INET is read as IPv6; returns inet_ntop's result, null when buf is too
// small.
const char *Util_addressToString(const struct sockaddr_storage *address, char *buf, size_t size)
{
    if (address->ss_family == AF_INET) {
        const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(address);
        return inet_ntop(AF_INET, &in4->sin_addr, buf, static_cast<socklen_t>(size));
    }
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
    const uint8_t *bytes = in6->sin6_addr.s6_addr;
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0)
        return inet_ntop(AF_INET, bytes + 12, buf, static_cast<socklen_t>(size));
    return inet_ntop(AF_INET6, &in6->sin6_addr, buf, static_cast<socklen_t>(size));
}

// Returns a malloc'd string the caller frees, an unchanged copy when pattern or replacement is
// null or pattern is empty. The search resumes after the inserted text, so replacing "a" with "aa"
// in "aa" gives "aaaa" rather than looping; if an allocation fails, the string replaced so far is
// returned.
char *Util_replaceAll(const char *src, const char *pattern, const char *replacement)
{
    char *result = strdup(src);
    if (!pattern || !replacement || !*pattern || !result)
        return result;
    size_t patternLength = strlen(pattern);
    size_t replacementLength = strlen(replacement);
    size_t position = 0;
    for (;;) {
        char *found = strstr(result + position, pattern);
        if (!found)
            break;
        size_t before = static_cast<size_t>(found - result);
        size_t after = strlen(found + patternLength);
        char *next = static_cast<char *>(malloc(before + replacementLength + after + 1));
        if (!next)
            break;
        memcpy(next, result, before);
        memcpy(next + before, replacement, replacementLength);
        memcpy(next + before + replacementLength, found + patternLength, after + 1);
        free(result);
        result = next;
        position = before + replacementLength;
    }
    return result;
}

// readlink does not terminate buf; the result is the byte count or -1.
int Util_exePath(char *buf, size_t size)
{
    return static_cast<int>(readlink("/proc/self/exe", buf, size));
}

std::string Util_absolutePath(const char *path)
{
    if (path[0] == '/' || path[0] == '\0')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    // No separator is added when the working directory is the root: "/" and "x" give "/x".
    return std::string(cwd) + (strcmp(cwd, "/") == 0 ? "" : "/") + path;
}

void Util_replaceChar(char *s, char from, char to)
{
    for (; *s; s++)
        if (*s == from)
            *s = to;
}

void Util_replaceCharChecked(char *s, char from, char to)
{
    if (s)
        Util_replaceChar(s, from, to);
}

// Cuts at the first CR, LF or tab.
void Util_truncateAtControl(char *s)
{
    s[strcspn(s, "\r\n\t")] = '\0';
}

char *Util_stripNewline(char *s)
{
    if (s)
        s[strcspn(s, "\n")] = '\0';
    return s;
}

char *Util_toUpper(char *s)
{
    if (s)
        for (char *p = s; *p; p++)
            if (*p >= 'a' && *p <= 'z')
                *p = static_cast<char>(*p - 'a' + 'A');
    return s;
}

bool Util_endsWith(const char *s, const char *suffix)
{
    if (!s || !suffix)
        return false;
    size_t length = strlen(s), suffixLength = strlen(suffix);
    // The length check comes first so the pointer never goes before s; an empty suffix matches.
    return suffixLength <= length && memcmp(s + length - suffixLength, suffix, suffixLength) == 0;
}

const char *Util_baseName(const char *path)
{
    if (!path)
        return nullptr;
    const char *slash = strrchr(path, '/');
    // A path ending in '/' yields an empty name.
    return slash ? slash + 1 : path;
}

bool Util_fileExists(const char *path)
{
    return access(path, F_OK) == 0;
}

bool Util_dirExists(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir)
        return false;
    closedir(dir);
    return true;
}

bool Util_isRoot(void)
{
    return geteuid() == 0;
}

void Util_copyText(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return;
    // strnlen stops at size-1, so src need not end within size: size 4 and "hello" give "hel".
    size_t length = src ? strnlen(src, size - 1) : 0;
    if (length)
        memcpy(dst, src, length);
    dst[length] = '\0';
}

std::vector<std::string> Util_listItems(const char *value)
{
    std::vector<std::string> items;
    // "a,,b" gives "a" and "b"; a trailing comma adds nothing.
    for (const char *p = value; p && *p;) {
        size_t length = strcspn(p, ",");
        if (length)
            items.emplace_back(p, length);
        p += length;
        if (*p == ',')
            p++;
    }
    return items;
}
