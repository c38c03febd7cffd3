// Stands in for the listener in discovery tests: the bound port is whatever the test says.
#include "discovery/fake_listener_port.h"

#include "server/tcp_server.h"

#include <atomic>

namespace {
std::atomic<int> port{7575};
} // namespace

void FakeListener_setPort(int value)
{
    port = value;
}

int TCPServer_getPort(void)
{
    return port;
}
