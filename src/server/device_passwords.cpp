// The one way a device password entry ends: the connection's list and its stand-ins in
// tests free their entries with it.
#include "server/tcp_server.h"

#include <cstdlib>
#include <cstring>

void DevicePassword_freeCb(void *element, void *)
{
    if (!element)
        return;
    // explicit_bzero: a plain memset before free may be dropped by the compiler.
    explicit_bzero(element, sizeof(DevicePassword));
    free(element);
}
