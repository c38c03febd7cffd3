// Device nicknames chosen by clients and kept in the configuration.
#pragma once

#include <cstdint>

// Copies the nickname of the first matching entry into out; out is left as it was when
// none matches. The product id comes before the vendor id; the fourth argument is unused.
void Nickname_lookup(uint32_t address, uint16_t productId, uint16_t vendorId, int unused, const char *serial,
                     char out[64]);
