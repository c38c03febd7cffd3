/*
 * Initializes logging, then runs startup with the command line and returns its exit status.
 */
#include "daemon/startup.h"
#include "runtime/log.h"

int main(int argc, char **argv)
{
    Log_init();
    return Startup_main(argc, argv);
}
