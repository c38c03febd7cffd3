// The process-wide server settings and the register of detached threads; the lifecycle
// that fills and starts everything is the daemon's (daemon/server.h).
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

// Detached threads (renames, nickname changes, hub jobs) register for their whole run, so
// that Server_cleanup can wait for them, bounded, before it frees what they use.
void Server_detachedThreadBegin(void);
void Server_detachedThreadEnd(void);
// Waits until no registered thread runs or the timeout passes; true when none runs.
bool Server_waitDetachedThreads(int timeoutMs);
