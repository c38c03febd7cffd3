// Lifecycle stand-in: the components are not wired in yet.
#include "runtime/server.h"

#include "server/tcp_server.h"

#include <cstdlib>
#include <cstring>

namespace {
// As a namespace-scope object it is zero-initialised, so state starts at SERVER_INITIALISING.
ServerSettings settings;
}

ServerSettings *Server_getSettings(void)
{
    return &settings;
}

void Server_loadSslSettings(void)
{
}

void Server_loadRemoteAdmin(void)
{
}

bool Server_init(void)
{
    settings.serverIdentifier = strdup("00000000-0000-0000-0000-000000000000");
    if (!TCPServer_init())
        return false;
    settings.state = SERVER_INITIALISED;
    return true;
}

bool Server_start(void)
{
    // Only an initialised or stopped server connects. A call in any other state returns true only
    // when the server is already running, so a repeated start succeeds without connecting again.
    if (settings.state != SERVER_INITIALISED && settings.state != SERVER_STOPPED)
        return settings.state == SERVER_RUNNING;
    if (!TCPServer_connect())
        return false;
    settings.state = SERVER_RUNNING;
    return true;
}

void Server_stop(void)
{
    if (settings.state == SERVER_RUNNING) {
        TCPServer_disconnect();
        settings.state = SERVER_STOPPED;
    }
}

void Server_cleanup(void)
{
    TCPServer_cleanup();
    // Resetting it after the free leaves no dangling pointer for a later Server_init to overwrite.
    free(settings.serverIdentifier);
    settings.serverIdentifier = nullptr;
}
