// The connection server: listener, connection table and the send interface through which
// every subsystem hands a message to a connection. Connections are named by their 16-bit
// id only; no pointer to a connection ever leaves this module.
#pragma once

#include "runtime/sync_list.h"

#include <cstdint>

struct Message;

// A device password a client gave, kept in its connection's list (one per device address)
// until the connection goes; the device manager reads it when it authorizes a bind.
enum { DEVICE_PASSWORD_MAX = 64 };

struct DevicePassword {
    uint32_t address;
    char password[68]; // NUL-terminated, at most DEVICE_PASSWORD_MAX characters; zeroed before free
};
// Zeroes and frees an entry (NULL: nothing); the free callback of every password list.
void DevicePassword_freeCb(void *element, void *arg);

// The client protocol above the connection server, registered before TCPServer_init (as
// OpenSSH's channel code fills the packet layer's dispatch table): started by
// TCPServer_init (0 fails it), stopped by TCPServer_cleanup, and handed every message a
// connection receives, on its receive thread. Without one, messages are dropped.
struct TCPServerProtocol {
    int (*start)(void);
    void (*stop)(void);
    void (*dispatch)(uint16_t connId, const Message *message);
};
void TCPServer_setProtocol(const TCPServerProtocol *protocol);
// Releases every device a connection holds: the first step of its removal, taken while the
// connection is still fully up. Registered by the device manager at its start.
typedef void (*TCPServerDeviceReleaser)(uint16_t connId);
void TCPServer_setDeviceReleaser(TCPServerDeviceReleaser release);
// Told of each connection's end during its removal, once its receive thread has ended (no
// handler of it runs any more) and before its id can name another connection: what the
// protocol kept about the connection goes, and what it still has to say is logged.
// Registered by the protocol when it attaches.
typedef void (*TCPServerConnectionEnd)(uint16_t connId);
void TCPServer_setConnectionEnd(TCPServerConnectionEnd ended);

// Lifecycle, called by the server lifecycle.
int TCPServer_init(void);
int TCPServer_connect(void);
void TCPServer_disconnect(void);
void TCPServer_cleanup(void);
// The port the listener bound (0 before the listener is up).
int TCPServer_getPort(void);
// The port to listen on: SSLPort or TCPPort with the platform's and edition's default.
int TCPServer_getConfiguredPort(void);

