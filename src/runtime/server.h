// The server lifecycle: brings the components up and down in a fixed order and keeps
// the process-wide settings.
#pragma once

#include <mutex>

enum ServerState {
    SERVER_INITIALISING = 0,
    SERVER_INITIALISED = 1,
    SERVER_RUNNING = 4,
    SERVER_STOPPED = 5,
    SERVER_FAILED = 6,
};

struct ServerSettings {
    char *serverIdentifier;
    int state;
    std::mutex serverLock;
    char *sslCert;
    char *sslCaFile;
    bool sslUseClientCerts;
    bool sslUseCrl;
    bool remoteAdmin;
    char *remoteAdminPassword;
    bool hideClientInfo;
    bool discoveryStarted;
};

ServerSettings *Server_getSettings(void);
bool Server_init(void);
bool Server_start(void);
void Server_stop(void);
void Server_cleanup(void);
void Server_loadSslSettings(void);
void Server_loadRemoteAdmin(void);

// Detached threads (renames, nickname changes, hub jobs) register for their whole run, so
// that Server_cleanup can wait for them, bounded, before it frees what they use.
void Server_detachedThreadBegin(void);
void Server_detachedThreadEnd(void);
// Waits until no registered thread runs or the timeout passes; true when none runs.
bool Server_waitDetachedThreads(int timeoutMs);
