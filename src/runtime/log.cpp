#include "runtime/log.h"

#include "runtime/command.h"
#include "runtime/platform.h"
#include "runtime/startup_options.h"
#include "runtime/util.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Both locks live for the whole process, so a thread that logs after Log_shutdown
// finds a valid mutex and a cleared state instead of a destroyed lock.
std::mutex logLock;
std::mutex idLock;
bool syslogOpened = false;
std::atomic<bool> logReady{false};
bool logFileClosed = false;
// Until the server has started, start errors are shown on standard error too.
std::atomic<bool> startErrorsShown{true};

constexpr size_t kMessageSize = LOG_MESSAGE_SIZE;

// What one byte becomes when it is escaped: "\xNN".
constexpr size_t kEscapeWidth = 4;
constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexEscape(std::string &out, unsigned char byte)
{
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
}

// The length of the well-formed UTF-8 sequence that starts text (at most length bytes), or
// 0 when it is malformed. The ranges of the second byte are those of the Unicode table of
// well-formed sequences: they leave out overlong forms (C0, C1, E0 80..9F, F0 80..8F),
// the surrogates (ED A0..BF) and everything above U+10FFFF (F4 90.., F5..FF).
size_t utf8Length(const unsigned char *text, size_t length)
{
    unsigned char lead = text[0];
    size_t need;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        need = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        need = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        need = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (length < need || text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 2; i < need; i++)
        if (text[i] < 0x80 || text[i] > 0xbf)
            return 0;
    return need;
}

// The code point of a well-formed sequence of length bytes (utf8Length's answer).
char32_t utf8Decode(const unsigned char *text, size_t length)
{
    static constexpr unsigned char kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    char32_t point = text[0] & kLeadBits[length];
    for (size_t i = 1; i < length; i++)
        point = (point << 6) | (text[i] & 0x3f);
    return point;
}

// Characters that are no controls yet change how a viewer lays a line out. The
// bidirectional controls (every code point with Unicode's Bidi_Control property) reorder
// the text around them: "nick" U+202E "gnp.exe" reads as "nickexe.png". The line and
// paragraph separators end a line in editors and in readers of JSON logs. Zero-width
// spaces and joiners stay: they neither reorder nor split, and joiners belong to ordinary
// text (emoji, Indic scripts).
struct CodePointRange {
    char32_t first, last;
};
constexpr CodePointRange kLayoutCharacters[] = {
    {0x061c, 0x061c}, // ARABIC LETTER MARK
    {0x200e, 0x200f}, // LEFT-TO-RIGHT MARK, RIGHT-TO-LEFT MARK
    {0x2028, 0x2029}, // LINE SEPARATOR, PARAGRAPH SEPARATOR
    {0x202a, 0x202e}, // the embeddings and overrides (LRE, RLE), their end (PDF), (LRO, RLO)
    {0x2066, 0x2069}, // the isolates (LRI, RLI, FSI) and their end (PDI)
};

// Whether a well-formed sequence of length bytes is shown escaped rather than as written:
// the C1 controls (a terminal reads U+009B as the start of a control sequence) and the
// characters that change a line's layout.
bool escapedCharacter(const unsigned char *text, size_t length)
{
    char32_t point = utf8Decode(text, length);
    if (point >= 0x80 && point <= 0x9f)
        return true;
    for (const CodePointRange &range : kLayoutCharacters)
        if (point >= range.first && point <= range.last)
            return true;
    return false;
}

// Copies message to out (size > 0, always terminated) with every control byte, and every
// byte of a character escapedCharacter names, shown as \xNN, so that whatever a caller
// passes, one message stays one line of the file and one syslog record, in the order it
// was written. Texts from outside are escaped field by field with Log_escape; this is the
// fence behind it for a text nobody escaped. Backslashes are left as they are here:
// doubling them again would garble what Log_escape wrote.
void fenceControls(const char *message, char *out, size_t size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(message);
    size_t length = strlen(message);
    size_t at = 0;
    for (size_t from = 0; from < length;) {
        unsigned char c = bytes[from];
        size_t sequence = c < 0x80 ? 1 : utf8Length(bytes + from, length - from);
        if (sequence == 0)
            sequence = 1; // a malformed byte is copied: only Log_escape judges encodings
        bool escaped = c < 0x20 || c == 0x7f || (sequence > 1 && escapedCharacter(bytes + from, sequence));
        size_t width = escaped ? sequence * kEscapeWidth : sequence;
        if (at + width >= size)
            break;
        for (size_t i = 0; i < sequence; i++, from++) {
            if (escaped) {
                out[at++] = '\\';
                out[at++] = 'x';
                out[at++] = kHexDigits[bytes[from] >> 4];
                out[at++] = kHexDigits[bytes[from] & 0x0f];
            } else {
                out[at++] = static_cast<char>(bytes[from]);
            }
        }
    }
    out[at] = '\0';
}

