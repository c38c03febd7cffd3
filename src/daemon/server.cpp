// The server lifecycle: brings the components up and down in a fixed order. Everything
// here runs on the main thread.
#include "daemon/server.h"

#include "devices/device_manager.h"
#include "discovery/discovery.h"
#include "protocol/protocol.h"
#include "runtime/command.h"
#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/server_settings.h"
#include "runtime/server_id.h"
#include "server/tcp_server.h"
#include "usb/autoprobe.h"
#include "usb/hotplug.h"

#include <cstdlib>
#include <cstring>

namespace {

ServerSettings &settings = *Server_getSettings();

// How long the stop waits for detached threads before the devices go, and the cleanup
// before it frees what they use.
constexpr int kDetachedThreadWaitMs = 10000;

void freeText(char *&text)
{
    free(text);
    text = nullptr;
}

} // namespace

void Server_loadRemoteAdmin(void)
{
    settings.remoteAdmin = ConfigKey_getBool(&CONFIG_REMOTE_ADMIN);
    // The password is kept as a setting only; it is never logged.
    if (settings.remoteAdmin)
        settings.remoteAdminPassword = ConfigKey_getString(&CONFIG_REMOTE_ADMIN_PASSWORD);
}

void Server_loadSslSettings(void)
{
    settings.sslCert = ConfigKey_getString(&CONFIG_SSL_CERT);
    if (!settings.sslCert)
        return;
    Log_print(6, "Using SSL Server certificate at %s", settings.sslCert);
    settings.sslUseClientCerts = ConfigKey_getBool(&CONFIG_SSL_USE_CLIENT_CERTS);
    if (settings.sslUseClientCerts)
        Log_print(6, "Also using SSL Client certificates");
    settings.sslCaFile = ConfigKey_getString(&CONFIG_SSL_CA_FILE);
    settings.sslUseCrl = ConfigKey_getBool(&CONFIG_SSL_USE_CRL);
}

bool Server_init(void)
{
    settings.state = SERVER_INITIALISING;
    // A new server waits for its commands without limit, whatever an earlier one's stop left.
    Command_endStop();
    // A second initialisation starts from a clean record, not from the last one's texts.
    freeText(settings.sslCert);
    freeText(settings.sslCaFile);
    freeText(settings.remoteAdminPassword);
    settings.sslUseClientCerts = settings.sslUseCrl = settings.remoteAdmin = settings.hideClientInfo = false;
    char identifier[SERVER_ID_LENGTH + 1];
    if (!ServerId_obtain(identifier, sizeof identifier)) {
        settings.state = SERVER_FAILED;
        return false;
    }
    free(settings.serverIdentifier);
    settings.serverIdentifier = strdup(identifier);
    if (!settings.serverIdentifier) {
        settings.state = SERVER_FAILED;
        return false;
    }
    // serverLock is a std::mutex member: it exists with the record and needs no creation.
    Server_loadRemoteAdmin();
    settings.hideClientInfo = ConfigKey_getBool(&CONFIG_HIDE_CLIENT_INFO);
    Server_loadSslSettings();
    Protocol_attachToServer();
    if (!TCPServer_init()) {
        settings.state = SERVER_FAILED;
        return false;
    }
    settings.state = SERVER_INITIALISED;
    return true;
}

bool Server_start(void)
{
    if (settings.state != SERVER_INITIALISED && settings.state != SERVER_STOPPED)
        return settings.state == SERVER_RUNNING;
    // A server started again after a stop waits for its commands without limit again. A
    // first start keeps a stop that was asked for while it started (Startup_run begins it).
    if (settings.state == SERVER_STOPPED)
        Command_endStop();
    if (!Autoprobe_disableUnlessAutoAttach()) {
        settings.state = SERVER_FAILED;
        return false;
    }
    if (Autoprobe_leftByAnUnstoppedRun())
        Discovery_removeLeftServiceFile();
    if (!DeviceManager_start()) {
        Log_startError("Error starting device manager");
        Autoprobe_restoreUnlessAutoAttach();
        settings.state = SERVER_FAILED;
        return false;
    }
    if (!TCPServer_connect()) {
        Log_print(3, "Error starting server");
        Autoprobe_restoreUnlessAutoAttach();
        DeviceManager_stop();
        settings.state = SERVER_FAILED;
        return false;
    }
    settings.discoveryStarted = ConfigKey_getBool(&CONFIG_USE_AVAHI);
    if (settings.discoveryStarted)
        Discovery_start();
    // The server runs also when the first enumeration failed: clients can connect and
    // devices that arrive later are still found.
    Sysfs_start();
    settings.state = SERVER_RUNNING;
    return true;
}

void Server_stop(void)
{
    if (settings.state != SERVER_RUNNING)
        return;
    // Hooks and scripts still running, and those the stop itself runs, share one short
    // grace and are then ended: a command that never ends must not keep the devices from
    // being handed back and autoprobe from being restored. A stop asked for during the
    // start began already, and its grace counts from then.
    Command_beginStop();
    Sysfs_stop();
    if (settings.discoveryStarted)
        Discovery_stop();
    DeviceManager_prepareStop();
    TCPServer_disconnect();
    // Hub jobs and other background threads look devices up and complete through the
    // connection server: they end before the devices are unmanaged.
    if (!Server_waitDetachedThreads(kDetachedThreadWaitMs))
        Log_print(4, "Warning, background jobs still running at shutdown");
    DeviceManager_stop();
    // What hooks run while the server ran left in the background goes with the server too.
    Command_endLeftGroups();
    Autoprobe_restoreUnlessAutoAttach();
    settings.state = SERVER_STOPPED;
}

void Server_cleanup(void)
{
    if (!Server_waitDetachedThreads(kDetachedThreadWaitMs)) {
        // Freeing the connection server and the settings under a running job would let it
        // use freed memory; the process ends soon after anyway.
        Log_print(4, "Warning, background jobs still running at shutdown, their resources are left allocated");
        return;
    }
    TCPServer_cleanup();
    freeText(settings.sslCert);
    freeText(settings.sslCaFile);
    freeText(settings.remoteAdminPassword);
    freeText(settings.serverIdentifier);
}
