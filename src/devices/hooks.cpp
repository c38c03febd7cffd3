// Device hooks: the command configured for a device event, found by the most specific key,
// performed by the server itself when it sets the configuration or power-cycles the port,
// and otherwise run through the shell.
#include "devices/hooks.h"

#include "runtime/command.h"
#include "runtime/config.h"
#include "usb/usb_device.h"
#include "runtime/log.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <vector>

namespace {

// Byte 17 of the descriptor block: bNumConfigurations of the device descriptor.
constexpr size_t kNumConfigurationsOffset = 17;

const char kSetHighestConfiguration[] = "cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue";

// Commands some models need when the administrator configured nothing more specific. Each
// run is logged with what it does and the key that replaces it: an administrator who never
// wrote one must still be able to tell why a device changed its configuration or its port
// lost power.
struct BuiltinHook {
    uint16_t vendorId;
    int productId; // -1: any product of the vendor
    const char *hook;
    const char *command;
    const char *effect; // what the command does, for the log line
};

// Consulted right after the model's own key: the vendor's key and the hook name alone are not.
const BuiltinHook kModelBuiltins[] = {
    {0x05ac, 0x1293, "onBind", "echo '0' > $DEVPATH$/bConfigurationValue", "unconfigures the device"},
    {0x04e8, 0x6877, "onEnumeration", "echo '4' > $DEVPATH$/bConfigurationValue", "selects configuration 4"},
    {0x088e, -1, "onUnbind", "power_cycle_port", "power-cycles the device's hub port"},
};

// Consulted in place of the vendor's key when that is unset; the hook name alone is not.
const BuiltinHook kVendorBuiltins[] = {
    {0x05ac, -1, "onEnumeration", kSetHighestConfiguration, "selects the device's highest configuration"},
    {0x05ac, -1, "onBind", kSetHighestConfiguration, "selects the device's highest configuration"},
};

const BuiltinHook *builtinFor(const BuiltinHook *table, size_t count, const char *name, uint16_t vendorId,
                              uint16_t productId)
{
    for (size_t i = 0; i < count; i++) {
        const BuiltinHook &builtin = table[i];
        if (builtin.vendorId == vendorId && (builtin.productId < 0 || builtin.productId == productId) &&
            strcasecmp(builtin.hook, name) == 0)
            return &builtin;
    }
    return nullptr;
}

void logBuiltin(const BuiltinHook &builtin, const std::string &key, uint32_t address, uint16_t vendorId,
                uint16_t productId)
{
    Log_print(LOG_INFO, "Device %u [%04x:%04x]: the built-in %s command %s (\"%s\"; set %s to replace it)", address,
              vendorId, productId, builtin.hook, builtin.effect, builtin.command, key.c_str());
}

// Every hook name an administrator can attach a command to.
const char *const kHookNames[] = {
    "onEnumeration", "onBind", "onUnbind", "onPassToKernel", "onReset", "onClearHalt", "onResetEp", "onChangeNickname",
};

// Keys that hold a single command each.
const char *const kScriptKeys[] = {
    "ClientAuthorization", "ClientDeauthorization", "OnDeviceKick", "OnDeviceIgnore", "OnServerRename",
};

std::string configured(const std::string &key, bool *found)
{
    char *value = Config_getString(key.c_str(), nullptr, false);
    *found = value != nullptr;
    std::string command = value ? value : "";
    free(value);
    return command;
}

std::string hexKey(const char *name, uint16_t vendorId)
{
    char key[96];
    snprintf(key, sizeof key, "%s.%04x", name, vendorId);
    return key;
}

std::string hexKey(const char *name, uint16_t vendorId, uint16_t productId)
{
    char key[96];
    snprintf(key, sizeof key, "%s.%04x.%04x", name, vendorId, productId);
    return key;
}

} // namespace

bool Hook_isSetConfigCommand(const char *command)
{
    const char *slash = strrchr(command, '/');
    return slash && strcmp(slash + 1, "bConfigurationValue") == 0;
}

int Hook_remapSetConfig(const char *command, uint32_t address, const uint8_t *descriptors)
{
    std::vector<std::string> tokens;
    for (const char *p = command; *p;) {
        size_t skip = strspn(p, " \t");
        p += skip;
        size_t length = strcspn(p, " \t");
        if (length)
            tokens.emplace_back(p, length);
        p += length;
    }
    if (tokens.empty() || (tokens[0] != "echo" && tokens[0] != "cat")) {
        Log_print(LOG_ERR, "Failed to remap set config parse (cat/echo '%s')", tokens.empty() ? "" : tokens[0].c_str());
        return HOOK_FAILED;
    }
    if (tokens.size() < 2) {
        Log_print(LOG_ERR, "Failed to remap set config parse (%s)", command);
        return HOOK_FAILED;
    }
    int configuration;
    if (tokens[1].find("bNumConfigurations") != std::string::npos) {
        // A hook run without the device's descriptors (onPassToKernel) has no count to read.
        if (!descriptors) {
            Log_print(LOG_ERR, "Failed to remap set config parse (%s)", command);
            return HOOK_FAILED;
        }
        configuration = descriptors[kNumConfigurationsOffset];
    } else {
        const char *digits = tokens[1].c_str();
        if (*digits == '\'' || *digits == '"')
            digits++;
        configuration = 0;
        while (*digits >= '0' && *digits <= '9' && configuration < 256)
            configuration = configuration * 10 + (*digits++ - '0');
    }
    int r = syncSetConfig(address, configuration == 0 ? -1 : configuration);
    if (r == 0) {
        Log_print(LOG_INFO, "Successfully remapped and executed \"%s\"", command);
        return HOOK_DONE;
    }
    int err = r < 0 ? -r : r;
    Log_print(LOG_ERR, "Call to syncSetConfig %d Failed with err %d (%s)", configuration, err, strerror(err));
    return HOOK_FAILED;
}

