// The one way the daemon starts a command (hooks, authorization scripts, the rename
// command, the platform's log tool): spawned with an empty signal mask, default signal
// dispositions and only descriptors 0-2, waited for without a time limit. The daemon's own
// signal handling and environment are never changed, and nothing here logs (the log tool
// itself runs through it).
#pragma once

#include <string>
#include <vector>

// How a command ended, decoded from its wait status.
enum CommandEnd {
    COMMAND_NOT_STARTED = 0, // the spawn failed; Command_run returned -1 with errno set
    COMMAND_EXITED = 1,      // normal exit; Command_exitStatus gives the status
    COMMAND_SIGNALLED = 2,   // killed by a signal (low 16 bits of the status in 1..255)
    COMMAND_ABNORMAL = 3,    // any other end (bits 0-6 of the status not 0)
};

// Runs argv[0] (a path, no search) with the arguments argv, a NULL-terminated vector, and
// the daemon's environment with the "NAME=value" entries of extraEnvironment added (an
// entry replaces a daemon variable of the same name). Returns the wait status, or -1 with
// errno set when the command could not be started.
int Command_run(const char *const *argv, const std::vector<std::string> &extraEnvironment = {});
// Runs text through "/bin/sh -c"; as Command_run.
int Command_runShell(const char *text, const std::vector<std::string> &extraEnvironment = {});

CommandEnd Command_decode(int status);
// Bits 8-15 of the status: the exit status of a command that exited.
int Command_exitStatus(int status);
// Bits 0-6 of the status: the signal that killed the command.
int Command_signal(int status);

// A command made from an administrator's template.
struct CommandText {
    std::string text;                     // what /bin/sh is given
    std::vector<std::string> environment; // "HOOK_NAME=value" entries the text refers to

    CommandText() = default;
    CommandText(CommandText &&) = default;
    CommandText &operator=(CommandText &&) = default;
    // Zeroes the environment entries before their storage is released: a client value may
    // be a device password.
    ~CommandText();
};

// One placeholder of a template ("$ADDRESS$") and its value.
struct CommandValue {
    const char *placeholder;
    const char *value;
};

// Whether a placeholder's value comes from a client or a device: such values never become
// command text (see Command_substitute).
bool Command_isClientPlaceholder(const char *placeholder);
// The environment variable that carries a client placeholder's value: HOOK_ and the
// name between the dollars ("$CLIENT_ID$" -> "HOOK_CLIENT_ID").
std::string Command_variableName(const char *placeholder);

// Fills a template in one left-to-right pass: at each position the first value whose
// placeholder starts there is used, and inserted text is never searched again; text that
// matches no placeholder is kept as written. A trusted value is inserted as written. A
// client value goes into the environment, and the placeholder becomes a reference to its
// variable suited to the shell quoting at that point: "${HOOK_X}" unquoted, ${HOOK_X}
// inside double quotes, '"${HOOK_X}"' inside single quotes, so the command receives the
// value's exact bytes as one word and none of them is run.
CommandText Command_substitute(const char *templateText, const CommandValue *values, size_t count);
