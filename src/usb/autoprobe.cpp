// Stand-in until the autoprobe switch is built: leaves the kernel's setting alone.
#include "usb/autoprobe.h"

int Autoprobe_disableUnlessAutoAttach(void)
{
    return 1;
}

void Autoprobe_restoreUnlessAutoAttach(void)
{
}
