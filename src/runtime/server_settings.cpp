// The process-wide settings record and the register of detached threads: what the other
// subsystems use of the server, kept apart from the lifecycle that starts them.
#include "runtime/server_settings.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

ServerSettings settings;
std::mutex detachedMutex;
std::condition_variable detachedDone;
int detachedCount;

} // namespace

ServerSettings *Server_getSettings(void)
{
    return &settings;
}

void Server_detachedThreadBegin(void)
{
    std::lock_guard<std::mutex> lock(detachedMutex);
    detachedCount++;
}

void Server_detachedThreadEnd(void)
{
    std::lock_guard<std::mutex> lock(detachedMutex);
    if (--detachedCount == 0)
        detachedDone.notify_all();
}

bool Server_waitDetachedThreads(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(detachedMutex);
    return detachedDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return detachedCount == 0; });
}
