// Every configuration key the system reads, with how it is read and its default: the one
// place where keys and defaults live. Readers go through these constants:
//     int interval = ConfigKey_getInt(&CONFIG_PING_INTERVAL);
#pragma once

#include <cstddef>
#include <string>

enum ConfigReading {
    CONFIG_READ_TEXT = 0,     // Config_getString without expansion
    CONFIG_READ_EXPANDED = 1, // Config_getString with ${NAME} expansion
    CONFIG_READ_BOOL = 2,     // Config_getBool ("1" is true)
    CONFIG_READ_INT = 3,      // Config_getInt
};

struct ConfigKey {
    const char *name;
    ConfigReading reading;
    // The default text, or NULL for none (a missing key reads as NULL, false or, for an
    // int, 0 with an error line).
    const char *defaultText;
    // For defaults that depend on the platform or the edition: computed when read, in
    // place of defaultText. May return NULL (no default).
    const char *(*defaultFunction)(void);
};

// Defaults that depend on the platform or the edition.
const char *ConfigKey_defaultServerName(void);
const char *ConfigKey_defaultAutoAttachToKernel(void);
const char *ConfigKey_defaultIgnoredDevices(void);
const char *ConfigKey_defaultTcpPort(void);
const char *ConfigKey_defaultSslPort(void);
const char *ConfigKey_defaultReverseClientsPort(void);

// Server identity and renames (stored on rename).
inline constexpr ConfigKey CONFIG_SERVER_NAME = {"ServerName", CONFIG_READ_EXPANDED, nullptr,
                                                 ConfigKey_defaultServerName};
