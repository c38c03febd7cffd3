// The parent-hub requests of the device manager: each runs on a detached thread of its
// own, so a slow hub never holds up the device's operation queue.
#include "devices/device_ops.h"
#include "runtime/server_settings.h"
#include "runtime/thread.h"
#include "usb/usbfs.h"

#include <cstdlib>
#include <pthread.h>

namespace {

// Each job is a calloc'd record holding one request's arguments and its completion; the thread
// that runs it calls done once and then frees it.
struct PortPowerJob {
    uint32_t address;
    uint8_t on;
    uint16_t connId;
    OpCompletion done;
    void *context;
};

struct HubRequestJob {
    uint32_t address;
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    const void *outData;
    void *inBuffer;
    uint16_t connId;
    OpCompletion done;
    void *context;
};

struct PortStatusJob {
    uint32_t address;
    uint16_t *statusOut;
    uint16_t connId;
    OpCompletion done;
    void *context;
};

// done runs first, then the job is freed, and Server_detachedThreadEnd comes last so that the
// server's wait at clean-up covers the completion as well as the free.
void *portPowerThread(void *arg)
{
    PortPowerJob *job = static_cast<PortPowerJob *>(arg);
    job->done(Usbfs_setPortPower(job->address, job->on != 0, job->connId), job->context);
    free(job);
    Server_detachedThreadEnd();
    return nullptr;
}

void *hubRequestThread(void *arg)
{
    // Only the pointers outData and inBuffer are stored, not the data behind them, so the caller
    // must keep both valid until done runs.
    HubRequestJob *job = static_cast<HubRequestJob *>(arg);
    int result = Usbfs_hubPortRequest(job->address, job->bmRequestType, job->bRequest, job->wValue, job->wIndex,
                                      job->wLength, job->outData, job->inBuffer, job->connId);
    job->done(result, job->context);
    free(job);
    Server_detachedThreadEnd();
    return nullptr;
}

void *portStatusThread(void *arg)
{
    PortStatusJob *job = static_cast<PortStatusJob *>(arg);
    // done receives this starting value when Usbfs_getPortStatus leaves result untouched.
    int result = -19;
    uint16_t status = Usbfs_getPortStatus(job->address, &result, job->connId);
    // statusOut may be null: the status is then dropped, but done still runs.
    if (job->statusOut)
        *job->statusOut = status;
    job->done(result, job->context);
    free(job);
    Server_detachedThreadEnd();
    return nullptr;
}

// Runs the job on a detached thread registered with the server for its whole run. When
// no thread can be made the job runs here, so that its completion still comes.
void startJob(void *(*run)(void *), void *job)
{
    // The registration comes before the thread exists, so a thread that ends at once never ends an
    // unregistered run; on the fallback path run calls Server_detachedThreadEnd itself, which
    // balances this call.
    Server_detachedThreadBegin();
    pthread_t thread;
    if (Thread_create(&thread, run, job) == 0)
        pthread_detach(thread);
    else
        run(job);
}

// A failed allocation aborts instead of returning null, so every request reaches startJob and gets
// its completion.
template <class Job> Job *newJob()
{
    Job *job = static_cast<Job *>(calloc(1, sizeof(Job)));
    if (!job)
        abort();
    return job;
}

}

// Returns before the request is done; done runs later on the job's thread, or on the calling
// thread before this returns when no thread could be made, so it must not rely on running after
// the call.
void DeviceManager_setPortPower(uint32_t address, uint8_t on, OpCompletion done, void *context, uint16_t connId)
{
    PortPowerJob *job = newJob<PortPowerJob>();
    job->address = address;
    job->on = on;
    job->connId = connId;
    job->done = done;
    job->context = context;
    startJob(portPowerThread, job);
}

void DeviceManager_hubRequest(uint32_t address, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                              uint16_t wIndex, uint16_t wLength, const void *outData, void *inBuffer,
                              OpCompletion done, void *context, uint16_t connId)
{
    HubRequestJob *job = newJob<HubRequestJob>();
    job->address = address;
    job->connId = connId;
    job->bmRequestType = bmRequestType;
    job->bRequest = bRequest;
    job->wValue = wValue;
    job->wIndex = wIndex;
    job->wLength = wLength;
    job->outData = outData;
    job->inBuffer = inBuffer;
    job->done = done;
    job->context = context;
    startJob(hubRequestThread, job);
}

void DeviceManager_getPortStatus(uint32_t address, uint16_t *statusOut, OpCompletion done, void *context,
                                 uint16_t connId)
{
    PortStatusJob *job = newJob<PortStatusJob>();
    job->address = address;
    job->connId = connId;
    job->statusOut = statusOut;
    job->done = done;
    job->context = context;
    startJob(portStatusThread, job);
}
