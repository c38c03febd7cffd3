// Stand-in until discovery is built: the server is not announced.
#include "discovery/discovery.h"

int Discovery_start(void)
{
    return 1;
}

void Discovery_stop(void)
{
}