// Send interface: the connection server owns the message from the call on and frees it
// after writing it, or at once when it cannot be queued.
void TCPServer_send(uint16_t connId, Message *message);
// TCPServer_send of the message made of head with tailLength bytes of tail behind it (its
// payload length grows by the tail's): head is the server's from the call on, tail is only
// read during the call. For a reply whose data lies in memory the caller gives back at once.
void TCPServer_sendWithTail(uint16_t connId, Message *head, const uint8_t *tail, uint32_t tailLength);
// Between these two, what the calling thread sends is held; at the release the messages
// for one connection leave together, in the order sent, in as few writes as the socket
// allows. For a thread that delivers several replies at once (a reaper's wake-up).
// Nested holds are released by the outermost release.
void TCPServer_holdSends(void);
void TCPServer_releaseSends(void);
// For a handler that keeps its request past its return (the OUT data of a transfer): takes
// the buffer in which the connection received the message, so the data need not be
// copied. The caller hands it back with TCPServer_giveBackRequestBuffer once done; until
// then the connection receives into another buffer. NULL when message is not at the start
// of such a buffer (the caller then copies what it keeps).
void *TCPServer_takeRequestBuffer(uint16_t connId, const Message *message);
// Ends the use of a taken buffer: the connection receives into it again when it has no
// buffer of its own meanwhile (a client that waits for each reply then costs no
// allocation per request); otherwise, or when the connection is gone, it is freed.
void TCPServer_giveBackRequestBuffer(uint16_t connId, void *buffer);
// Memory of the USB back end into which a request's OUT data can be received, so that it
// reaches the device without being copied; registered by the layer that knows the
// requests (unset: none is used). On a plain connection, a request of the size, device and
// endpoint of the one before it has its data read straight into an area; any other frame,
// compressed or encrypted ones included, is received whole into the connection's buffer.
// Where a request's OUT data goes: its device, endpoint and length.
struct OutDataPlace {
    uint32_t address;
    uint8_t endpoint;
    uint32_t length;
};
// A request whose OUT data was received straight into an area. Its message holds only its
// first `held` bytes (the header and the fixed part up to the data), though its payload
// length counts the data too: the data's `length` bytes lie at `data`, in `area`. Nothing
// reads the message beyond `held`; such a request goes to OutDataAreas::dispatch only,
// never to the protocol's dispatch, which gets every message with all its bytes.
struct OutDataInArea {
    const Message *message;
    uint32_t held;
    // Lent to the handler while it runs: it takes it (OutDataInArea_take) for a transfer,
    // and gives it back through OutDataAreas::giveBack once no transfer uses it. An area
    // left here goes back when the handler returns.
    void *area;
    uint8_t *data;
    uint32_t length;
};
// Takes the area of a request (NULL when taken already), with *data at the data's first
// byte; the request no longer has it. Inline: the protocol's tests link it without the
// receive path.
inline void *OutDataInArea_take(OutDataInArea *request, uint8_t **data)
{
    void *area = request->area;
    *data = request->data;
    request->area = nullptr;
    return area;
}
struct OutDataAreas {
    // Where a request's OUT data starts (the handler reads nothing of the request beyond
    // that offset but the data), with its place; 0 for a message that is not such a
    // request or whose sizes disagree. message holds available bytes.
    uint32_t (*locate)(const uint8_t *message, uint32_t available, OutDataPlace *place);
    // An area for the data of a request of connection connId at place, or NULL: none can
    // be had, or the request would not be carried out (the connection does not hold the
    // device, the endpoint is not one of its OUT endpoints); *data at its start. Asked
    // before the request has arrived, on the word of the request before it.
    void *(*take)(uint16_t connId, const OutDataPlace *place, uint8_t **data);
    void (*giveBack)(void *area);
    // The handler of a request whose data went to an area, on the receiving thread (when
    // a protocol is registered; otherwise the request is dropped and the area goes back).
    void (*dispatch)(uint16_t connId, OutDataInArea *request);
};
void TCPServer_setOutDataAreas(const OutDataAreas *areas);
void TCPServer_broadcast(Message *message);
void TCPServer_sendByUuid(const uint8_t uuid[16], Message *message);

// Accessors; an absent id leaves outputs unchanged unless stated.
void TCPServer_touch(uint16_t connId);
void TCPServer_getClientId(uint16_t connId, char out[64]);
void TCPServer_setClientId(uint16_t connId, const char *text);
void TCPServer_getClientInfo(uint16_t connId, char out[64]);
void TCPServer_setClientInfo(uint16_t connId, const char *text);
void TCPServer_getConnectionUuid(uint16_t connId, uint8_t out[16]);
// Absent id: 128 zero bytes.
void TCPServer_getPeerAddress(uint8_t out[128], uint16_t connId);
void TCPServer_forEachPassword(uint16_t connId, const void *key, SyncListPredicate match, SyncListAction action,
                               void *arg);
// Removes and frees every entry that match(entry_i, entry) selects and appends entry, in
// one locked step; absent id: entry is freed.
void TCPServer_replacePassword(uint16_t connId, SyncListPredicate match, DevicePassword *entry);

// True while the connection is in the table, neither closing nor being removed, and still
// receiving: once its peer has closed it (or sent what ended its receive thread) nothing
// more comes from it, and it only waits for its removal.
bool TCPServer_isOpen(uint16_t connId);
// Whole seconds since the connection's last activity: a message, or on TCP any bytes that
// came in (a frame on its way counts); 2147483647.0 for an absent id.
double TCPServer_getIdleSeconds(uint16_t connId);
// Tears a connection down: 1 when this call removed it, 0 when it is absent or another
// thread is already removing it.
int TCPServer_removeConnection(uint16_t connId, const char *reason);
