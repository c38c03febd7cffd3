// The completion thread of operations whose device is not in the table (-ENODEV).
#include "devices/device_ops.h"
#include "runtime/server_settings.h"
#include "runtime/sync_list.h"
#include "runtime/thread.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <pthread.h>

namespace {

std::mutex goneLock; // protects the three below; never held while a completion runs
SyncList *goneQueue = nullptr;
Thread goneThread;
bool goneRunning = false;

void completeWithNoDevice(DeviceOp *op)
{
    if (op->kind == OP_TRANSFER) {
        if (op->transferDone)
            op->transferDone(op->context, -ENODEV, 0, 0, 0, op->connId);
    } else if (op->done) {
        op->done(-ENODEV, op->context);
    }
    free(op);
}

// Joined by DeviceOp_stopGoneCompletions, which the device manager's stop runs before
// the lifecycle's clean-up.
void goneCompletionThread(SyncList *queue)
{
    while (DeviceOp *op = static_cast<DeviceOp *>(SyncList_popFront(queue)))
        completeWithNoDevice(op);
}

// Registered with the server for its run, so the lifecycle's wait at clean-up covers it.
void *strayCompletionThread(void *arg)
{
    completeWithNoDevice(static_cast<DeviceOp *>(arg));
    Server_detachedThreadEnd();
    return nullptr;
}

} // namespace

void DeviceOp_startGoneCompletions(void)
{
    std::lock_guard<std::mutex> lock(goneLock);
    if (goneRunning)
        return;
    goneQueue = SyncList_create();
    goneThread = Thread(goneCompletionThread, goneQueue);
    goneRunning = true;
}

void DeviceOp_stopGoneCompletions(void)
{
    SyncList *queue = nullptr;
    {
        std::lock_guard<std::mutex> lock(goneLock);
        if (!goneRunning)
            return;
        // Operations completed from here on take the stray path, so none lands behind
        // the stop element.
        goneRunning = false;
        queue = goneQueue;
        goneQueue = nullptr;
        SyncList_append(queue, nullptr);
    }
    goneThread.join();
    SyncList_destroy(queue);
}

void DeviceOp_completeGone(DeviceOp *op)
{
    {
        std::lock_guard<std::mutex> lock(goneLock);
        if (goneRunning) {
            SyncList_append(goneQueue, op);
            return;
        }
    }
    // The manager is stopped: only stragglers come here.
    Server_detachedThreadBegin();
    pthread_t thread;
    if (Thread_create(&thread, strayCompletionThread, op) == 0) {
        pthread_detach(thread);
        return;
    }
    strayCompletionThread(op);
}
