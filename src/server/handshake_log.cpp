// The table of handshake failure kinds logged lately, with the clients of each left out.
#include "server/handshake_log.h"

#include "runtime/log.h"
#include "runtime/util.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

constexpr Clock::duration kInterval = std::chrono::seconds(HANDSHAKE_LOG_SECONDS);

struct FailureKind {
    bool used;
    int level;
    char text[HANDSHAKE_LOG_TEXT];
    bool logged;                  // a line of the kind named a client
    Clock::time_point lastLogged; // when the last one did
    unsigned leftOut;             // clients counted since that line
};

std::mutex kindLock;
FailureKind kinds[HANDSHAKE_LOG_KINDS]; // protected by kindLock

void logLeftOut(FailureKind &kind)
{
    if (kind.leftOut > 0)
        Log_print(kind.level, "%s: %u more clients not logged", kind.text, kind.leftOut);
    kind.leftOut = 0;
}

// The kind with this text; a free entry or the one logged longest ago when it is new.
FailureKind &kindOf(const char *text, int level)
{
    FailureKind *oldest = nullptr;
    for (FailureKind &kind : kinds) {
        if (kind.used && strcmp(kind.text, text) == 0)
            return kind;
        if (!oldest || !kind.used || (oldest->used && kind.lastLogged < oldest->lastLogged))
            oldest = &kind;
    }
    if (oldest->used)
        logLeftOut(*oldest);
    oldest->used = true;
    oldest->level = level;
    snprintf(oldest->text, sizeof oldest->text, "%s", text);
    oldest->leftOut = 0;
    oldest->logged = false;
    return *oldest;
}

bool intervalPassed(const FailureKind &kind, Clock::time_point now)
{
    return !kind.logged || now - kind.lastLogged >= kInterval;
}

} // namespace

void HandshakeLog_printAt(Clock::time_point now, int level, const struct sockaddr_storage *peer, const char *text)
{
    char cut[HANDSHAKE_LOG_TEXT];
    snprintf(cut, sizeof cut, "%s", text);
    char peerText[INET6_ADDRSTRLEN] = "";
    if (!peer || !Util_addressToString(peer, peerText, sizeof peerText))
        snprintf(peerText, sizeof peerText, "%s", "unknown");
    std::lock_guard<std::mutex> lock(kindLock);
    FailureKind &kind = kindOf(cut, level);
    if (!intervalPassed(kind, now)) {
        kind.leftOut++;
        return;
    }
    logLeftOut(kind);
    Log_print(level, "%s (client %s)", kind.text, peerText);
    kind.logged = true;
    kind.lastLogged = now;
}

void HandshakeLog_print(int level, const struct sockaddr_storage *peer, const char *format, ...)
{
    char text[HANDSHAKE_LOG_TEXT];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    HandshakeLog_printAt(Clock::now(), level, peer, text);
}

void HandshakeLog_flushAt(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(kindLock);
    // The next client of the kind is still logged at once: a flood that goes on shows
    // an address and a count every interval.
    for (FailureKind &kind : kinds)
        if (kind.used && kind.leftOut > 0 && intervalPassed(kind, now))
            logLeftOut(kind);
}

void HandshakeLog_flush(void)
{
    HandshakeLog_flushAt(Clock::now());
}

void HandshakeLog_reset(void)
{
    std::lock_guard<std::mutex> lock(kindLock);
    for (FailureKind &kind : kinds)
        kind = FailureKind{};
}
