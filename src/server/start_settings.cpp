// The settings the connection server checks once before it starts: the listening and
// reverse-client ports, and the two number settings that a text holding no number would
// turn into zero.
#include "server/connection.h"
#include "server/tls.h"

#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

namespace {

constexpr long kHighestPort = 65535;

// The value is quoted: blanks around it must show.
void reportBadPort(const char *key, const char *value)
{
    std::string shown = Log_escape(value);
    Log_startError("Error, %s=\"%s\" is not a port number (0 to %ld)", key, shown.c_str(), kHighestPort);
}

// Whether text is a whole port number, 0 to 65535, digits alone (nothing is trimmed
// anywhere else either, so " 7575" and "+7575" are refused); *value is set when it is.
bool parsePort(const char *text, long *value)
{
    if (!text || text[0] == '\0' || strspn(text, "0123456789") != strlen(text))
        return false;
    const char *significant = text + strspn(text, "0");
    if (strlen(significant) > 5)
        return false;
    *value = strtol(text, nullptr, 10);
    return *value <= kHighestPort;
}

// The port to listen on, read once. A text that is not wholly a number ("abc", "75x",
// " 7575"), or a port beyond 16 bits (the resolver would cut 99999 to 34463), is a
// configuration error, never port 0 or a silent other port. The port not in use (SSLPort
// without SSLCert, TCPPort with it) is checked too: it is used once TLS is switched.
bool readListeningPort(int *port)
{
    const ConfigKey *used = Tls_enabled() ? &CONFIG_SSL_PORT : &CONFIG_TCP_PORT;
    bool valid = true;
    for (const ConfigKey *key : {&CONFIG_TCP_PORT, &CONFIG_SSL_PORT}) {
        char *text = ConfigKey_getString(key);
        long value = 0;
        if (!parsePort(text, &value)) {
            reportBadPort(key->name, text ? text : "");
            valid = false;
        } else if (key == used) {
            *port = static_cast<int>(value);
        }
        free(text);
    }
    return valid;
}

// A number setting whose text holds no number at all ("abc") would read as 0: for these
// two, every message compressed, or a pass of the reverse clients every second. Such a
// value ends the start, as a port that is no number does.
bool numberIsReadable(const ConfigKey *key, ConfigNumber &number)
{
    number = ConfigKey_readNumber(key);
    if (!number.present)
        return true;
    char *end = nullptr;
    const char *text = number.text.c_str();
    strtoll(text, &end, 10);
    if (end != text)
        return true;
    std::string shown = Log_escape(number.text);
    Log_startError("Error, %s=\"%s\" is not a number", key->name, shown.c_str());
    return false;
}

// Checked once at start; out of range, they are read as the warning says.
bool numberSettingsAreReadable(void)
{
    ConfigNumber limit, period;
    if (!numberIsReadable(&CONFIG_COMPRESSION_LIMIT, limit) ||
        !numberIsReadable(&CONFIG_REVERSE_CLIENTS_RETRY_PERIOD, period))
        return false;
    std::string shownLimit = Log_escape(limit.text), shownPeriod = Log_escape(period.text);
    // A negative limit compresses nothing, -1 being the value the documentation gives.
    if (limit.whole && limit.value < -1)
        Log_print(LOG_WARNING, "Warning, CompressionLimit=%s is below -1 and reads as -1: no message is compressed",
                  shownLimit.c_str());
    else if (limit.whole && limit.value > INT_MAX)
        Log_print(LOG_WARNING, "Warning, CompressionLimit=%s is above %d: no message is compressed",
                  shownLimit.c_str(), INT_MAX);
    if (period.whole && period.value > INT_MAX)
        Log_print(LOG_WARNING, "Warning, ReverseClientsRetryPeriod=%s is above %d seconds; %d is used",
                  shownPeriod.c_str(), INT_MAX, INT_MAX);
    return true;
}

bool reverseClientsPortIsValid(void)
{
    // The reverse-client port is a service text handed to the resolver, which would look
    // a word up as a service name: only a port number is taken.
    char *reverse = ConfigKey_getString(&CONFIG_REVERSE_CLIENTS_PORT);
    bool valid = true;
    long value;
    if (reverse && !parsePort(reverse, &value)) {
        reportBadPort(CONFIG_REVERSE_CLIENTS_PORT.name, reverse);
        valid = false;
    }
    free(reverse);
    return valid;
}

} // namespace

bool TCPServer_checkStartSettings(int *port)
{
    return readListeningPort(port) && reverseClientsPortIsValid() && numberSettingsAreReadable();
}
