// The configuration store. Entries live in a SyncList in file order, later changes at
// the end; the list's mutex is the store's lock and every callback below runs under it.
#include "runtime/config.h"

#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/sync_list.h"
#include "runtime/thread.h"
#include "runtime/util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The file is read whole, and a file larger than this is refused: a configuration path
// that names a log, an image or a growing file must not be read until memory runs out.
constexpr size_t kMaxFileSize = 4u << 20;
// A kept copy is not replaced while a name is free: the next free "<file>.bak.N" is used,
// up to this N. Once every name is taken the oldest copy gives way, so that no number
// of kept copies can stop the file from being written.
constexpr int kMaxKeptCopies = 999;
// A line that begins one of these is a PEM block (a certificate or a private key): no
// configuration holds one, and a file that does was named by mistake.
constexpr std::string_view kPemBlockStart = "-----BEGIN";
// The longest name a warning quotes; every name the server reads is far shorter.
constexpr size_t kQuotedNameLimit = 40;
// Warnings about single lines per load; a file that is no configuration at all (a binary
// named by mistake) would otherwise fill the log with one line for each of its lines.
constexpr unsigned kMaxLineWarnings = 20;
// Expansion stops after this many references, or once the text grows beyond this size:
// a variable whose value refers to itself would otherwise expand without end.
constexpr int kMaxExpansionRounds = 64;
constexpr size_t kMaxExpandedLength = 1 << 20;
constexpr int kWriterPeriodSeconds = 5;

SyncList *entries;
char configPath[PATH_MAX];
// Read and written only under the entries' mutex.
bool dirty;
int lastFlushErrno;
// The file's bytes as the server last read or wrote them (none: it was absent at load),
// and the bytes last kept as the backup: a file that differs from both was edited by
// hand while the server ran and is kept before a rewrite replaces it.
std::optional<std::string> knownText;
std::optional<std::string> backedUpText;
// Whether knownText, as read at load, holds something a rewrite from memory drops
// (comments, lines without "=" or too long, text cut from a value, a byte-order mark):
// its first rewrite keeps the file first.
bool knownTextIsLossy;
// Why the last Config_load failed, for the line start-up prints.
std::string loadFailure;

Thread writer;
std::mutex writerMutex;
std::condition_variable writerWake;
bool writerStop;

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
    free(element);
    dirty = true;
}

void Config_markDirtyCb(void *, void *)
{
    dirty = true;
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
    // Whatever the transform built, the stored value stays one line within its field.
    entry->value[sizeof entry->value - 1] = '\0';
    Util_truncateAtControl(entry->value);
    dirty = true;
}

int Config_readDirtyCb(void *arg)
{
    *static_cast<bool *>(arg) = dirty;
    return 0;
}

// One rewrite of the file: a temporary file in the target's directory, renamed over the
// target once every byte is written and synced.
struct FlushState {
    std::string target;
    std::string temporary;
    std::string text; // the lines written
    int fd = -1;
    int error = 0;
    const char *step = "";
};

const char *fileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// The whole of the regular file at path. 0, or an errno with reason set: a directory is
// EISDIR, any other file that is not a regular one (a FIFO would block the read, a device
// never end it) EINVAL, a file above kMaxFileSize EFBIG.
int readRegularFile(const std::string &path, std::string &text, std::string &reason)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        reason = strerror(err);
        return err;
    }
    struct stat info;
    int err = 0;
    if (fstat(fd, &info) != 0) {
        err = errno;
        reason = strerror(err);
    } else if (S_ISDIR(info.st_mode)) {
        err = EISDIR;
        reason = strerror(err);
    } else if (!S_ISREG(info.st_mode)) {
        err = EINVAL;
        reason = std::string("not a regular file (") + fileKind(info.st_mode) + ")";
    }
    text.clear();
    char buffer[8192];
    while (!err) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            err = errno;
            reason = strerror(err);
        } else if (got == 0) {
            break;
        } else if (text.size() + static_cast<size_t>(got) > kMaxFileSize) {
            err = EFBIG;
            reason = "larger than " + std::to_string(kMaxFileSize) + " bytes";
        } else {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return err;
}

