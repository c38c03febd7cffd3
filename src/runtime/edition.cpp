/*
 * Answers the edition chosen when the program is built, from TWUSBD_OEM_EDITION.
 */
#include "runtime/edition.h"

bool Edition_isOem(void)
{
#if defined(TWUSBD_OEM_EDITION) && TWUSBD_OEM_EDITION
    return true;
#else
    return false;
#endif
}
