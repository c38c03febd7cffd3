// Stand-in until the connection server is built: nothing listens.
#include "server/tcp_server.h"

int TCPServer_init(void)
{
    return 1;
}

int TCPServer_connect(void)
{
    return 1;
}

void TCPServer_disconnect(void)
{
}

void TCPServer_cleanup(void)
{
}
