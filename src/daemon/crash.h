// The crash path: what the daemon does when SIGSEGV, SIGILL, SIGBUS or SIGABRT ends it.
//
// It runs on the thread that crashed, which may hold any lock of the process: the heap's
// (glibc aborts from inside free() with its arena locked), the log's, stdio's. A call that
// takes one of them never returns, the process never ends, and a service manager never
// starts a new one. So the crash path does the least, in this order, and makes only these
// calls, each on POSIX's list of async-signal-safe functions:
//   open(2), write(2), close(2)  driver autoprobe back to the value found at start
//   unlink(2)                    the /run record and the Avahi service file removed
//   write(2), send(2), time(2)   the crash line to standard error, the -r log file and the
//                                syslog socket opened at start
//   getpid(2), gettid(2)         the line's process id; which thread runs the path
//   sigaction(2), pthread_sigmask(3), raise(3), pause(2), _exit(2)
//                                the end by the same signal, with its default action
// Nothing else: no allocation, no stdio, no printf family (locale), no strsignal, no
// syslog(3), no mutex. Every text and path it needs was resolved at start into fixed
// buffers (Crash_prepare), and numbers are written digit by digit.
#pragma once

#include <cstddef>
#include <ctime>

// Resolves what the crash path needs: the log file's descriptor or a syslog socket of its
// own, the time zone's offset and the program's name. Called once the command line is parsed,
// before the crash handlers are set.
void Crash_prepare(void);
// The log file is about to be closed: the crash path no longer writes to its descriptor.
void Crash_forgetLog(void);
// The crash handler: restores, removes, writes the crash line, then ends the process by sig.
void Crash_onSignal(int sig);
// Writes the crash line for sig to standard error and to the log (the crash handler's step).
void Crash_writeLine(int sig);
// text := the stamp of the log file's lines ("Wed Dec 16 18:11:29 2026", as strftime's %c in
// the C locale) for the time when, offsetSeconds east of UTC; text holds at least 32 bytes.
// Returns the stamp's length.
size_t Crash_formatStamp(time_t when, long offsetSeconds, char *text);
