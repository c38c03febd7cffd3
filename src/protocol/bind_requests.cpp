// Bind, unbind and device-list requests: the three handlers, the bind queue and the
// thread that performs every bind and unbind request of every client, one at a time.
//
// One connection must not hold up the others' binds: each connection may have a few
// requests queued (a further one is refused at once), and the thread serves the
// connections in turn rather than in arrival order. The requests of one device still run
// in the order they arrived, and so do the requests of one connection.
#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "protocol/client_warnings.h"
#include "protocol/protocol.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "server/tcp_server.h"
#include "usb/usb_device.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <syslog.h>

namespace {

// A client that binds each device it wants as it connects has a request per device
// queued at once; eight cover a hub full of devices. A connection that floods the queue
// holds up another client's request by at most this many of its requests (those queued
// before it) and one more for its turn.
constexpr uint32_t BIND_REQUESTS_PER_CONNECTION = 8;

struct BindRequest {
    uint16_t connId;
    uint32_t address;
    bool bind;
};

// Every field is protected by lock; `changed` is signalled when a request is queued, when
// one in progress ends and when the thread is to stop.
struct BindQueue {
    std::mutex lock;
    std::condition_variable changed;
    // In arrival order.
    std::deque<BindRequest> requests;
    // The connection whose turn ended last; the next turn is the first connection with a
    // higher id that has a request queued (or, past the highest, the lowest).
    uint16_t lastTurn = 0;
    // The request the thread is performing, so that a connection's removal (and the device
    // manager's stop) can wait for it.
    bool inProgress = false;
    uint16_t inProgressConnId = 0;
    // Requests are taken only between start and stop.
    bool running = false;
};

BindQueue queue;
pthread_t processingThread;
bool threadStarted = false;

// Set on the processing thread, which never waits for its own request.
thread_local bool onProcessingThread = false;

uint32_t queuedOf(uint16_t connId)
{
    uint32_t count = 0;
    for (const BindRequest &request : queue.requests)
        count += request.connId == connId;
    return count;
}

void dropQueuedOf(uint16_t connId)
{
    std::erase_if(queue.requests, [connId](const BindRequest &request) { return request.connId == connId; });
}

// The position of the next request to perform (the queue is not empty). The connection in
// turn performs its oldest request, unless an older request of another connection names
// the same device: then the oldest request of all goes first (nothing is queued ahead of
// it, neither for its device nor for its connection) and the turn stays. So the wait of a
// connection's request is bounded by the requests queued before it plus one turn of each
// other connection. endsTurn tells whether the turn passes on.
size_t nextRequest(bool *endsTurn)
{
    const std::deque<BindRequest> &requests = queue.requests;
    bool aboveFound = false;
    uint16_t above = 0;
    uint16_t lowest = requests.front().connId;
    for (const BindRequest &request : requests) {
        if (request.connId < lowest)
            lowest = request.connId;
        if (request.connId > queue.lastTurn && (!aboveFound || request.connId < above)) {
            above = request.connId;
            aboveFound = true;
        }
    }
    uint16_t turn = aboveFound ? above : lowest;
    size_t own = 0;
    while (requests[own].connId != turn)
        own++;
    for (size_t i = 0; i < own; i++) {
        if (requests[i].address == requests[own].address) {
            *endsTurn = false;
            return 0;
        }
    }
    *endsTurn = true;
    return own;
}

// A bind of an address no device has is answered as a failed capture would be, before
// any hook or script runs; a client may send many, so it is logged once per connection.
void refuseMissing(const BindRequest &request)
{
    Usbfs_tellCaptureFailure(request.connId, -ENODEV);
    DeviceManager_refuseBind(request.connId, request.address, BIND_ERROR);
    if (ClientWarnings_shouldLog(request.connId, CLIENT_WARNING_BIND_MISSING_DEVICE))
        Log_print(LOG_ERR, "Error binding device %u [0000:0000] to connection %u, BIND_ERROR", request.address,
                  request.connId);
}

// Decided here, as the request is carried out, not when it was queued: the peer may have
// closed the connection meanwhile. Its unbinds are still carried out (it gave the device
// back before it went; left undone, the device would stay with a connection nobody uses
// until its removal, PingTimeout later), its binds are not (a bind would capture and reset
// the device and run the administrator's hook and script for nobody). Whether it is open
// is asked outside the queue's lock: the connection table's is never taken inside it.
void perform(const BindRequest &request)
{
    if (!request.bind) {
        DeviceManager_requestUnbind(request.connId, request.address);
        return;
    }
    if (!TCPServer_isOpen(request.connId))
        return;
    if (!DeviceManager_exists(request.address))
        refuseMissing(request);
    else if (!DeviceManager_isBound(request.address))
        DeviceManager_bind(request.connId, request.address);
}

void *bindUnbindProcessingThread(void *)
{
    onProcessingThread = true;
    for (;;) {
        BindRequest request;
        {
            std::unique_lock<std::mutex> lock(queue.lock);
            queue.changed.wait(lock, [] { return !queue.running || !queue.requests.empty(); });
            if (!queue.running)
                return nullptr;
            bool endsTurn = false;
            size_t at = nextRequest(&endsTurn);
            request = queue.requests[at];
            queue.requests.erase(queue.requests.begin() + static_cast<std::ptrdiff_t>(at));
            if (endsTurn)
                queue.lastTurn = request.connId;
            queue.inProgress = true;
            queue.inProgressConnId = request.connId;
        }
        perform(request);
        std::lock_guard<std::mutex> lock(queue.lock);
        queue.inProgress = false;
        queue.changed.notify_all();
    }
}

// A request beyond the connection's share of the queue is answered at once with a bind
// error, as a bind the device manager refuses is; the warning is logged once per
// connection.
void refuse(const BindRequest &request)
{
    if (ClientWarnings_shouldLog(request.connId, CLIENT_WARNING_BIND_QUEUE_FULL))
        Log_print(LOG_WARNING,
                  "Warning, connection %u has %u bind and unbind requests queued, its request for device %u is refused",
                  request.connId, BIND_REQUESTS_PER_CONNECTION, request.address);
    DeviceManager_refuseBind(request.connId, request.address, BIND_ERROR);
}

void queueRequest(uint16_t connId, const Message *message, bool bind)
{
    BindRequest request = {connId, Message_address(message), bind};
    {
        std::lock_guard<std::mutex> lock(queue.lock);
        if (!queue.running)
            return;
        if (queuedOf(connId) < BIND_REQUESTS_PER_CONNECTION) {
            queue.requests.push_back(request);
            queue.changed.notify_all();
            return;
        }
    }
    refuse(request);
}

// Waits until no request that which() selects is in progress; call with the lock held.
template <class Which> void waitForRequestInProgress(std::unique_lock<std::mutex> &lock, Which which)
{
    if (onProcessingThread)
        return;
    queue.changed.wait(lock, [&] { return !queue.inProgress || !which(queue.inProgressConnId); });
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
    {
        std::lock_guard<std::mutex> lock(queue.lock);
        queue.requests.clear();
        queue.lastTurn = 0;
        queue.running = true;
    }
    int error = Thread_create(&processingThread, bindUnbindProcessingThread, nullptr);
    if (error != 0) {
        Log_print(LOG_ERR, "Failed to create bindUnbindProcessingThread due to error %d (%s)", error, strerror(error));
        std::lock_guard<std::mutex> lock(queue.lock);
        queue.running = false;
        return false;
    }
    threadStarted = true;
    return true;
}

void BindRequests_stop(void)
{
    {
        std::lock_guard<std::mutex> lock(queue.lock);
        queue.running = false;
        queue.requests.clear();
        queue.changed.notify_all();
    }
    if (threadStarted) {
        pthread_join(processingThread, nullptr);
        threadStarted = false;
    }
}

void Protocol_dropConnectionRequests(uint16_t connId)
{
    std::unique_lock<std::mutex> lock(queue.lock);
    dropQueuedOf(connId);
    waitForRequestInProgress(lock, [connId](uint16_t busy) { return busy == connId; });
}

void Protocol_dropBindRequests(void)
{
    std::unique_lock<std::mutex> lock(queue.lock);
    queue.requests.clear();
    waitForRequestInProgress(lock, [](uint16_t) { return true; });
}
