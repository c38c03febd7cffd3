// The nickname lookup the nickname store registers at its start, apart from the manager so
// that the notice builders and the scripts need nothing else of it.
#include "devices/device_manager.h"

#include <atomic>

namespace {

// Registered at the nickname store's start, read by the threads that build notices and
// run scripts.
std::atomic<NicknameLookup> nicknameLookup{nullptr};

} // namespace

void DeviceManager_setNicknameLookup(NicknameLookup lookup)
{
    nicknameLookup = lookup;
}

void DeviceManager_lookupNickname(uint32_t address, uint16_t productId, uint16_t vendorId, const char *serial,
                                  char out[64])
{
    if (NicknameLookup lookup = nicknameLookup.load())
        lookup(address, productId, vendorId, 0, serial, out);
}
