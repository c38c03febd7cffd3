// The handshake log: which lines a run of failed clients leaves, by kind and time.
#include "server/handshake_log.h"

#include "client/log_capture.h"
#include "server/peer_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One failed client, or a flush of the counts (kind empty), at a time in milliseconds.
struct Event {
    // Start of the event, in milliseconds after the case's start point.
    int atMs;
    std::string kind;
    std::string client; // "" with a flush
    int times = 1; // the same client failing this often, 1 ms apart
};

struct LogCase {
    const char *name;
    std::vector<Event> events;
    std::vector<std::string> lines; // the messages logged, in order
};

// Events that fill the table with kinds 0 .. HANDSHAKE_LOG_KINDS-1, one client each, 1 ms apart.
std::vector<Event> everyKind(void)
{
    std::vector<Event> out;
    // Kind i is logged at i ms, so kind 0 holds the line logged longest ago. That makes it the one
    // "kind new" displaces in the last case.
    for (int i = 0; i < HANDSHAKE_LOG_KINDS; i++)
        out.push_back({i, "kind " + std::to_string(i), "10.0.0.1"});
    return out;
}

// Takes the left vector by value and appends to the copy. This lets a case join everyKind() or
// firstOfEveryKind with its own extra events or lines inline.
template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The messages of the log text, without the time and level before them.
std::vector<std::string> messagesOf(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Keeps each line from "kind " onward and drops lines without it. This cuts off the time
        // and level and ignores other log output, so every test kind must begin with "kind ".
        size_t at = line.find("kind ");
        if (at != std::string::npos)
            out.push_back(line.substr(at));
    }
    return out;
}

TEST(HandshakeLogTest, EachKindNamesOneClientPerIntervalAndCountsTheOthers)
{
    static_assert(HANDSHAKE_LOG_SECONDS == 10, "the cases are timed for 10 seconds");
    std::vector<std::string> firstOfEveryKind;
    for (int i = 0; i < HANDSHAKE_LOG_KINDS; i++)
        firstOfEveryKind.push_back("kind " + std::to_string(i) + " (client 10.0.0.1)");
    const LogCase cases[] = {
        {"a flood leaves the first client, then its count once the interval has passed",
         {{0, "kind A", "10.0.0.1"}, {1, "kind A", "10.0.0.2", 2999}, {5000, "", ""}, {10000, "", ""}, {10500, "kind A", "10.0.0.3"}},
         {"kind A (client 10.0.0.1)", "kind A: 2999 more clients not logged", "kind A (client 10.0.0.3)"}},
        {"without a flush the count comes before the next line of the kind",
         {{0, "kind A", "10.0.0.1"}, {9999, "kind A", "10.0.0.2"}, {10000, "kind A", "::ffff:10.0.0.3"}},
         {"kind A (client 10.0.0.1)", "kind A: 1 more clients not logged", "kind A (client 10.0.0.3)"}},
        {"a flush within the interval, or with nothing left out, logs nothing",
         {{0, "kind A", "10.0.0.1"}, {10, "kind A", "10.0.0.2"}, {9999, "", ""}, {10000, "kind A", "2001:db8::7"}, {30000, "", ""}},
         {"kind A (client 10.0.0.1)", "kind A: 1 more clients not logged", "kind A (client 2001:db8::7)"}},
        {"kinds are counted apart",
         {{0, "kind A", "10.0.0.1"}, {1, "kind B", "10.0.0.1"}, {2, "kind A", "10.0.0.2", 3}, {3, "kind B", "10.0.0.2"},
          {10000, "", ""}, {10001, "", ""}},
         {"kind A (client 10.0.0.1)", "kind B (client 10.0.0.1)", "kind A: 3 more clients not logged",
          "kind B: 1 more clients not logged"}},
        {"a new kind beyond the table takes the place of the one logged longest ago, whose count comes first",
         everyKind() + std::vector<Event>{{100, "kind 0", "10.0.0.2", 5}, {200, "kind new", "10.0.0.3"},
                                          {300, "kind 1", "10.0.0.4"}},
         firstOfEveryKind + std::vector<std::string>{"kind 0: 5 more clients not logged", "kind new (client 10.0.0.3)"}},
    };
    for (const LogCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the table and counts so one case's state cannot add to the next case's lines. A
        // fresh capture per case holds only that case's messages.
        HandshakeLog_reset();
        LogCapture log;
        // Far from the clock's start, so that the first line is no special case.
        Clock::time_point start = Clock::now() + std::chrono::hours(1);
        for (const Event &e : c.events) {
            for (int n = 0; n < e.times; n++) {
                Clock::time_point at = start + std::chrono::milliseconds(e.atMs + n);
                // An event with an empty kind stands for a flush, not a failed client.
                if (e.kind.empty()) {
                    HandshakeLog_flushAt(at);
                } else {
                    struct sockaddr_storage peer = addressOf(e.client);
                    HandshakeLog_printAt(at, LOG_ERR, &peer, e.kind.c_str());
                }
            }
        }
        // Compares the whole ordered list, so a missing, extra or reordered line fails the case.
        EXPECT_EQ(messagesOf(log.text()), c.lines);
    }
    // Leaves the table empty for the tests that run after this one.
    HandshakeLog_reset();
}

TEST(HandshakeLogTest, TheLineIsFilledInAndCutToItsLimitAndAnUnknownClientIsSaidSo)
{
    HandshakeLog_reset();
    LogCapture log;
    // Twice the limit, so the formatted message must be cut.
    std::string longReason(2 * HANDSHAKE_LOG_TEXT, 'x');
    // A null peer yields "(client unknown)", and the format arguments are filled in printf-style.
    HandshakeLog_print(LOG_ERR, nullptr, "kind %s, %d", "filled", 7);
    HandshakeLog_print(LOG_ERR, nullptr, "kind long %s", longReason.c_str());
    // One byte of the limit goes to the terminator, and the prefix takes 10 more. With a limit of
    // 256, that leaves 245 x's before " (client unknown)" is added after the cut.
    std::string cut = "kind long " + longReason.substr(0, HANDSHAKE_LOG_TEXT - 1 - strlen("kind long "));
    EXPECT_EQ(messagesOf(log.text()),
              (std::vector<std::string>{"kind filled, 7 (client unknown)", cut + " (client unknown)"}));
    HandshakeLog_reset();
}

} // namespace