// The whole file at path; none when it cannot be read (absent, for one) or is no regular file.
std::optional<std::string> readWholeFile(const std::string &path)
{
    std::string text, reason;
    if (readRegularFile(path, text, reason) != 0)
        return std::nullopt;
    return text;
}

std::string directoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Keeps text beside target as "<target>.bak", or the first "<target>.bak.N" that is free
// or already holds the same text, with the owner and mode of like. While a name is free a
// copy kept before is never replaced: each is linked into place, which fails on a name
// that exists. When all are taken, the copy modified longest ago is replaced (replaced
// set). 0 with kept set, or the errno of the step that failed.
int keepCopy(const std::string &target, const std::string &text, const struct stat &like, std::string &kept,
             bool &replaced)
{
    replaced = false;
    std::string temporary = directoryOf(target) + "/.config.ini.bak.XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return errno;
    int err = 0;
    if (fchmod(fd, like.st_mode & 07777) != 0 || (fchown(fd, like.st_uid, like.st_gid) != 0 && errno != EPERM) ||
        Util_writeAll(fd, text.data(), text.size()) != text.size() || fsync(fd) != 0)
        err = errno ? errno : EIO;
    if (close(fd) != 0 && !err)
        err = errno;
    std::string oldest;
    struct timespec oldestTime = {};
    for (int n = 0; !err; n++) {
        if (n > kMaxKeptCopies) {
            // rename replaces the oldest copy in one step: no moment without it or the new one.
            if (oldest.empty())
                err = EEXIST;
            else if (rename(temporary.c_str(), oldest.c_str()) != 0)
                err = errno;
            else {
                kept = oldest;
                replaced = true;
            }
            break;
        }
        std::string candidate = target + ".bak" + (n == 0 ? "" : "." + std::to_string(n));
        if (link(temporary.c_str(), candidate.c_str()) == 0) {
            kept = candidate;
            break;
        }
        if (errno != EEXIST) {
            err = errno;
            break;
        }
        if (readWholeFile(candidate) == text) {
            kept = candidate;
            break;
        }
        struct stat info;
        if (lstat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            (oldest.empty() || info.st_mtim.tv_sec < oldestTime.tv_sec ||
             (info.st_mtim.tv_sec == oldestTime.tv_sec && info.st_mtim.tv_nsec < oldestTime.tv_nsec))) {
            oldest = candidate;
            oldestTime = info.st_mtim;
        }
    }
    unlink(temporary.c_str());
    return err;
}

// Before a rewrite, which writes the entries alone: a file that is no longer what the
// server last read or wrote holds an administrator's edits, and a file as read at load
// may hold text the rewrite drops (a file named by mistake, a PEM file for one, would be
// lost whole). Either is kept first (keepCopy) with a warning naming both files. False
// when it could not be kept (the rewrite must wait).
bool keepBeforeRewrite(FlushState &state)
{
    std::string text, reason;
    int readError = readRegularFile(state.target, text, reason);
    if (readError == EFBIG) {
        // Grown past what is read while the server ran: too large to keep, and not to be lost.
        state.error = EFBIG;
        state.step = "keeping the file";
        return false;
    }
    std::optional<std::string> onDisk;
    if (readError == 0)
        onDisk = std::move(text);
    if (!onDisk || onDisk == backedUpText)
        return true;
    bool edited = onDisk != knownText;
    if (!edited && !knownTextIsLossy)
        return true;
    struct stat like;
    std::string kept;
    bool replaced = false;
    state.error = stat(state.target.c_str(), &like) != 0 ? errno : keepCopy(state.target, *onDisk, like, kept, replaced);
    if (state.error) {
        state.step = "keeping the file";
        return false;
    }
    backedUpText = onDisk;
    if (replaced)
        Log_print(LOG_WARNING, "Warning, every name for a kept copy of %s is taken (up to .bak.%d); the oldest, %s, "
                               "is replaced",
                  configPath, kMaxKeptCopies, kept.c_str());
    if (edited)
        Log_print(LOG_WARNING, "Warning, %s was changed since the server read or wrote it; that file is kept as %s before the "
                     "server rewrites %s",
                  configPath, kept.c_str(), configPath);
    else
        Log_print(LOG_WARNING, "Warning, %s holds text a rewrite drops (comments, lines without \"=\" or text cut from a "
                     "value); that file is kept as %s before the server rewrites %s",
                  configPath, kept.c_str(), configPath);
    return true;
}

