// Server renames: a trusted client names the server. The name is stored in ServerName, or
// handed to the administrator's OnServerRename command, and every connection is told.
// Renames run on one worker, in arrival order: a client that sends many costs queue
// entries, never threads or processes.
#include "protocol/admin.h"

#include "devices/message_builders.h"
#include "runtime/command.h"
#include "runtime/command_worker.h"
#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "server/tcp_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

namespace {

// Renames that may wait behind the one in progress; later ones are refused (and logged
// once) until the queue drains.
constexpr size_t kRenameQueueLimit = 32;

CommandWorker renameWorker;

void runRenameCommand(const char *command, const char *name)
{
    // The name is the client's text: it reaches the command as one word through the
    // environment, never as command text.
    const CommandValue values[] = {{"$NEW_NAME$", name}};
    CommandText run = Command_substitute(command, values, 1);
    CommandOutput output;
    int status = Command_runShell(run.text.c_str(), run.environment, &output);
    if (status == -1) {
        int err = errno;
        Log_print(LOG_ERR, "Error %d starting onServerRename \"%s\", %s", err, run.text.c_str(), strerror(err));
        return;
    }
    Log_print(LOG_DEBUG, "onServerRename '%s'", run.text.c_str());
    std::string what = "OnServerRename \"" + run.text + "\"";
    Command_logEnd(what.c_str(), status, output, false);
    if (Command_decode(status) == COMMAND_SIGNALLED && !output.stopSignal) {
        int signal = Command_signal(status);
        Log_print(LOG_ERR, "Error %d running onServerRename \"%s\", %s", signal, run.text.c_str(), strsignal(signal));
    }
}

void performJob(void *context)
{
    char *name = static_cast<char *>(context);
    ServerRename_perform(name);
    free(name);
}

} // namespace

bool ServerRename_start(void)
{
    if (CommandWorker_start(&renameWorker, "server rename", kRenameQueueLimit))
        return true;
    Log_print(LOG_ERR, "Failed to start the server rename worker");
    return false;
}

void ServerRename_stop(void)
{
    CommandWorker_stop(&renameWorker);
}

void ServerRename_perform(const char *name)
{
    char *command = ConfigKey_getString(&CONFIG_ON_SERVER_RENAME);
    if (command) {
        // The command does what the administrator wants with the name; ServerName stays.
        runRenameCommand(command, name);
        free(command);
    } else {
        Config_setString(CONFIG_SERVER_NAME.name, name);
    }
    Message *renamed = Message_newServerRenamed();
    if (renamed)
        TCPServer_broadcast(renamed);
}

void Protocol_onRenameServer(uint16_t connId, const Message *message, uint8_t type)
{
    if (!Admin_allowed(connId, type))
        return;
    std::string name = Admin_payloadText(message, RENAME_NAME_LIMIT);
    const char *reason = nullptr;
    if (Admin_holdsControl(name))
        reason = "the name holds a control character";
    else if (Admin_refersToEnvironment(name))
        // ServerName is read with expansion and sent to every client.
        reason = "the name refers to the environment (\"${\")";
    if (reason) {
        Log_print(LOG_WARNING, "Warning, server rename to \"%s\" refused: %s (%s)", Log_escape(name).c_str(), reason,
                  Admin_origin(connId).c_str());
        return;
    }
    char *copy = strdup(name.c_str());
    if (copy && CommandWorker_post(&renameWorker, CommandJob{performJob, free, copy}) == COMMAND_POSTED)
        Log_print(LOG_INFO, "Server rename to \"%s\" accepted (%s)", Log_escape(name).c_str(), Admin_origin(connId).c_str());
}
