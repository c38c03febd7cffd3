// Authorization scripts: ClientAuthorization, ClientDeauthorization, OnDeviceKick and
// OnDeviceIgnore, each run with its placeholders filled and its exit status turned into a
// decision.
#include "devices/hooks.h"

#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "devices/passwords.h"
#include "runtime/command.h"
#include "runtime/log.h"
#include "runtime/util.h"
#include "server/tcp_server.h"
#include "usb/usb_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <syslog.h>

namespace {

// What a script is told about the device; zeros and empty texts when no device has the
// address. Scripts need no descriptor block.
DeviceFacts deviceFacts(uint32_t address)
{
    DeviceFacts facts;
    DeviceManager_getFacts(address, &facts);
    DeviceFacts_free(&facts);
    return facts;
}

// Both texts are fixed 64-byte buffers, so a script is never given more than 63 bytes of client id
// or peer address.
struct ClientFacts {
    char clientId[64];
    char peer[64];
};

ClientFacts clientFacts(uint16_t connId)
{
    ClientFacts facts {};
    TCPServer_getClientId(connId, facts.clientId);
    // The last byte is forced to NUL, so the id stays a terminated text whatever the connection
    // server wrote into the buffer.
    facts.clientId[sizeof facts.clientId - 1] = '\0';
    uint8_t peer[128];
    TCPServer_getPeerAddress(peer, connId);
    struct sockaddr_storage address;
    // Only the smaller of the two sizes is copied, so neither the peer buffer nor the address
    // structure is read or written past its end.
    memcpy(&address, peer, sizeof address < sizeof peer ? sizeof address : sizeof peer);
    // A peer that cannot be turned into text is given to the script as an empty text.
    if (!Util_addressToString(&address, facts.peer, sizeof facts.peer))
        facts.peer[0] = '\0';
    return facts;
}

std::string nicknameOf(uint32_t address, const DeviceFacts &device)
{
    char nickname[64] = {};
    DeviceManager_lookupNickname(address, device.productId, device.vendorId, device.serial, nickname);
    // The forced NUL keeps the nickname terminated at 63 bytes before it is copied into the
    // string.
    nickname[sizeof nickname - 1] = '\0';
    return nickname;
}

std::string hex4(uint16_t value)
{
    char text[8];
    // Always four lowercase hex digits, e.g. 0x46d gives "046d", which the eight-byte buffer holds
    // with room to spare.
    snprintf(text, sizeof text, "%04x", value);
    return text;
}

// The lines one script logs when it does not end with an exit status.
struct ScriptLines {
    const char *name;         // the script in the lines of Command_logEnd
    const char *startFailure; // errno, its text
    const char *signal;       // errno, bits 8-15, bits 0-6, errno text
    const char *abnormal;     // errno, its text
    const char *unknownExit;  // the exit status; NULL: the status is not judged
};

const ScriptLines kAuthorizationLines = {
    "ClientAuthorization",
    "Error %d starting client authorization, %s",
    "Error %d unhandled signal %d:%d running client authorization, %s",
    "Error %d running client authorization, %s",
    "Unknown return value %d from clientAuthorization",
};
const ScriptLines kDeauthorizationLines = {
    "ClientDeauthorization",
    "Error %d starting client deauthorization, %s",
    "Error %d unhandled signal %d:%d running client deauthorization, %s",
    "Error %d running client deauthorization, %s",
    nullptr,
};
const ScriptLines kKickLines = {
    "OnDeviceKick",
    "Error %d starting OnDeviceKick, %s",
    "Error %d unhandled signal %d:%d running OnDeviceKick, %s",
    "Error %d running onDeviceKick script, %s",
    "Unknown return value %d from OnDeviceKick",
};
const ScriptLines kIgnoreLines = {
    "OnDeviceIgnore",
    "Error %d starting OnDeviceIgnore, %s",
    "Error %d unhandled signal %d:%d running OnDeviceIgnore, %s",
    "Error %d running onDeviceIgnore script, %s",
    "Unknown return value %d from OnDeviceIgnore",
};

// Fills the template, runs it and returns its exit status, or -1 when it did not exit
// normally or the stop ended it (already logged). Statuses above highestKnown are logged as
// outside the contract. secret is a value the script is given that its output must not
// carry into the log.
int runScript(const char *command, const CommandValue *values, size_t count, const ScriptLines &lines,
              int highestKnown, const char *secret = nullptr)
{
    CommandText text = Command_substitute(command, values, count);
    CommandOutput output;
    int status = Command_runShell(text.text.c_str(), text.environment, &output, secret);
    // errno is saved straight after the run, before any logging below can change it.
    int err = errno;
    // A script that never started produced no output, so only the start failure line below is
    // logged for it.
    if (Command_decode(status) != COMMAND_NOT_STARTED)
        Command_logEnd(lines.name, status, output, lines.unknownExit != nullptr);
    // A script ended by the stop returns -1 before its status is judged, so no signal or error
    // line is logged for it.
    if (output.stopSignal)
        return -1;
    switch (Command_decode(status)) {
    case COMMAND_NOT_STARTED:
        Log_print(LOG_ERR, lines.startFailure, err, strerror(err));
        return -1;
    case COMMAND_SIGNALLED:
        Log_print(LOG_ERR, lines.signal, err, Command_exitStatus(status), Command_signal(status), strerror(err));
        return -1;
    case COMMAND_ABNORMAL:
        Log_print(LOG_ERR, lines.abnormal, err, strerror(err));
        return -1;
    case COMMAND_EXITED:
        break;
    }
    int exitStatus = Command_exitStatus(status);
    // A null unknownExit means no status is ever logged as unknown; for authorization, with
    // highestKnown 2, an exit of 5 is logged and returned as 5.
    if (lines.unknownExit && exitStatus > highestKnown)
        Log_print(LOG_ERR, lines.unknownExit, exitStatus);
    return exitStatus;
}

} // namespace

