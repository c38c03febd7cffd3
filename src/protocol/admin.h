// Administration messages: a client the administrator trusts (RemoteAdmin=1) renames the
// server, sets or removes settings, edits the reverse-client list and stops the sharing of a
// device model; any client reads the reverse-client list and relays messages to another
// connection. Client texts stored in config.ini are checked here, so that none of them can
// add a line, read the daemon's environment or choose a command the daemon runs.
#pragma once

#include "server/message.h"

#include <cstdint>
#include <string>

// Payload bytes read at fixed offsets: the relay's target uuid, the ignore request's ids.
constexpr uint32_t RELAY_FIXED_PAYLOAD = 16;
constexpr uint32_t IGNORE_DEVICE_PAYLOAD = 4;
// The longest server name a rename keeps.
constexpr size_t RENAME_NAME_LIMIT = 127;

void Protocol_onRenameServer(uint16_t connId, const Message *message, uint8_t type);
void Protocol_onRelay(uint16_t connId, const Message *message, uint8_t type);
void Protocol_onCustomEvent(uint16_t connId, const Message *message, uint8_t type);
void Protocol_onIgnoreDevice(uint16_t connId, const Message *message, uint8_t type);
void Protocol_onAddReverseClient(uint16_t connId, const Message *message, uint8_t type);
void Protocol_onRemoveReverseClient(uint16_t connId, const Message *message, uint8_t type);
void Protocol_onGetReverseClients(uint16_t connId, const Message *message, uint8_t type);

// The gate of every message that changes the server: true when RemoteAdmin was "1" at start
// (what MSG_SERVER_INFO tells clients); otherwise logs a warning naming the message type
// and the sender.
bool Admin_allowed(uint16_t connId, uint8_t type);
// Who sent a message, for the log lines of administration changes and refusals:
// "connection 3 at 192.0.2.7". No message carries a password, so the connection and its
// address are all an administrator can go by.
std::string Admin_origin(uint16_t connId);
// The payload as a text: up to its first NUL, or the whole payload without one, at most
// limit characters.
std::string Admin_payloadText(const Message *message, size_t limit);
// Whether a text holds a control character (DEL included). CR, LF and TAB would end its
// config.ini line early or split it into others; any other would make the file one the next
// start refuses as no configuration, and in a name it shows as nothing ("TCPPort\v" reads
// as "TCPPort").
bool Admin_holdsControl(const std::string &text);
// Whether a text holds an environment reference ("${"), which values read with expansion
// would replace by the daemon's environment.
bool Admin_refersToEnvironment(const std::string &text);

// Renames run in arrival order on one worker with a bounded queue; Protocol_init starts it
// and Protocol_shutdown drops the waiting renames and waits for the one in progress before
// the connection server goes.
bool ServerRename_start(void);
void ServerRename_stop(void);
// One rename: OnServerRename when it is set (the name reaches it as "$NEW_NAME$", one word
// from the environment), else ServerName stored; then every connection is told the name.
void ServerRename_perform(const char *name);

// How a reverse-client edit ended.
enum ReverseClientOutcome {
    REVERSE_CLIENT_CHANGED = 0,   // the entry was added or removed
    REVERSE_CLIENT_UNCHANGED = 1, // already listed (add) or not listed (remove)
    REVERSE_CLIENT_TOO_LONG = 2,  // the list would pass 4095 characters (add)
};

// The argument of the two reverse-client transforms. Entries are compared whole; empty
// items of the list are skipped.
struct ReverseClientEdit {
    const char *item;
    ReverseClientOutcome *outcome;
};

// ConfigTransforms run by Config_modify on the ReverseClients value; arg is a
// ReverseClientEdit.
void ReverseClients_addTransform(char *value, const void *arg);
void ReverseClients_removeTransform(char *value, const void *arg);
// Replaces the value by value "," item (the item alone when the value lists nothing);
// false, with the value unchanged, when the result would not fit its 4096-byte field.
bool ReverseClients_appendItem(char *value, const char *item);
