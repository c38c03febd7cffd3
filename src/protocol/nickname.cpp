// Stand-in until the nickname store is built: no device has a nickname.
#include "protocol/nickname.h"

void Nickname_lookup(uint32_t, uint16_t, uint16_t, int, const char *, char *)
{
}
