// Device nicknames chosen by clients: the nickname list, its stored form in the
// configuration value DeviceNicknames, the lookup that names a device, and the changes
// clients ask for with MSG_SET_NICKNAME (decided by the onChangeNickname hook and performed
// one at a time on the nickname worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Message;

// An entry of the nickname list.
struct NicknameEntry {
    uint32_t vendorId;  // 0: a serial entry, matched by its serial alone
    uint32_t productId; // with vendorId NICKNAME_ANY_MODEL: the entry names whatever device has the address
    uint32_t address;   // the device address it is limited to, 0 for any; in a serial entry the serial's length
    char serial[128];   // empty unless a serial entry
    char nickname[64];
};

// Vendor and product id 0xffff: the entry names the device at its address, whatever its model.
constexpr uint32_t NICKNAME_ANY_MODEL = 0xffff;

// MSG_SET_NICKNAME: u16 vendor id at 33, u16 product id at 35, u32 address at 37, the
// nickname (64 bytes) at 41, the serial (128 bytes) at 105.
constexpr size_t SET_NICKNAME_VENDOR_OFFSET = 33;
constexpr size_t SET_NICKNAME_PRODUCT_OFFSET = 35;
constexpr size_t SET_NICKNAME_ADDRESS_OFFSET = 37;
constexpr size_t SET_NICKNAME_NICKNAME_OFFSET = 41;
constexpr size_t SET_NICKNAME_SERIAL_OFFSET = 105;
// The payload up to the end of the nickname: shorter messages are dropped by the dispatcher.
constexpr uint32_t SET_NICKNAME_FIXED_PAYLOAD = 72;
// The full payload: the serial is matched only at exactly this length, stored from it on.
constexpr uint32_t SET_NICKNAME_FULL_PAYLOAD = 200;

// The longest DeviceNicknames text (a configuration value's limit).
constexpr size_t NICKNAME_STORE_LIMIT = 4095;

// Copies the nickname of the first matching entry into out; out is left as it was when
// none matches. The product id comes before the vendor id; the fourth argument is unused.
// Takes only the list's own lock, from any thread.
void Nickname_lookup(uint32_t address, uint16_t productId, uint16_t vendorId, int unused, const char *serial,
                     char out[64]);

// Creates the list, fills it from DeviceNicknames and starts the nickname worker; false
// when the worker cannot start.
bool Nickname_start(void);
// Stops the worker (changes still queued are dropped, the one running is waited for) and
// frees the list.
void Nickname_stop(void);

// Fills the list from DeviceNicknames (read without expansion). A malformed group of four
// tokens is skipped with a warning; the rest of the value is still read.
void Nickname_load(void);
// Writes the list to DeviceNicknames. Called with the nickname lock held.
void Nickname_save(void);
// The list in its stored form, whole entries only, at most NICKNAME_STORE_LIMIT characters;
// *complete (when given) tells whether every entry fitted.
std::string Nickname_storedText(bool *complete);

// One change, as read from a MSG_SET_NICKNAME.
struct NicknameChange {
    uint16_t connId; // the connection that asked for it (its refusals count against it)
    uint16_t vendorId;
    uint16_t productId;
    uint32_t address;
    char nickname[64]; // empty: remove the nickname
    char serial[128];
    bool matchSerial; // the payload is exactly the full length and carries a serial
    bool storeSerial; // the payload reaches the serial and carries one
};

// Reads a change from a message of at least SET_NICKNAME_FIXED_PAYLOAD payload bytes. false,
// with a warning logged, when the rules refuse it: a nickname or serial holding a carriage
// return, line feed, tab, "=" or "," (the stored list has no escaping and config.ini no
// quoting), or vendor id 0 without a serial to store. A connection's refusals are logged
// once (client_warnings.h).
bool Nickname_readChange(uint16_t connId, const Message *message, NicknameChange *change);
// Performs one change on the calling thread: the onChangeNickname hook (a refusal, a failed
// start or a nonzero exit status leaves everything as it was), then, under the nickname lock,
// the matching entries replaced, the list saved and every device's MSG_DEVICE_INFO broadcast.
// true when the change was applied.
bool Nickname_change(const NicknameChange *change);

// The MessageHandler of MSG_SET_NICKNAME: queues the change to the nickname worker. No reply;
// the broadcast device list is the only answer.
void Protocol_onSetNickname(uint16_t connId, const Message *message, uint8_t type);
