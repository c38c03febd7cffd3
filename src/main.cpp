#include "runtime/log.h"
#include "runtime/startup.h"

int main(int argc, char **argv)
{
    Log_init();
    return Startup_main(argc, argv);
}
