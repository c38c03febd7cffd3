// Nickname changes: the rules a MSG_SET_NICKNAME must pass, the onChangeNickname hook
// that decides, and the nickname worker that performs the changes one at a time.
#include "protocol/nickname.h"

#include "devices/device_manager.h"
#include "devices/hooks.h"
#include "protocol/admin.h"
#include "protocol/client_warnings.h"
#include "protocol/nickname_internal.h"
#include "runtime/command_worker.h"
#include "runtime/log.h"
#include "server/message.h"
#include "usb/usb_device.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <syslog.h>

namespace {

// Serialises the list update, the save and the broadcast of one change against another's.
// The outermost lock: taken with no other held; the list's, the configuration store's and
// the device and connection tables' locks are taken inside it.
std::mutex nicknameLock;

// Changes run one at a time on this worker's thread, in arrival order: a client's burst
// costs queue entries (about 220 bytes each), never threads or shell processes at once.
CommandWorker worker;
constexpr size_t kWaitingChangesLimit = 1024;

// Characters a stored nickname or serial must not hold besides the control characters
// (which would end the configuration line or make the file one the next start refuses):
// "=" could not be read back as written, and "," would split the stored list's tokens
// (which have no escaping).
constexpr const char kForbidden[] = "=,";

bool isStorable(const char *text)
{
    return !Admin_holdsControl(text) && !strpbrk(text, kForbidden);
}

// Copies at most sizeof field - 1 characters of a fixed text field, up to its first NUL.
template <size_t N> void readField(const uint8_t *field, char (&out)[N])
{
    size_t length = strnlen(reinterpret_cast<const char *>(field), N - 1);
    memcpy(out, field, length);
    out[length] = '\0';
}

// An entry is what the change replaces when it names the same serial (a change that
// carries one), the device at the change's address (an entry for any model), or the same
// model and address (address 0 only by an entry for every address).
int Nickname_changeMatchesCb(const void *element, const void *key)
{
    const auto *e = static_cast<const NicknameEntry *>(element);
    const auto *c = static_cast<const NicknameChange *>(key);
    if (c->matchSerial)
        return strcmp(e->serial, c->serial) == 0 ||
               (e->address == c->address && e->vendorId == NICKNAME_ANY_MODEL && e->productId == NICKNAME_ANY_MODEL);
    // A change that stores a serial without matching by it also replaces that serial's
    // entry: the new entry is stored in serial form, and an older one would shadow it.
    if (c->storeSerial && e->serial[0] != '\0' && strcmp(e->serial, c->serial) == 0)
        return 1;
    return e->vendorId == c->vendorId && e->productId == c->productId && e->address == c->address;
}

void Nickname_copyNicknameFieldCb(void *element, void *arg)
{
    memcpy(arg, static_cast<const NicknameEntry *>(element)->nickname, sizeof NicknameEntry::nickname);
}

// The entry a change adds, already in the form it is stored in: a nickname given with a
// serial becomes a serial entry at once, so it names the same devices before and after a
// restart.
NicknameEntry entryOf(const NicknameChange &change)
{
    NicknameEntry e = {};
    memcpy(e.nickname, change.nickname, sizeof e.nickname);
    if (change.storeSerial) {
        memcpy(e.serial, change.serial, sizeof e.serial);
        e.address = static_cast<uint32_t>(strlen(e.serial));
    } else {
        e.vendorId = change.vendorId;
        e.productId = change.productId;
        e.address = change.address;
    }
    return e;
}

bool refuse(const NicknameChange &change, const char *reason)
{
    if (ClientWarnings_shouldLog(change.connId, CLIENT_WARNING_NICKNAME_REFUSED))
            Log_print(LOG_WARNING, "Warning, nickname change for [%04x:%04x] at address %u refused: %s",
                  change.vendorId, change.productId, change.address, reason);
    return false;
}

// Whether the onChangeNickname hook lets the change go ahead: no command, or a command that
// ran and exited with status 0. A shell that cannot start refuses it too.
bool hookAllows(const NicknameChange &change)
{
    char *path = nullptr;
    uint8_t *descriptors = nullptr;
    DeviceManager_dupPathAndDescriptors(change.address, &path, &descriptors);
    char old[sizeof NicknameEntry::nickname] = {};
    if (SyncList *list = NicknameList_get())
        SyncList_forEach(list, Nickname_changeMatchesCb, Nickname_copyNicknameFieldCb, &change, old, 1);
    old[sizeof old - 1] = '\0';
    const char *extras[] = {"$NICKNAME$", old, "$NEW_NICKNAME$", change.nickname};
    int exitStatus = 0;
    int result = Hook_runForDevice("onChangeNickname", change.vendorId, change.productId, path ? path : "",
                                   change.address, descriptors, extras, 4, &exitStatus);
    free(path);
    free(descriptors);
    return result != HOOK_FAILED && exitStatus == 0;
}

void runChangeJob(void *context)
{
    auto *change = static_cast<NicknameChange *>(context);
    Nickname_change(change);
    delete change;
}

void discardChangeJob(void *context)
{
    delete static_cast<NicknameChange *>(context);
}

} // namespace

