// Device hooks and authorization scripts: the administrator's commands attached to device
// events and client decisions, found in the configuration and run through the command
// runner (runtime/command.h). Values that come from clients or devices never become
// command text: they reach the command through its environment.
#pragma once

#include <cstdint>

// Results of a device hook.
enum {
    HOOK_NOT_CONFIGURED = 0, // no command for this event and device
    HOOK_DONE = 1,           // the command ran (whatever its exit status) or the server performed it
    HOOK_FAILED = 2,         // the shell did not start, or a set-configuration command failed
    HOOK_DONE_CONTINUE = 3,  // the command ran and contains "#continue": the caller still acts
};

// Results of Hook_runClientAuthorization.
enum {
    AUTH_ERROR = 0,             // the script failed or exited outside its contract
    AUTH_ALLOW = 1,             // exit status 1
    AUTH_REFUSE = 2,            // exit status 0
    AUTH_PASSWORD_REQUIRED = 3, // exit status 2
};

// Finds the command of hook name for the device (keys name.vvvv.pppp, name.vvvv, name, and
// the built-in commands of a few models) and runs it. extras holds extraCount texts,
// placeholder and value alternately. exitStatus, when given, receives the exit status of
// a shell command that ran without "#continue" (-1 when a signal killed it). descriptors
// is the device's descriptor block or NULL. Returns a HOOK_ result.
int Hook_runForDevice(const char *name, uint16_t vendorId, uint16_t productId, const char *devPath,
                      uint32_t address, const uint8_t *descriptors, const char *const *extras, uint8_t extraCount,
                      int *exitStatus);
// Hook_runForDevice for the device at address, with its ids, sysfs path and descriptor
// block as the device table has them (no extras, no exit status); HOOK_NOT_CONFIGURED
// for an address no device has.
int Hook_runForAddress(const char *name, uint32_t address);
// Runs one command found under key (used in log lines only); returns HOOK_DONE,
// HOOK_FAILED or HOOK_DONE_CONTINUE.
int Hook_run(const char *command, const char *key, const char *devPath, uint32_t address, uint16_t vendorId,
             uint16_t productId, const uint8_t *descriptors, const char *const *extras, uint8_t extraCount,
             int *exitStatus);
// Whether the part of command after its last "/" is exactly "bConfigurationValue".
bool Hook_isSetConfigCommand(const char *command);
// Performs a set-configuration command ("echo 'N' > .../bConfigurationValue" or the
// "cat .../bNumConfigurations" form) through usbfs; HOOK_DONE or HOOK_FAILED.
int Hook_remapSetConfig(const char *command, uint32_t address, const uint8_t *descriptors);

// Whether a configuration key holds a command the daemon runs: a hook name with or
// without .vid[.pid], ClientAuthorization, ClientDeauthorization, OnDeviceKick,
// OnDeviceIgnore or OnServerRename (case ignored).
bool Hook_isCommandKey(const char *key);

// The authorization scripts. Each runs the caller's command with the placeholders of its
// script filled and turns the exit status into a decision.
// An AUTH_ result for connId binding the device at address.
int Hook_runClientAuthorization(const char *command, uint32_t address, uint16_t connId);
// Tells the script that connId (the holder) no longer holds the device; no result.
void Hook_runClientDeauthorization(const char *command, uint32_t address, uint16_t connId);
// 1 when kickerConnId may take the device of the binding, 0 otherwise.
int Hook_runOnDeviceKick(const char *command, uint16_t bindingId, uint16_t kickerConnId);
// 1 when connId may make the server stop sharing the model, 0 otherwise.
int Hook_runOnDeviceIgnore(const char *command, uint16_t connId, uint16_t vendorId, uint16_t productId);