int Hook_runClientAuthorization(const char *command, uint32_t address, uint16_t connId)
{
    DeviceFacts device = deviceFacts(address);
    ClientFacts client = clientFacts(connId);
    // The password is a heap text, empty when none was set; it is zeroed and freed right after the
    // script has run.
    char *password = DeviceManager_getPassword(connId, address);
    std::string nickname = nicknameOf(address, device);
    uint32_t bindings = 0; // counted in 32 bits: a connection may hold more than 255
    if (SyncList *list = DeviceManager_bindingList())
        SyncList_forEach(list, Binding_connIdMatchesCb, Binding_countCb, &connId, &bindings, 0);
    char bindingsText[16];
    // The count becomes decimal text, e.g. 300 bindings give "300"; sixteen bytes hold any 32-bit
    // value.
    snprintf(bindingsText, sizeof bindingsText, "%u", bindings);
    std::string vendor = hex4(device.vendorId), product = hex4(device.productId);
    const CommandValue values[] = {
        {"$VENDOR_ID$", vendor.c_str()},
        {"$PRODUCT_ID$", product.c_str()},
        {"$CLIENT_ID$", client.clientId},
        {"$CLIENT_IP$", client.peer},
        {"$PRODUCT_SERIAL$", device.serial},
        {"$PASSWORD$", password ? password : ""},
        {"$DEVPATH$", device.devPath},
        {"$NICKNAME$", nickname.c_str()},
        {"$NUM_BINDINGS$", bindingsText},
    };
    // The password is passed as the secret so that whatever the script prints cannot carry it into
    // the log.
    int exitStatus = runScript(command, values, std::size(values), kAuthorizationLines, 2, password);
    DevicePassword_freeText(password);
    // Exit 1 allows, 0 refuses and 2 asks for a password; any other status, and -1 for a script
    // that did not exit normally, is an error.
    switch (exitStatus) {
    case 1:
        return AUTH_ALLOW;
    case 0:
        return AUTH_REFUSE;
    case 2:
        return AUTH_PASSWORD_REQUIRED;
    default:
        return AUTH_ERROR;
    }
}

void Hook_runClientDeauthorization(const char *command, uint32_t address, uint16_t connId)
{
    DeviceFacts device = deviceFacts(address);
    ClientFacts client = clientFacts(connId);
    std::string nickname = nicknameOf(address, device);
    std::string vendor = hex4(device.vendorId), product = hex4(device.productId);
    const CommandValue values[] = {
        {"$VENDOR_ID$", vendor.c_str()},   {"$PRODUCT_ID$", product.c_str()}, {"$CLIENT_ID$", client.clientId},
        {"$CLIENT_IP$", client.peer},      {"$PRODUCT_SERIAL$", device.serial}, {"$DEVPATH$", device.devPath},
        {"$NICKNAME$", nickname.c_str()},
    };
    // The deauthorization status is ignored and never judged, so the script's exit code changes
    // nothing.
    runScript(command, values, std::size(values), kDeauthorizationLines, 0);
}

int Hook_runOnDeviceKick(const char *command, uint16_t bindingId, uint16_t kickerConnId)
{
    // Address and holder stay 0 when there is no binding list or no binding with the id, and the
    // script is then told zeros and empty texts.
    uint32_t address = 0;
    uint16_t holder = 0;
    if (SyncList *list = DeviceManager_bindingList()) {
        SyncList_forEach(list, Binding_idMatchesCb, Binding_getAddressCb, &bindingId, &address, 1);
        SyncList_forEach(list, Binding_idMatchesCb, Binding_getConnIdCb, &bindingId, &holder, 1);
    }
    DeviceFacts device = deviceFacts(address);
    ClientFacts kicker = clientFacts(kickerConnId);
    // The kicker and the current holder are looked up separately, so the script sees both the
    // asking client and the one losing the device.
    ClientFacts client = clientFacts(holder);
    std::string nickname = nicknameOf(address, device);
    std::string vendor = hex4(device.vendorId), product = hex4(device.productId);
    const CommandValue values[] = {
        {"$VENDOR_ID$", vendor.c_str()},     {"$PRODUCT_ID$", product.c_str()}, {"$KICKER_ID$", kicker.clientId},
        {"$CLIENT_ID$", client.clientId},    {"$CLIENT_IP$", client.peer},      {"$PRODUCT_SERIAL$", device.serial},
        {"$DEVPATH$", device.devPath},       {"$NICKNAME$", nickname.c_str()},
    };
    // Only an exit of 1 allows the kick; 0, any other status and a failed run all refuse it.
    return runScript(command, values, std::size(values), kKickLines, 1) == 1 ? 1 : 0;
}

// No device record is read here: the script gets only the ids passed in and the client's facts.
int Hook_runOnDeviceIgnore(const char *command, uint16_t connId, uint16_t vendorId, uint16_t productId)
{
    ClientFacts client = clientFacts(connId);
    std::string vendor = hex4(vendorId), product = hex4(productId);
    const CommandValue values[] = {
        {"$VENDOR_ID$", vendor.c_str()},
        {"$PRODUCT_ID$", product.c_str()},
        {"$CLIENT_ID$", client.clientId},
        {"$CLIENT_IP$", client.peer},
    };
    // As with kicks, only an exit of 1 counts as yes; everything else gives 0.
    return runScript(command, values, std::size(values), kIgnoreLines, 1) == 1 ? 1 : 0;
}
