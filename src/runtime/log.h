// The one logging entry of the program. Levels are syslog priorities: 3 error, 4 warning,
// 6 information, 7 debug. One lock serialises every message of every thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// The formatting buffer of one message for the file and QNAP sinks: 2047 characters of text.
constexpr size_t LOG_MESSAGE_SIZE = 2048;

void Log_init(void);
void Log_print(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log_vprint(int level, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
// An error that ends the start (a missing server identifier, autoprobe that cannot be
// switched off): logged at level 3 and, until Log_endStart, also written to standard
// error, which with -b still leads to the starting command (unless the log itself goes
// there).
void Log_startError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The server has started: later errors are logged only.
void Log_endStart(void);
void Log_openSyslog(void);
void Log_shutdown(void);

// Closes the -r log file under the log lock; later messages for the file are dropped.
void Log_closeFile(void);
// The 11-character tag of a level in the log file.
const char *Log_levelTag(int level);

// A text from outside the daemon (a client, a remote administrator, a device) made fit for
// one field of a log line: printable ASCII and well-formed UTF-8 stay as they are; control
// characters (below 0x20, DEL, and the C1 controls U+0080 to U+009F), the characters that
// reorder or split a line in a viewer (the bidirectional controls U+061C, U+200E, U+200F,
// U+202A to U+202E and U+2066 to U+2069; the separators U+2028 and U+2029) and every byte
// of a malformed UTF-8 sequence (stray, overlong, surrogate, above U+10FFFF, cut short)
// become "\xNN" byte by byte, and a backslash becomes "\\". Since every backslash of the
// text is doubled, a "\x" in the log was written here and cannot be forged; the text can
// neither split its line, reorder it, nor pose as a different one. The result is at most
// LOG_MESSAGE_SIZE - 1 bytes (no message shows more), cut between two characters or escapes.
std::string Log_escape(std::string_view text);

// The identifier lock used by Util_nextId; created by Log_init, destroyed by Log_shutdown.
void Log_lockIds(void);
void Log_unlockIds(void);