bool Nickname_readChange(uint16_t connId, const Message *message, NicknameChange *change)
{
    const uint8_t *m = Message_bytes(message);
    uint32_t payloadLength = Message_payloadLength(message);
    *change = NicknameChange{};
    change->connId = connId;
    change->vendorId = Message_getU16(m, SET_NICKNAME_VENDOR_OFFSET);
    change->productId = Message_getU16(m, SET_NICKNAME_PRODUCT_OFFSET);
    change->address = Message_getU32(m, SET_NICKNAME_ADDRESS_OFFSET);
    readField(m + SET_NICKNAME_NICKNAME_OFFSET, change->nickname);
    if (payloadLength >= SET_NICKNAME_FULL_PAYLOAD) {
        readField(m + SET_NICKNAME_SERIAL_OFFSET, change->serial);
        change->storeSerial = change->serial[0] != '\0';
        change->matchSerial = change->storeSerial && payloadLength == SET_NICKNAME_FULL_PAYLOAD;
    }
    if (!isStorable(change->nickname))
        return refuse(*change, "the nickname holds a control character, \"=\" or \",\"");
    if (!isStorable(change->serial))
        return refuse(*change, "the serial holds a control character, \"=\" or \",\"");
    // Vendor id 0 is how the stored list marks a serial entry: without a serial it would
    // read back as something else.
    if (change->vendorId == 0 && !change->storeSerial)
        return refuse(*change, "vendor id 0 without a serial");
    return true;
}

bool Nickname_change(const NicknameChange *change)
{
    if (!hookAllows(*change))
        return false;
    std::lock_guard<std::mutex> hold(nicknameLock);
    SyncList *list = NicknameList_get();
    if (!list)
        return false;
    NicknameEntry added = entryOf(*change);
    bool adding = added.nickname[0] != '\0';
    if (adding) {
        bool fits;
        NicknameList_storedText(Nickname_changeMatchesCb, change, &added, &fits);
        if (!fits)
            return refuse(*change, "the stored nickname list would pass 4095 characters");
    }
    NicknameEntry *entry = nullptr;
    if (adding) {
        entry = static_cast<NicknameEntry *>(malloc(sizeof(NicknameEntry)));
        if (!entry)
            return refuse(*change, "out of memory");
        *entry = added;
    }
    SyncList_removeIf(list, Nickname_changeMatchesCb, SyncList_freeElementCb, change, nullptr);
    if (entry)
        SyncList_append(list, entry);
    Nickname_save();
    DeviceManager_broadcastDeviceList();
    return true;
}

void Protocol_onSetNickname(uint16_t connId, const Message *message, uint8_t)
{
    auto *change = new (std::nothrow) NicknameChange;
    if (!change)
        return;
    if (!Nickname_readChange(connId, message, change)) {
        delete change;
        return;
    }
    CommandWorker_post(&worker, CommandJob{runChangeJob, discardChangeJob, change});
}

bool Nickname_start(void)
{
    DeviceManager_setNicknameLookup(Nickname_lookup);
    NicknameList_create();
    Nickname_load();
    return CommandWorker_start(&worker, "nickname change", kWaitingChangesLimit);
}

void Nickname_stop(void)
{
    // The change in progress may still broadcast and save: it ends before the list goes.
    CommandWorker_stop(&worker);
    NicknameList_destroy();
}
