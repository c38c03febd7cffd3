// Bind, unbind and device-list requests: the three handlers, the bind queue and the
// thread that performs every bind and unbind request of every client, one at a time.
#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "protocol/protocol.h"
#include "runtime/log.h"
#include "runtime/sync_list.h"
#include "runtime/thread.h"
#include "server/tcp_server.h"
#include "usb/usb_device.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <syslog.h>

namespace {

struct BindRequest {
    uint16_t connId;
    uint32_t address;
    bool bind;
};

// The queue exists while the thread runs; a NULL element stops the thread.
SyncList *bindQueue = nullptr;
pthread_t processingThread;
bool threadStarted = false;

// The request the thread is performing, so that a connection's removal (and the device
// manager's stop) can wait for it.
std::mutex progressLock;
std::condition_variable progressEnded;
bool inProgress = false;
uint16_t inProgressConnId = 0;

int requestOfConnectionCb(const void *element, const void *key)
{
    return element && static_cast<const BindRequest *>(element)->connId == *static_cast<const uint16_t *>(key);
}

int anyRequestCb(const void *element, const void *)
{
    return element != nullptr;
}

void perform(const BindRequest &request)
{
    // A request of a connection whose removal began is not performed: the removal may
    // already have released the connection's bindings.
    if (!TCPServer_isOpen(request.connId))
        return;
    if (!request.bind)
        DeviceManager_requestUnbind(request.connId, request.address);
    else if (!DeviceManager_isBound(request.address))
        DeviceManager_bind(request.connId, request.address);
}

// Set on the processing thread, which never waits for its own request.
thread_local bool onProcessingThread = false;

void *bindUnbindProcessingThread(void *queue)
{
    onProcessingThread = true;
    for (;;) {
        BindRequest *request = static_cast<BindRequest *>(SyncList_popFront(static_cast<SyncList *>(queue)));
        if (!request)
            return nullptr;
        {
            std::lock_guard<std::mutex> lock(progressLock);
            inProgress = true;
            inProgressConnId = request->connId;
        }
        perform(*request);
        free(request);
        std::lock_guard<std::mutex> lock(progressLock);
        inProgress = false;
        progressEnded.notify_all();
    }
}

void queueRequest(uint16_t connId, const Message *message, bool bind)
{
    BindRequest *request = static_cast<BindRequest *>(calloc(1, sizeof(BindRequest)));
    if (!request)
        abort();
    request->connId = connId;
    request->address = Message_address(message);
    request->bind = bind;
    SyncList_append(bindQueue, request);
}

// Waits until no request that which() selects is in progress.
template <class Which> void waitForRequestInProgress(Which which)
{
    if (onProcessingThread)
        return;
    std::unique_lock<std::mutex> lock(progressLock);
    progressEnded.wait(lock, [&] { return !inProgress || !which(inProgressConnId); });
}

} // namespace

void Protocol_onListDevices(uint16_t connId, const Message *message, uint8_t)
{
    DeviceManager_sendDeviceList(connId, message);
}

void Protocol_onBindDevice(uint16_t connId, const Message *message, uint8_t)
{
    queueRequest(connId, message, true);
}

void Protocol_onUnbindDevice(uint16_t connId, const Message *message, uint8_t)
{
    queueRequest(connId, message, false);
}

namespace {

const DeviceRequestQueue bindRequestQueue = {Protocol_dropBindRequests, Protocol_dropConnectionRequests};

} // namespace

bool BindRequests_start(void)
{
    DeviceManager_setRequestQueue(&bindRequestQueue);
    bindQueue = SyncList_create();
    int error = Thread_create(&processingThread, bindUnbindProcessingThread, bindQueue);
    if (error != 0) {
        Log_print(LOG_ERR, "Failed to create bindUnbindProcessingThread due to error %d (%s)", error, strerror(error));
        return false;
    }
    threadStarted = true;
    return true;
}

void BindRequests_stop(void)
{
    if (!bindQueue)
        return;
    SyncList_removeIf(bindQueue, anyRequestCb, SyncList_freeElementCb, nullptr, nullptr);
    if (threadStarted) {
        SyncList_append(bindQueue, nullptr);
        pthread_join(processingThread, nullptr);
        threadStarted = false;
    }
    SyncList_clear(bindQueue, SyncList_freeElementCb, nullptr);
    SyncList_destroy(bindQueue);
    bindQueue = nullptr;
}

void Protocol_dropConnectionRequests(uint16_t connId)
{
    if (!bindQueue)
        return;
    SyncList_removeIf(bindQueue, requestOfConnectionCb, SyncList_freeElementCb, &connId, nullptr);
    waitForRequestInProgress([connId](uint16_t busy) { return busy == connId; });
}

void Protocol_dropBindRequests(void)
{
    if (!bindQueue)
        return;
    SyncList_removeIf(bindQueue, anyRequestCb, SyncList_freeElementCb, nullptr, nullptr);
    waitForRequestInProgress([](uint16_t) { return true; });
}
