// Loading config.ini into the store: the file is located, read whole, refused when it is
// no configuration, and parsed line by line into entries.
#include "runtime/config_store.h"

#include "runtime/log.h"
#include "runtime/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

ConfigStore configStore;

namespace {

// The file is read whole, and a file larger than this is refused: a configuration path
// that names a log, an image or a growing file must not be read until memory runs out.
constexpr size_t kMaxFileSize = 4u << 20;
constexpr std::string_view kPemBlockStart = CONFIG_PEM_BLOCK_START;
// Warnings about single lines per load; a file that is no configuration at all (a binary
// named by mistake) would otherwise fill the log with one line for each of its lines.
constexpr unsigned kMaxLineWarnings = 20;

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

std::string lowerCase(std::string_view text)
{
    std::string lowered(text);
    for (char &c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// The state of one load: where each name was first set, for the warning on a second line,
// the line warnings given, and whether a rewrite from the entries would drop text of the file.
struct FileParse {
    std::map<std::string, unsigned> firstLine;
    unsigned warnings = 0;
    bool rewriteDropsText = false;
    // Whether one more line warning may be logged.
    bool warnAgain() { return ++warnings <= kMaxLineWarnings; }
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Drops the byte-order marks that begin line; whether there was one.
bool skipByteOrderMarks(std::string_view &line)
{
    bool skipped = false;
    while (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        line.remove_prefix(kByteOrderMark.size());
        skipped = true;
    }
    return skipped;
}

// One line of the file, read whole whatever its length, without its line feed.
void parseLine(std::string_view line, unsigned lineNumber, FileParse &parse)
{
    // A mark that begins a line (files joined together) is no part of a name: kept, it
    // would be skipped as the file's own mark once a rewrite put the line first, and the
    // setting would then read as another.
    if (skipByteOrderMarks(line)) {
        parse.rewriteDropsText = true;
        if (parse.warnAgain())
            Log_print(LOG_WARNING, "Warning, line %u of %s begins with a UTF-8 byte-order mark, which is skipped",
                      lineNumber, configStore.path);
    }
    size_t length = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
    if (!line.empty() && line[0] == '#') {
        parse.rewriteDropsText = true;
        return;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos)
            return;
        parse.rewriteDropsText = true;
        // Its text is never shown: a file named by mistake may hold a key or a password.
        if (parse.warnAgain())
            Log_print(LOG_WARNING, "Warning, line %u of %s has no \"=\" and is ignored", lineNumber, configStore.path);
        return;
    }
    std::string_view name = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    size_t cut = value.find_first_of("\r\n\t");
    if (cut != std::string_view::npos) {
        // A line end of CR LF drops nothing; any other text after the cut is lost.
        if (cut + 1 < value.size() || value[cut] != '\r')
            parse.rewriteDropsText = true;
        value = value.substr(0, cut);
    }
    if (name.size() >= CONFIG_NAME_SIZE || value.size() >= CONFIG_VALUE_SIZE) {
        parse.rewriteDropsText = true;
        if (parse.warnAgain())
            Log_print(LOG_WARNING,
                      "Warning, line %u of %s is skipped: its %zu characters are too long for a setting (a name "
                      "holds at most %d characters, a value %d)",
                      lineNumber, configStore.path, length, CONFIG_NAME_SIZE - 1, CONFIG_VALUE_SIZE - 1);
        return;
    }
    std::string nameText(name);
    auto [first, isNew] = parse.firstLine.emplace(lowerCase(name), lineNumber);
    if (!isNew && parse.warnAgain()) {
        if (Config_nameIsQuotable(nameText.c_str()))
            Log_print(LOG_WARNING,
                      "Warning, %s is set twice in %s, in line %u and in line %u; the value of line %u is used",
                      Log_escape(nameText).c_str(), configStore.path, first->second, lineNumber, first->second);
        else
            Log_print(LOG_WARNING, "Warning, line %u of %s sets the name of line %u again; the value of line %u is used",
                      lineNumber, configStore.path, first->second, first->second);
    }
    // A name the server does not read (a custom event, an old key) is written back by a
    // rewrite like any other: it loses nothing.
    ConfigEntry *entry = ConfigStore_newEntry(nameText.c_str());
    if (!entry)
        return;
    entry->line = lineNumber;
    memcpy(entry->value, value.data(), value.size());
    SyncList_append(configStore.entries, entry);
}

// The number of the first line that begins a PEM block, or 0 when none does.
unsigned pemBlockLine(const std::string &text)
{
    unsigned lineNumber = 1;
    for (size_t at = 0; at < text.size(); lineNumber++) {
        size_t newline = text.find('\n', at);
        std::string_view line = std::string_view(text).substr(at, newline == std::string::npos ? std::string::npos
                                                                                               : newline - at);
        skipByteOrderMarks(line);
        if (line.substr(0, kPemBlockStart.size()) == kPemBlockStart)
            return lineNumber;
        if (newline == std::string::npos)
            break;
        at = newline + 1;
    }
    return 0;
}

// The first byte no configuration holds (ConfigStore_isForeignByte) and its line, or none.
std::optional<std::pair<unsigned char, unsigned>> foreignByte(const std::string &text)
{
    unsigned lineNumber = 1;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (ConfigStore_isForeignByte(byte))
            return std::make_pair(byte, lineNumber);
        if (byte == '\n')
            lineNumber++;
    }
    return std::nullopt;
}

// The file's lines in order: each line is read whole, so text deep in a long line (a
// comment, for one) can never start a setting of its own. Returns whether a rewrite from
// the entries would drop text of the file.
bool parseText(const std::string &text)
{
    FileParse parse;
    size_t at = 0;
    if (text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
        Log_print(LOG_WARNING, "Warning, %s starts with a UTF-8 byte-order mark, which is skipped", configStore.path);
        parse.rewriteDropsText = true;
        at = kByteOrderMark.size();
    }
    for (unsigned lineNumber = 1; at < text.size(); lineNumber++) {
        size_t newline = text.find('\n', at);
        size_t end = newline == std::string::npos ? text.size() : newline;
        parseLine(std::string_view(text).substr(at, end - at), lineNumber, parse);
        at = end + 1;
    }
    if (parse.warnings > kMaxLineWarnings)
        Log_print(LOG_WARNING, "Warning, %u more lines of %s are ignored or repeat a setting; is it a configuration file?",
                  parse.warnings - kMaxLineWarnings, configStore.path);
    return parse.rewriteDropsText;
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

} // namespace

int ConfigStore_readFile(const std::string &path, std::string &text, std::string &reason)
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


int Config_load(const char *path, bool verbose)
{
    std::string chosen;
    if (path)
        chosen = path;
    else
        locateFile(chosen);
    makeAbsolute(chosen);
    if (chosen.size() >= sizeof configStore.path) {
        Log_print(LOG_ERR, "Error, configuration path of %zu characters is too long", chosen.size());
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(configStore.path, chosen.c_str(), chosen.size() + 1);
    if (configStore.entries)
        SyncList_clear(configStore.entries, SyncList_freeElementCb, nullptr);
    else
        configStore.entries = SyncList_create();
    configStore.dirty = false;
    configStore.unwritten.clear();
    configStore.lastFlushErrno = 0;
    configStore.known = {};
    configStore.backedUpText.reset();
    configStore.loadFailure.clear();
    std::string text;
    int err = ConfigStore_readFile(configStore.path, text, configStore.loadFailure);
    if (err == ENOENT) {
        // Nothing is created here: the first rewrite after a change makes the file.
        if (verbose)
            Log_print(LOG_INFO, "Using the default configuration: %s does not exist, and is written when a setting "
                                "changes",
                      configStore.path);
        configStore.loadFailure.clear();
        return 1;
    }
    if (err) {
        if (err == EINVAL || err == EFBIG)
            Log_print(LOG_ERR, "Error loading config file %s, (%s)", configStore.path, configStore.loadFailure.c_str());
        else
            Log_print(LOG_ERR, "Error %d loading config file %s, (%s)", err, configStore.path, configStore.loadFailure.c_str());
        errno = err;
        return 0;
    }
    // Read as settings, a key's lines would be warned about and the server would run on
    // the defaults: such a file is refused whole, and no line of it is shown.
    if (unsigned line = pemBlockLine(text)) {
        configStore.loadFailure = "line " + std::to_string(line) + " begins a PEM block (a certificate or a key): it is no "
                      "configuration file";
        Log_print(LOG_ERR, "Error loading config file %s, (%s)", configStore.path, configStore.loadFailure.c_str());
        errno = EINVAL;
        return 0;
    }
    // A DER key or certificate, or an archive, read as settings would run the server on the
    // defaults, and the first change would replace it: refused whole, no line of it shown.
    if (auto foreign = foreignByte(text)) {
        char byte[8];
        snprintf(byte, sizeof byte, "0x%02X", foreign->first);
        configStore.loadFailure = "line " + std::to_string(foreign->second) + " holds the control byte " + byte +
                                  ", which no configuration holds: it is no configuration file";
        Log_print(LOG_ERR, "Error loading config file %s, (%s)", configStore.path, configStore.loadFailure.c_str());
        errno = EINVAL;
        return 0;
    }
    if (verbose)
        Log_print(LOG_INFO, "Using configuration %s", configStore.path);
    bool rewriteDropsText = parseText(text);
    configStore.known = {std::move(text), rewriteDropsText};
    return 1;
}

const char *Config_loadFailure(void)
{
    return configStore.loadFailure.c_str();
}

const char *Config_getPath(void)
{
    return configStore.path;
}
