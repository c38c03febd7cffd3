// The connection server: listener, reverse clients, connection table.
#pragma once

int TCPServer_init(void);
int TCPServer_connect(void);
void TCPServer_disconnect(void);
void TCPServer_cleanup(void);