// The platform's logging command gets the message as one argument of its own:
// no shell ever sees it, whatever characters it holds.
void runQnapLogTool(const char *message)
{
    char tagged[kMessageSize * kEscapeWidth + 16];
    snprintf(tagged, sizeof tagged, "[tarnwick] %s", message);
    std::string tool = Platform_path("/sbin/log_tool");
    const char *argv[] = {tool.c_str(), "-t2", "-uSystem", "-p127.0.0.1", "-mlocalhost", "-a", tagged, nullptr};
    Command_run(argv);
}

void writeLocked(int level, const char *format, va_list args)
{
    FILE *file = Startup_options()->logFile;
    if (file) {
        if (logFileClosed)
            return;
        char stamp[128];
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (strftime(stamp, sizeof stamp, "%c", &local) == 0)
            stamp[0] = '\0';
        char message[kMessageSize];
        vsnprintf(message, sizeof message, format, args);
        char line[kMessageSize * kEscapeWidth];
        fenceControls(message, line, sizeof line);
        fprintf(file, "%s %s %s\n", stamp, Log_levelTag(level), line);
        fflush(file);
        return;
    }
    if (Platform_info()->code == PLATFORM_QNAP) {
        if (level != 3)
            return;
        char message[kMessageSize];
        vsnprintf(message, sizeof message, format, args);
        char line[kMessageSize * kEscapeWidth];
        fenceControls(message, line, sizeof line);
        runQnapLogTool(line);
        return;
    }
    if (!syslogOpened)
        Log_openSyslog();
    // Syslog takes a message of any length, as vsyslog did before the fence was put in front.
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return;
    std::string message(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(message.data(), message.size(), format, args);
    std::string line(message.size() * kEscapeWidth, '\0');
    fenceControls(message.c_str(), line.data(), line.size());
    syslog(level, "%s", line.c_str());
}

} // namespace

const char *Log_levelTag(int level)
{
    switch (level) {
    case 3:
        return "LOG_ERR    ";
    case 4:
        return "LOG_WARNING";
    case 6:
        return "LOG_INFO   ";
    case 7:
        return "LOG_DEBUG  ";
    default:
        return "LOG_       ";
    }
}

void Log_startError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Log_vprint(3, format, args);
    va_end(args);
    if (!startErrorsShown.load() || Startup_options()->logFile == stderr)
        return;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

void Log_endStart(void)
{
    startErrorsShown = false;
}

void Log_init(void)
{
    std::lock_guard<std::mutex> lock(logLock);
    syslogOpened = false;
    logFileClosed = false;
    logReady = true;
}

void Log_vprint(int level, const char *format, va_list args)
{
    if (!logReady)
        return;
    std::lock_guard<std::mutex> lock(logLock);
    if (!logReady)
        return;
    writeLocked(level, format, args);
}

void Log_print(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Log_vprint(level, format, args);
    va_end(args);
}

void Log_openSyslog(void)
{
    static char ident[256];
    char path[256] = {0};
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0)
        path[0] = '\0';
    const char *base = Util_baseName(path);
    snprintf(ident, sizeof ident, "%s", base ? base : "");
    openlog(ident, LOG_PID | LOG_CONS, LOG_USER);
    syslogOpened = true;
}

void Log_closeFile(void)
{
    std::lock_guard<std::mutex> lock(logLock);
    FILE *file = Startup_options()->logFile;
    if (file && !logFileClosed) {
        fclose(file);
        logFileClosed = true;
    }
}

void Log_shutdown(void)
{
    std::lock_guard<std::mutex> lock(logLock);
    logReady = false;
    if (syslogOpened) {
        closelog();
        syslogOpened = false;
    }
}

std::string Log_escape(std::string_view text)
{
    std::string out;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    size_t length = text.size();
    for (size_t at = 0; at < length;) {
        unsigned char c = bytes[at];
        size_t sequence = c < 0x80 ? 1 : utf8Length(bytes + at, length - at);
        std::string piece;
        if (sequence == 0 || c < 0x20 || c == 0x7f || (sequence > 1 && escapedCharacter(bytes + at, sequence))) {
            size_t escaped = sequence == 0 ? 1 : sequence;
            for (size_t i = 0; i < escaped; i++)
                appendHexEscape(piece, bytes[at + i]);
            at += escaped;
        } else if (c == '\\') {
            piece = "\\\\";
            at++;
        } else {
            piece.assign(text.data() + at, sequence);
            at += sequence;
        }
        if (out.size() + piece.size() > LOG_MESSAGE_SIZE - 1)
            break;
        out += piece;
    }
    return out;
}

void Log_lockIds(void)
{
    idLock.lock();
}

void Log_unlockIds(void)
{
    idLock.unlock();
}