inline constexpr ConfigKey CONFIG_ON_SERVER_RENAME = {"OnServerRename", CONFIG_READ_TEXT, nullptr, nullptr};
// Client identities and device nicknames, stored by the server.
inline constexpr ConfigKey CONFIG_CLIENT_ID_MAP = {"ClientIdMap", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_DEVICE_NICKNAMES = {"DeviceNicknames", CONFIG_READ_TEXT, nullptr, nullptr};
// Reverse clients (the list is edited through Config_modify).
inline constexpr ConfigKey CONFIG_REVERSE_CLIENTS = {"ReverseClients", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_REVERSE_CLIENTS_PORT = {"ReverseClientsPort", CONFIG_READ_EXPANDED, nullptr,
                                                          ConfigKey_defaultReverseClientsPort};
inline constexpr ConfigKey CONFIG_REVERSE_CLIENTS_RETRY_PERIOD = {"ReverseClientsRetryPeriod", CONFIG_READ_INT, "15",
                                                                  nullptr};
// Device filters (IgnoredDevices is also stored by ignore requests).
inline constexpr ConfigKey CONFIG_IGNORED_BUSES = {"IgnoredBuses", CONFIG_READ_EXPANDED, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_IGNORED_DEVICES = {"IgnoredDevices", CONFIG_READ_EXPANDED, nullptr,
                                                     ConfigKey_defaultIgnoredDevices};
inline constexpr ConfigKey CONFIG_ALLOWED_DEVICES = {"AllowedDevices", CONFIG_READ_EXPANDED, nullptr, nullptr};
// Authorization scripts.
inline constexpr ConfigKey CONFIG_CLIENT_AUTHORIZATION = {"ClientAuthorization", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_CLIENT_DEAUTHORIZATION = {"ClientDeauthorization", CONFIG_READ_TEXT, nullptr,
                                                            nullptr};
inline constexpr ConfigKey CONFIG_ON_DEVICE_KICK = {"OnDeviceKick", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_ON_DEVICE_IGNORE = {"OnDeviceIgnore", CONFIG_READ_EXPANDED, nullptr, nullptr};
// Device hooks: each is read alone or followed by ".vvvv" or ".vvvv.pppp" (vendor and
// product ids), always as text. The hook runner composes those names and owns the
// built-in commands of a few devices, which apply where nothing more specific is set.
inline constexpr ConfigKey CONFIG_ON_ENUMERATION = {"onEnumeration", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_ON_BIND = {"onBind", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_ON_UNBIND = {"onUnbind", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_ON_RESET = {"onReset", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_ON_CLEAR_HALT = {"onClearHalt", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_ON_RESET_EP = {"onResetEp", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_ON_PASS_TO_KERNEL = {"onPassToKernel", CONFIG_READ_TEXT, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_ON_CHANGE_NICKNAME = {"onChangeNickname", CONFIG_READ_TEXT, nullptr, nullptr};
// USB host layer.
inline constexpr ConfigKey CONFIG_AUTO_ATTACH_TO_KERNEL = {"AutoAttachToKernel", CONFIG_READ_BOOL, nullptr,
                                                           ConfigKey_defaultAutoAttachToKernel};
inline constexpr ConfigKey CONFIG_CONTROL_TIMEOUT = {"ControlTimeout", CONFIG_READ_INT, "3", nullptr};
inline constexpr ConfigKey CONFIG_CLAIM_PORTS = {"ClaimPorts", CONFIG_READ_BOOL, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_CLAIM_PORT = {"ClaimPort", CONFIG_READ_EXPANDED, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_UDEV_MODE = {"UdevMode", CONFIG_READ_BOOL, "0", nullptr};
// Connection server.
inline constexpr ConfigKey CONFIG_TCP_PORT = {"TCPPort", CONFIG_READ_INT, nullptr, ConfigKey_defaultTcpPort};
inline constexpr ConfigKey CONFIG_SSL_PORT = {"SSLPort", CONFIG_READ_INT, nullptr, ConfigKey_defaultSslPort};
inline constexpr ConfigKey CONFIG_NETWORK_INTERFACE = {"NetworkInterface", CONFIG_READ_EXPANDED, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_PING_TIMEOUT = {"PingTimeout", CONFIG_READ_INT, "9", nullptr};
inline constexpr ConfigKey CONFIG_TRACE_MSGS = {"TraceMsgs", CONFIG_READ_BOOL, "0", nullptr};
inline constexpr ConfigKey CONFIG_PING_INTERVAL = {"PingInterval", CONFIG_READ_INT, "4", nullptr};
inline constexpr ConfigKey CONFIG_COMPRESSION_LIMIT = {"CompressionLimit", CONFIG_READ_INT, "384", nullptr};
// TLS and the server settings.
inline constexpr ConfigKey CONFIG_SSL_CERT = {"SSLCert", CONFIG_READ_EXPANDED, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_SSL_CA_FILE = {"SSLCAFile", CONFIG_READ_EXPANDED, nullptr, nullptr};
inline constexpr ConfigKey CONFIG_SSL_USE_CLIENT_CERTS = {"SSLUseClientCerts", CONFIG_READ_BOOL, "0", nullptr};
inline constexpr ConfigKey CONFIG_SSL_USE_CRL = {"SSLUseCRL", CONFIG_READ_BOOL, "0", nullptr};
inline constexpr ConfigKey CONFIG_REMOTE_ADMIN = {"RemoteAdmin", CONFIG_READ_BOOL, nullptr, nullptr};
// Kept as a setting with its text default; never logged or sent.
inline constexpr ConfigKey CONFIG_REMOTE_ADMIN_PASSWORD = {"RemoteAdminPassword", CONFIG_READ_EXPANDED, "kelvinor",
                                                           nullptr};
inline constexpr ConfigKey CONFIG_HIDE_CLIENT_INFO = {"HideClientInfo", CONFIG_READ_BOOL, "0", nullptr};
// Service discovery.
inline constexpr ConfigKey CONFIG_USE_AVAHI = {"UseAVAHI", CONFIG_READ_BOOL, "1", nullptr};
inline constexpr ConfigKey CONFIG_USE_AVAHI_SERVICE_FILE = {"UseAVAHIServiceFile", CONFIG_READ_BOOL, "0", nullptr};
// The default depends on the edition and on TLS and is owned by service discovery, which
// passes it itself (Discovery_defaultFriendlyName) through ConfigKey_getStringOr.
inline constexpr ConfigKey CONFIG_DNS_FRIENDLY_NAME = {"DNSFriendlyName", CONFIG_READ_EXPANDED, nullptr, nullptr};
// None: the built-in service type applies.
inline constexpr ConfigKey CONFIG_MDNS_SERVICE_NAME = {"MDNSServiceName", CONFIG_READ_EXPANDED, nullptr, nullptr};

// The whole table, for lookups by name and for tests.
const ConfigKey *const *ConfigKey_table(size_t *count);
// The key of that name (ASCII case ignored), or NULL.
const ConfigKey *ConfigKey_find(const char *name);
// Whether the server reads a setting of that name (ASCII case ignored): a key of the table,
// or a device hook followed by ".vvvv" or ".vvvv.pppp" (four hexadecimal digits each).
bool ConfigKey_isKnownName(const char *name);
// The default text of a key: its function's result or its text; NULL for none.
const char *ConfigKey_default(const ConfigKey *key);

// Reads a key the way the table says, with the table's default. getString expands exactly
// when the key is read expanded; the result is a heap copy the caller frees, or NULL.
char *ConfigKey_getString(const ConfigKey *key);
// As ConfigKey_getString with a default the reader supplies (a default owned elsewhere).
char *ConfigKey_getStringOr(const ConfigKey *key, const char *defaultText);
bool ConfigKey_getBool(const ConfigKey *key);
int ConfigKey_getInt(const ConfigKey *key);

// A number setting as written, for the checks made at start: its text (expanded; the
// default when unset), and whether that whole text is a decimal number: an optional "-"
// and digits, nothing else (no blank, no "+", no text after). value saturates beyond
// 18 digits, far past any limit a setting has.
struct ConfigNumber {
    bool present = false; // set, or a default exists
    std::string text;
    bool whole = false;
    long long value = 0;
};
ConfigNumber ConfigKey_readNumber(const ConfigKey *key);
