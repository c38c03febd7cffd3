// The one way the daemon starts a command (hooks, authorization scripts, the rename
// command, the platform's log tool): spawned in a process group of its own with an empty
// signal mask, default signal dispositions and only descriptors 0-2, its standard error
// kept for the log, and waited for without a time limit while the server runs. Once the
// server's stop has begun, a command is waited for until its whole process group has
// ended (what a shell left in the background too), and the stop's one short grace, shared
// by every command still running or started later, ends each such group (SIGTERM, then
// SIGKILL): a hook that never ends must not keep the stop from handing the devices back,
// and several of them must not add their graces up. The daemon's own signal
// handling and environment are never changed, and the runner itself never logs (the log
// tool runs through it); Command_logEnd (command_log.cpp) logs what a caller should.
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

// What the runner saw of a command besides its wait status.
struct CommandOutput {
    // The first lines the command wrote to its standard error (at most
    // COMMAND_ERROR_LINES, each cut at COMMAND_ERROR_LINE_LENGTH bytes, control characters
    // shown as '?'), each ended by '\n'. The run's secret shows as "********", hidden in
    // what the command wrote before anything was cut or replaced.
    std::string errorLines;
    // 0, or the last signal the runner sent the command's process group because the
    // stop's grace ran out (SIGTERM, SIGKILL).
    int stopSignal = 0;
};

constexpr size_t COMMAND_ERROR_LINES = 5;
constexpr size_t COMMAND_ERROR_LINE_LENGTH = 300;

// How long commands may still run once the stop has begun, and how long their process
// groups then have between SIGTERM and SIGKILL; both counted from the stop's beginning.
constexpr int COMMAND_STOP_GRACE_MS = 3000;
constexpr int COMMAND_STOP_KILL_MS = 2000;

// Runs argv[0] (a path, no search) with the arguments argv, a NULL-terminated vector, and
// the daemon's environment with the "NAME=value" entries of extraEnvironment added (an
// entry replaces a daemon variable of the same name). Returns the wait status, or -1 with
// errno set when the command could not be started. output, when given, receives what the
// command wrote to standard error and whether the stop ended it. A non-empty secret (a
// device password the command is given) never appears in output: wherever the command
// wrote it, and at the end of what was kept when only its start was, it shows as
// "********".
int Command_run(const char *const *argv, const std::vector<std::string> &extraEnvironment = {},
                CommandOutput *output = nullptr, const char *secret = nullptr);
// Runs text through "/bin/sh -c"; as Command_run.
int Command_runShell(const char *text, const std::vector<std::string> &extraEnvironment = {},
                     CommandOutput *output = nullptr, const char *secret = nullptr);

// The server's stop has begun: every command running now or started from now on, with
// everything its process group holds, may run until graceMs from now; then its group gets
// SIGTERM and, at graceMs + killMs from now, SIGKILL. A command started once that has
// passed is ended at once. A later call changes nothing until Command_endStop.
void Command_beginStop(int graceMs = COMMAND_STOP_GRACE_MS, int killMs = COMMAND_STOP_KILL_MS);
// At the stop, after the commands it runs: what commands that ended while the server ran
// left in their process groups (a hook's "cmd &") gets what is left of the stop's grace,
// then SIGTERM and SIGKILL as a command does. Called once Command_beginStop was.
void Command_endLeftGroups(void);
// The server runs again (a start after a stop): commands are waited for without limit.
// Called with no command running.
void Command_endStop(void);

// Logs what the end of a command leaves for an administrator, the command named by what
// ("hook \"...\" for onBind"): that the stop ended it, an exit status other than 0 (only
// 126 and 127, the shell's "cannot run" and "not found", when exitIsAnswer: the status is
// then the command's answer), and then the first lines of its standard error, at warning
// level when the command failed, else at info level. A secret the command was given is
// hidden by the run (Command_run's secret), before its lines were cut.
void Command_logEnd(const char *what, int status, const CommandOutput &output, bool exitIsAnswer);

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
