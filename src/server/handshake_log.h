// The log lines of clients whose TLS handshake failed or was given up: each kind at most
// once per interval, naming the client, and a count of the ones left out, so that a flood
// of bogus clients leaves a few lines however many clients it brings.
#pragma once

#include <chrono>
#include <sys/socket.h>

// A kind of line (its text without the client) is logged at most once in this many seconds.
constexpr int HANDSHAKE_LOG_SECONDS = 10;
// Kinds counted at once. OpenSSL has a few dozen reasons to fail a handshake and a flood
// brings one or two of them; a kind beyond these takes the place of the one logged longest
// ago, whose count is logged first.
constexpr int HANDSHAKE_LOG_KINDS = 32;
// Longest text of a kind; a longer one is cut, and kinds that differ only beyond it count as one.
constexpr int HANDSHAKE_LOG_TEXT = 256;

// Logs "TEXT (client ADDRESS)" at level, TEXT being format filled in, unless a line of the
// same TEXT was logged less than HANDSHAKE_LOG_SECONDS ago: then the client is counted.
// The count comes as "TEXT: N more clients not logged", before the next line of the kind
// or from HandshakeLog_flush, whichever is first once the interval has passed.
void HandshakeLog_print(int level, const struct sockaddr_storage *peer, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Logs the counts whose interval has passed, so that the size of a flood that ended shows
// without waiting for the next client of its kind. The listener calls it at every turn of
// its accept loop, which turns at least once a second.
void HandshakeLog_flush(void);

// The same at a given time, and a table emptied without a line, for tests.
void HandshakeLog_printAt(std::chrono::steady_clock::time_point now, int level, const struct sockaddr_storage *peer,
                          const char *text);
void HandshakeLog_flushAt(std::chrono::steady_clock::time_point now);
void HandshakeLog_reset(void);
