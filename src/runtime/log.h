// The one logging entry of the program. Levels are syslog priorities: 3 error, 4 warning,
// 6 information, 7 debug. One lock serialises every message of every thread.
#pragma once

#include <cstdarg>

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
// For the crash handler: logs only when the log lock is free at once, never waits.
void Log_printIfFree(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The 11-character tag of a level in the log file.
const char *Log_levelTag(int level);

// The identifier lock used by Util_nextId; created by Log_init, destroyed by Log_shutdown.
void Log_lockIds(void);
void Log_unlockIds(void);