void reportFlushError(const FlushState &state)
{
    // A disk that stays full would otherwise log every writer round.
    if (state.error == lastFlushErrno)
        return;
    lastFlushErrno = state.error;
    Log_print(LOG_ERR, "Error %d updating %s, %s", state.error, configPath, strerror(state.error));
    Log_print(LOG_ERR, "The configuration change stays pending (%s failed); %s is unchanged", state.step, configPath);
}

std::string resolveTarget(void)
{
    // Renaming over a symbolic link would replace the link: write where it points.
    char resolved[PATH_MAX];
    if (realpath(configPath, resolved))
        return resolved;
    return configPath;
}

int Config_openIfDirtyCb(void *arg)
{
    auto *state = static_cast<FlushState *>(arg);
    if (!dirty)
        return 0;
    state->target = resolveTarget();
    if (!keepBeforeRewrite(*state)) {
        reportFlushError(*state);
        return 0;
    }
    state->temporary = directoryOf(state->target) + "/.config.ini.XXXXXX";
    // mkstemp creates the file with mode 0600: a new config.ini stays private to its owner.
    state->fd = mkstemp(state->temporary.data());
    if (state->fd < 0) {
        state->error = errno;
        state->step = "creating the temporary file";
        reportFlushError(*state);
        return 0;
    }
    struct stat existing;
    if (stat(state->target.c_str(), &existing) == 0) {
        if (fchmod(state->fd, existing.st_mode & 07777) != 0 ||
            (fchown(state->fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)) {
            state->error = errno;
            state->step = "copying the file's mode";
        }
    }
    return 1;
}

void Config_writeEntryCb(void *element, void *arg)
{
    auto *state = static_cast<FlushState *>(arg);
    if (state->error)
        return;
    auto *entry = static_cast<ConfigEntry *>(element);
    std::string line = std::string(entry->name) + "=" + entry->value + "\n";
    if (Util_writeAll(state->fd, line.data(), line.size()) != line.size()) {
        state->error = errno;
        state->step = "writing";
        return;
    }
    state->text += line;
}

void Config_closeFileCb(void *arg)
{
    auto *state = static_cast<FlushState *>(arg);
    if (!state->error && fsync(state->fd) != 0) {
        state->error = errno;
        state->step = "syncing";
    }
    if (close(state->fd) != 0 && !state->error) {
        state->error = errno;
        state->step = "closing";
    }
    if (!state->error && rename(state->temporary.c_str(), state->target.c_str()) != 0) {
        state->error = errno;
        state->step = "renaming";
    }
    if (state->error) {
        unlink(state->temporary.c_str());
        reportFlushError(*state);
        return;
    }
    // The rename itself reaches the disk with the directory.
    int dirFd = open(directoryOf(state->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    knownText = std::move(state->text);
    knownTextIsLossy = false;
    dirty = false;
    lastFlushErrno = 0;
}

bool nameIsStorable(const char *name, const char *operation)
{
    size_t length = strlen(name);
    if (length >= CONFIG_NAME_SIZE) {
        Log_print(LOG_ERR, "Error, configuration name of %zu characters is too long, %s refused", length, operation);
        return false;
    }
    // Such a name would split into other lines, or another name, when the file is read again
    // (a byte-order mark is skipped when it starts the file).
    if (strpbrk(name, "=\r\n\t") || name[0] == '#' || strncmp(name, "\xEF\xBB\xBF", 3) == 0) {
        Log_print(LOG_ERR, "Error, configuration name \"%s\" is not allowed, %s refused", Log_escape(name).c_str(),
                  operation);
        return false;
    }
    return true;
}

ConfigEntry *newEntry(const char *name)
{
    auto *entry = static_cast<ConfigEntry *>(calloc(1, sizeof(ConfigEntry)));
    if (entry)
        Util_copyText(entry->name, sizeof entry->name, name);
    return entry;
}

std::string lowerCase(std::string_view text)
{
    std::string lowered(text);
    for (char &c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// The state of one load: where each name was first set, for the warning on a second line,
// and the line warnings given.
struct FileParse {
    std::map<std::string, unsigned> firstLine;
    unsigned warnings = 0;
    // Whether one more line warning may be logged.
    bool warnAgain() { return ++warnings <= kMaxLineWarnings; }
};

// One line of the file, read whole whatever its length, without its line feed.
void parseLine(std::string_view line, unsigned lineNumber, FileParse &parse)
{
    // A NUL ends the line's text, as it would for any reader of a text file.
    if (size_t nul = line.find('\0'); nul != std::string_view::npos) {
        line = line.substr(0, nul);
        knownTextIsLossy = true;
    }
    size_t length = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
    if (!line.empty() && line[0] == '#') {
        knownTextIsLossy = true;
        return;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            return;
        knownTextIsLossy = true;
        // Its text is never shown: a file named by mistake may hold a key or a password.
        if (parse.warnAgain())
            Log_print(LOG_WARNING, "Warning, line %u of %s has no \"=\" and is ignored", lineNumber, configPath);
        return;
    }
    std::string_view name = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    size_t cut = value.find_first_of("\r\n\t");
    if (cut != std::string_view::npos) {
        // A line end of CR LF drops nothing; any other text after the cut is lost.
        if (cut + 1 < value.size() || value[cut] != '\r')
            knownTextIsLossy = true;
        value = value.substr(0, cut);
    }
    if (name.size() >= CONFIG_NAME_SIZE || value.size() >= CONFIG_VALUE_SIZE) {
        knownTextIsLossy = true;
        if (parse.warnAgain())
            Log_print(LOG_WARNING,
                      "Warning, line %u of %s is skipped: its %zu characters are too long for a setting (a name "
                      "holds at most %d characters, a value %d)",
                      lineNumber, configPath, length, CONFIG_NAME_SIZE - 1, CONFIG_VALUE_SIZE - 1);
        return;
    }
    std::string nameText(name);
    auto [first, isNew] = parse.firstLine.emplace(lowerCase(name), lineNumber);
    if (!isNew && parse.warnAgain()) {
        if (Config_nameIsQuotable(nameText.c_str()))
            Log_print(LOG_WARNING,
                      "Warning, %s is set twice in %s, in line %u and in line %u; the value of line %u is used",
                      Log_escape(nameText).c_str(), configPath, first->second, lineNumber, first->second);
        else
            Log_print(LOG_WARNING, "Warning, line %u of %s sets the name of line %u again; the value of line %u is used",
                      lineNumber, configPath, first->second, first->second);
    }
    // A name the server does not read (a custom event, an old key) is written back by a
    // rewrite like any other: it loses nothing.
    ConfigEntry *entry = newEntry(nameText.c_str());
    if (!entry)
        return;
    entry->line = lineNumber;
    memcpy(entry->value, value.data(), value.size());
    SyncList_append(entries, entry);
}

// The number of the first line that begins a PEM block, or 0 when none does.
unsigned pemBlockLine(const std::string &text)
{
    unsigned lineNumber = 1;
    for (size_t at = 0; at < text.size(); lineNumber++) {
        size_t newline = text.find('\n', at);
        std::string_view line = std::string_view(text).substr(at, newline == std::string::npos ? std::string::npos
                                                                                               : newline - at);
        if (lineNumber == 1 && line.substr(0, 3) == "\xEF\xBB\xBF")
            line.remove_prefix(3);
        if (line.substr(0, kPemBlockStart.size()) == kPemBlockStart)
            return lineNumber;
        if (newline == std::string::npos)
            break;
        at = newline + 1;
    }
    return 0;
}

// The file's lines in order: each line is read whole, so text deep in a long line (a
// comment, for one) can never start a setting of its own.
void parseText(const std::string &text)
{
    static const char kByteOrderMark[] = "\xEF\xBB\xBF";
    size_t at = 0;
    if (text.compare(0, 3, kByteOrderMark) == 0) {
        Log_print(LOG_WARNING, "Warning, %s starts with a UTF-8 byte-order mark, which is skipped", configPath);
        knownTextIsLossy = true;
        at = 3;
    }
    FileParse parse;
    for (unsigned lineNumber = 1; at < text.size(); lineNumber++) {
        size_t newline = text.find('\n', at);
        size_t end = newline == std::string::npos ? text.size() : newline;
        parseLine(std::string_view(text).substr(at, end - at), lineNumber, parse);
        at = end + 1;
    }
    if (parse.warnings > kMaxLineWarnings)
        Log_print(LOG_WARNING, "Warning, %u more lines of %s are ignored or repeat a setting; is it a configuration file?",
                  parse.warnings - kMaxLineWarnings, configPath);
}

// The file holds commands run as root and the administration password: one the probe
// creates is private to its owner (0600) whatever the umask says.
bool probeWritable(const std::string &candidate)
{
    int fd = open(candidate.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The umask may have taken bits away from 0600; none is added beyond it.
        fchmod(fd, 0600);
    } else if (errno == EEXIST) {
        // O_NONBLOCK: a FIFO without a reader fails at once instead of blocking the start.
        fd = open(candidate.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
    if (fd < 0)
        return false;
    struct stat info;
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    return regular;
}

void locateFile(std::string &path)
{
    char exe[1024];
    int length = Util_exePath(exe, sizeof exe);
    if (length <= 0) {
        int err = errno;
        Log_print(LOG_WARNING, "Warning, cannot lookup the exe path, %d (%s) (defaulting to HOME)", err, strerror(err));
    } else {
        std::string link(exe, static_cast<size_t>(length));
        size_t slash = link.rfind('/');
        std::string candidate = slash == std::string::npos ? "config.ini" : link.substr(0, slash) + "/config.ini";
        // Opening for appending proves the file can be written, and creates it when missing.
        if (probeWritable(candidate)) {
            path = candidate;
            return;
        }
    }
    if (const char *home = getenv("HOME")) {
        path = std::string(home) + "/config.ini";
        return;
    }
    Log_print(LOG_WARNING, "Warning, tried finding HOME directory but that also failed, config.ini will be loaded from pwd");
    path = "config.ini";
}

void makeAbsolute(std::string &path)
{
    if (path.empty())
        return;
    std::string absolute = Util_absolutePath(path.c_str());
    if (absolute[0] != '/') {
        int err = errno;
        Log_print(LOG_WARNING, "Warning, cannot make configuration path %s absolute, %d (%s)", path.c_str(), err,
                  strerror(err));
        return;
    }
    path = absolute;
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

void writerLoop(void)
{
    std::unique_lock<std::mutex> lock(writerMutex);
    while (!writerStop) {
        writerWake.wait_for(lock, std::chrono::seconds(kWriterPeriodSeconds), [] { return writerStop; });
        lock.unlock();
        Config_flush();
        lock.lock();
    }
}

} // namespace

int Config_load(const char *path, bool verbose)
{
    std::string chosen;
    if (path)
        chosen = path;
    else
        locateFile(chosen);
    makeAbsolute(chosen);
    if (chosen.size() >= sizeof configPath) {
        Log_print(LOG_ERR, "Error, configuration path of %zu characters is too long", chosen.size());
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(configPath, chosen.c_str(), chosen.size() + 1);
    if (entries)
        SyncList_clear(entries, SyncList_freeElementCb, nullptr);
    else
        entries = SyncList_create();
    dirty = false;
    lastFlushErrno = 0;
    knownText.reset();
    backedUpText.reset();
    knownTextIsLossy = false;
    loadFailure.clear();
    std::string text;
    int err = readRegularFile(configPath, text, loadFailure);
    if (err == ENOENT) {
        // Nothing is created here: the first rewrite after a change makes the file.
        if (verbose)
            Log_print(LOG_INFO, "Creating default configuration %s", configPath);
        loadFailure.clear();
        return 1;
    }
    if (err) {
        if (err == EINVAL || err == EFBIG)
            Log_print(LOG_ERR, "Error loading config file %s, (%s)", configPath, loadFailure.c_str());
        else
            Log_print(LOG_ERR, "Error %d loading config file %s, (%s)", err, configPath, loadFailure.c_str());
        errno = err;
        return 0;
    }
    // Read as settings, a key's lines would be warned about and the server would run on
    // the defaults: such a file is refused whole, and no line of it is shown.
    if (unsigned line = pemBlockLine(text)) {
        loadFailure = "line " + std::to_string(line) + " begins a PEM block (a certificate or a key): it is no "
                      "configuration file";
        Log_print(LOG_ERR, "Error loading config file %s, (%s)", configPath, loadFailure.c_str());
        errno = EINVAL;
        return 0;
    }
    if (verbose)
        Log_print(LOG_INFO, "Using configuration %s", configPath);
    parseText(text);
    knownText = std::move(text);
    return 1;
}

const char *Config_loadFailure(void)
{
    return loadFailure.c_str();
}

const char *Config_getPath(void)
{
    return configPath;
}

char *Config_getString(const char *name, const char *defaultValue, bool expand)
{
    char *value = nullptr;
    if (entries)
        SyncList_forEach(entries, Config_nameMatchesCb, Config_copyValueCb, name, &value, 1);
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
    if (!entries || !nameIsStorable(name, "change"))
        return false;
    size_t length = strcspn(value, "\r\n\t");
    if (length >= CONFIG_VALUE_SIZE) {
        Log_print(LOG_ERR, "Error, value of %zu characters for property \"%s\" is too long, change refused", length,
                  Log_escape(name).c_str());
        return false;
    }
    ConfigEntry *entry = newEntry(name);
    if (!entry)
        return false;
    memcpy(entry->value, value, length);
    SyncList_replace(entries, Config_nameMatchesCb, Config_freeEntryCb, Config_markDirtyCb, name, nullptr, nullptr,
                     entry);
    return true;
}

void Config_modify(const char *name, ConfigTransform transform, const void *arg)
{
    if (!entries || !nameIsStorable(name, "change"))
        return;
    ConfigEntry *entry = newEntry(name);
    if (!entry)
        return;
    TransformCall call = {transform, arg};
    SyncList_replace(entries, Config_nameMatchesCb, Config_takeOldValueCb, Config_applyTransformCb, name, entry,
                     &call, entry);
}

void Config_remove(const char *name)
{
    if (entries)
        SyncList_removeIf(entries, Config_nameMatchesCb, Config_freeEntryCb, name, nullptr);
}

void Config_flush(void)
{
    if (!entries)
        return;
    FlushState state;
    SyncList_forEachIf(entries, Config_openIfDirtyCb, nullptr, Config_writeEntryCb, Config_closeFileCb, &state,
                       nullptr, &state, &state);
}

std::vector<ConfigEntryName> Config_entryNames(void)
{
    std::vector<ConfigEntryName> names;
    if (entries)
        SyncList_forEach(
            entries, [](const void *, const void *) { return 1; },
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
    if (entries)
        SyncList_forEachIf(entries, Config_readDirtyCb, nullptr, Config_markDirtyCb, nullptr, &result, nullptr,
                           nullptr, nullptr);
    return result;
}

int Config_startWriter(void)
{
    if (writer.joinable())
        return 0;
    {
        std::lock_guard<std::mutex> lock(writerMutex);
        writerStop = false;
    }
    try {
        writer = Thread(writerLoop);
    } catch (const std::system_error &error) {
        return error.code().value();
    }
    return 0;
}

void Config_shutdown(void)
{
    if (writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(writerMutex);
            writerStop = true;
        }
        writerWake.notify_all();
        writer.join();
    }
    Config_flush();
    if (entries) {
        SyncList_clear(entries, SyncList_freeElementCb, nullptr);
        SyncList_destroy(entries);
        entries = nullptr;
    }
}
