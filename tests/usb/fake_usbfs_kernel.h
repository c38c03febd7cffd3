// A fake usbfs kernel behind usb/usbfs_kernel.h for unit tests. Each fake device is a
// descriptor number; URBs submitted on it wait until the test (or an automatic
// responder) completes them, and are then given back by REAPURBNDELAY in completion order.
// Opening any existing file gives a new fake device that remembers the path.
#pragma once

#include <cstdint>
#include <functional>
#include <linux/usbdevice_fs.h>
#include <string>
#include <vector>

struct FakeSubmitted {
    unsigned char type;
    unsigned char endpoint;
    unsigned int flags;
    int bufferLength;
    int numberOfPackets;
    std::vector<uint8_t> setup;
    std::vector<uint32_t> packetLengths;
    void *buffer;
    void *urb;
};

// Decides at submission how a URB ends: return true to complete it at once (after
// setting its status, actual_length, error_count and packet results), false to hold it.
using FakeResponder = std::function<bool(struct usbdevfs_urb *urb)>;

void FakeKernel_reset(void);
int FakeKernel_createDevice(void);
void FakeKernel_setResponder(int fd, FakeResponder responder);
// Drops what the device recorded (calls, submissions, control data), for long runs.
void FakeKernel_forgetHistory(int fd);
// A responder that completes every URB at once with status 0 and the whole length; control
// IN data is filled with (submission number + 1) bytes.
FakeResponder FakeKernel_completeAll(void);
// The n-th submission from now (0 first) fails with the error; the others go on normally.
void FakeKernel_failSubmission(int fd, int n, int error);
// The next call of an ioctl named op ("reset", "setconfig", "claim", "release", "clearhalt",
// "resetep", "setinterface", "getdriver", "disconnect", "connectinfo", "claimport") fails with the error (0: succeeds;
// queued errors are used one per call, in order).
void FakeKernel_failNext(int fd, const std::string &op, int error);
// Runs action once, on the calling thread, before the next call of op (names as for
// FakeKernel_failNext, "submit" for a URB submission, or "unmap" for the unmap of a mapping
// made on it) on the descriptor; "submitted" runs it after the next successful submission,
// before the call returns.
void FakeKernel_beforeNext(int fd, const std::string &op, std::function<void()> action);
// USBDEVFS_CONTROL is recorded as "control <bRequestType hex> <bRequest> <wValue> <wIndex>
// <wLength> timeout <ms>" (fails through FakeKernel_failNext with "control"). An IN request
// receives up to wLength bytes of the reply and returns their number; an OUT request
// returns wLength and its data is kept for FakeKernel_controlOut.
void FakeKernel_setControlReply(int fd, const std::vector<uint8_t> &reply);
std::vector<uint8_t> FakeKernel_controlOut(int fd);
void FakeKernel_setInterfaces(int fd, int count, const std::vector<std::string> &drivers);
// Completes held URBs in submission order: up to count (all when -1) with the status.
int FakeKernel_completeHeld(int fd, int count, int status, int actualLength);
size_t FakeKernel_heldCount(int fd);
std::vector<FakeSubmitted> FakeKernel_submitted(int fd);
std::vector<std::string> FakeKernel_calls(int fd);
// The reaper's polls and reaps on a descriptor, in order: "poll idle" (it began to wait
// with nothing ready), "poll ready" (a poll returned with a URB to reap), "reap" (a URB
// given back) and "reap empty" (nothing finished, EAGAIN).
std::vector<std::string> FakeKernel_reaperEvents(int fd);
// The time limits of the reaper's polls on a descriptor in milliseconds (-1: none), in order.
std::vector<int> FakeKernel_pollLimits(int fd);
// The calls on a descriptor whose text starts with prefix.
std::vector<std::string> FakeKernel_callsStartingWith(int fd, const std::string &prefix);
// The device is unplugged: held URBs complete with -ENODEV (-19) and later requests fail.
void FakeKernel_unplug(int fd);
// A device that stops answering: discards succeed but the URBs never come back.
void FakeKernel_setUnresponsive(int fd, bool unresponsive);
// The next poll returns -1 with EINTR.
void FakeKernel_interruptPoll(int fd);
// Descriptors opened on the path (open or closed since), lowest first; a closed number
// that was handed out again counts for its latest path only.
std::vector<int> FakeKernel_descriptorsOn(const std::string &path);
bool FakeKernel_isOpen(int fd);
// Mapping the device's node (UsbfsKernel_map) succeeds, with heap memory, only on a device
// made mappable; elsewhere it fails with ENODEV, as on a kernel without usbfs mappings.
void FakeKernel_setMappable(int fd, bool mappable);
// The next map on the device fails with the error (ENOMEM: the usbfs memory limit).
void FakeKernel_failNextMap(int fd, int error);
// Mappings made on the descriptor and neither unmapped nor detached yet.
int FakeKernel_liveMappings(int fd);
// Every mapping made (on any descriptor) and neither unmapped nor detached yet.
int FakeKernel_allLiveMappings(void);
// The bytes of every mapping made (on any descriptor) and neither unmapped nor detached yet.
size_t FakeKernel_liveMappedBytes(void);
// Mappings detached from their node (UsbfsKernel_detach) and not unmapped yet.
int FakeKernel_detachedMappings(void);
// Unmaps of memory that a URB submitted and not reaped yet still pointed into (must stay 0).
int FakeKernel_unmapsInUse(void);
// Whether the memory lies wholly inside a live mapping of the descriptor.
bool FakeKernel_inMapping(int fd, const void *buffer, size_t length);
// ioctls made on a descriptor after it was closed (must stay 0).
int FakeKernel_useAfterClose(void);
int FakeKernel_openDescriptors(void);
