// The server lifecycle: brings the components up and down in a fixed order and fills the
// process-wide settings (runtime/server_settings.h).
#pragma once

bool Server_init(void);
bool Server_start(void);
void Server_stop(void);
void Server_cleanup(void);
void Server_loadSslSettings(void);
void Server_loadRemoteAdmin(void);