int Hook_run(const char *command, const char *key, const char *devPath, uint32_t address, uint16_t vendorId,
             uint16_t productId, const uint8_t *descriptors, const char *const *extras, uint8_t extraCount,
             int *exitStatus)
{
    char addressText[16], vendorText[8], productText[8];
    snprintf(addressText, sizeof addressText, "%d", static_cast<int>(address));
    snprintf(vendorText, sizeof vendorText, "%04x", vendorId);
    snprintf(productText, sizeof productText, "%04x", productId);
    std::vector<CommandValue> values = {
        {"$DEVPATH$", devPath ? devPath : ""},
        {"$ADDRESS$", addressText},
        {"$VENDOR_ID$", vendorText},
        {"$PRODUCT_ID$", productText},
    };
    for (uint8_t i = 0; i + 1 < extraCount; i += 2)
        values.push_back({extras[i], extras[i + 1]});

    // The log lines quote the command with only its device path filled in; client values
    // never reach the log through them.
    std::string shown = Command_substitute(command, values.data(), 1).text;
    CommandText final = Command_substitute(command, values.data(), values.size());

    if (Hook_isSetConfigCommand(final.text.c_str()))
        return Hook_remapSetConfig(final.text.c_str(), address, descriptors);
    if (strcasecmp(final.text.c_str(), "power_cycle_port") == 0)
        return Usbfs_powerCyclePort(address);

    CommandOutput output;
    int status = Command_runShell(final.text.c_str(), final.environment, &output);
    CommandEnd end = Command_decode(status);
    if (end == COMMAND_NOT_STARTED) {
        Log_print(LOG_ERR, "Error %d executing hook \"%s\" for %s", errno, shown.c_str(), key);
        return HOOK_FAILED;
    }
    std::string what = "hook \"" + shown + "\" for " + key;
    if (shown.find("#continue") != std::string::npos) {
        Log_print(LOG_INFO, "Executed \"%s\" for %s, continuing", shown.c_str(), key);
        Command_logEnd(what.c_str(), status, output, false);
        return HOOK_DONE_CONTINUE;
    }
    Log_print(LOG_INFO, "Executed \"%s\" for %s", shown.c_str(), key);
    // The exit status of a hook whose caller reads it (onChangeNickname) is its answer.
    Command_logEnd(what.c_str(), status, output, exitStatus != nullptr);
    if (exitStatus) {
        if (output.stopSignal) {
            *exitStatus = -1;
        } else if (end == COMMAND_SIGNALLED) {
            int err = errno;
            Log_print(LOG_ERR, "Error %d (%s) unhandled signal %d:%d running hook", err, strerror(err),
                      Command_exitStatus(status), Command_signal(status));
            *exitStatus = -1;
        } else if (end == COMMAND_EXITED) {
            *exitStatus = Command_exitStatus(status);
        }
    }
    return HOOK_DONE;
}

int Hook_runForDevice(const char *name, uint16_t vendorId, uint16_t productId, const char *devPath,
                      uint32_t address, const uint8_t *descriptors, const char *const *extras, uint8_t extraCount,
                      int *exitStatus)
{
    auto run = [&](const std::string &command, const std::string &key) {
        return Hook_run(command.c_str(), key.c_str(), devPath, address, vendorId, productId, descriptors, extras,
                        extraCount, exitStatus);
    };
    bool found;
    std::string modelKey = hexKey(name, vendorId, productId);
    std::string command = configured(modelKey, &found);
    if (found)
        return run(command, modelKey);

    if (const BuiltinHook *builtin =
            builtinFor(kModelBuiltins, std::size(kModelBuiltins), name, vendorId, productId)) {
        logBuiltin(*builtin, hexKey(builtin->hook, vendorId, productId), address, vendorId, productId);
        return run(builtin->command, modelKey);
    }

    std::string vendorKey = hexKey(name, vendorId);
    command = configured(vendorKey, &found);
    if (found)
        return run(command, vendorKey);
    if (const BuiltinHook *builtin =
            builtinFor(kVendorBuiltins, std::size(kVendorBuiltins), name, vendorId, productId)) {
        logBuiltin(*builtin, hexKey(builtin->hook, vendorId), address, vendorId, productId);
        return run(builtin->command, vendorKey);
    }

    command = configured(name, &found);
    if (found)
        return run(command, name);
    return HOOK_NOT_CONFIGURED;
}

int Hook_runForAddress(const char *name, uint32_t address)
{
    if (!DeviceManager_exists(address))
        return HOOK_NOT_CONFIGURED;
    char devPath[255] = {};
    DeviceManager_getDevPath(address, devPath);
    devPath[sizeof devPath - 1] = '\0';
    uint8_t *descriptors = DeviceManager_dupDescriptors(address);
    int result = Hook_runForDevice(name, DeviceManager_getVendorId(address), DeviceManager_getProductId(address),
                                   devPath, address, descriptors, nullptr, 0, nullptr);
    free(descriptors);
    return result;
}

bool Hook_isCommandKey(const char *key)
{
    for (const char *script : kScriptKeys)
        if (strcasecmp(key, script) == 0)
            return true;
    // A hook name alone or followed by anything after a dot: the daemon reads only the
    // .vvvv and .vvvv.pppp forms, but no client may plant a command under any of them.
    for (const char *hook : kHookNames) {
        size_t n = strlen(hook);
        if (strncasecmp(key, hook, n) == 0 && (key[n] == '\0' || key[n] == '.'))
            return true;
    }
    return false;
}
