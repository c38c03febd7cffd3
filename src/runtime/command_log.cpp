// The log lines of a command's end that an administrator can act on: a command the stop
// ended, one that failed or could not run, and what it wrote to standard error.
#include "runtime/command.h"

#include "runtime/log.h"

#include <csignal>
#include <string>
#include <syslog.h>

namespace {

// What the shell's own exit statuses mean (POSIX "Exit Status" of sh).
const char *exitMeaning(int exitStatus)
{
    switch (exitStatus) {
    case 126:
        return " (found but not executable)";
    case 127:
        return " (command not found)";
    default:
        return "";
    }
}

} // namespace

void Command_logEnd(const char *what, int status, const CommandOutput &output, bool exitIsAnswer)
{
    bool failed = false;
    if (output.stopSignal) {
        Log_print(LOG_WARNING, "Warning, %s was still running when the stop's grace ran out, its process group was "
                               "ended with %s",
                  what, output.stopSignal == SIGKILL ? "SIGKILL" : "SIGTERM");
        failed = true;
    } else if (Command_decode(status) == COMMAND_EXITED && Command_exitStatus(status) != 0) {
        int exitStatus = Command_exitStatus(status);
        bool cannotRun = exitStatus == 126 || exitStatus == 127;
        if (!exitIsAnswer || cannotRun) {
            Log_print(LOG_WARNING, "Warning, %s exited with status %d%s", what, exitStatus, exitMeaning(exitStatus));
            failed = true;
        }
    } else if (Command_decode(status) != COMMAND_EXITED) {
        failed = true; // the caller logged how
    }
    const std::string &lines = output.errorLines;
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos)
            end = lines.size();
        Log_print(failed ? LOG_WARNING : LOG_INFO, "%s wrote: %s", what, lines.substr(at, end - at).c_str());
        at = end + 1;
    }
}
