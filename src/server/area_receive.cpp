// The receive of a request's OUT data straight into an area of the USB back end: the
// prediction that a frame makes of the next one, the reads that fill the area, and the
// hand-over of the area with the message to the handler.
#include "server/frame_receive.h"

#include "server/message.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

std::atomic<const OutDataAreas *> outDataAreas{nullptr};

// Whether a frame (its header, and the fixed part of its message: areaPrefix bytes) is the
// request that the one before predicted: uncompressed, of the predicted size, and for the
// same place. Only then may its data be read into the area taken for that place; any other
// frame is taken apart the usual way.
bool matchesPrediction(const ReceiveState &state, const OutDataAreas *areas, const uint8_t *header,
                       const uint8_t *fixed)
{
    uint32_t prefix = state.areaPrefix;
    OutDataPlace place = {};
    return Message_getU32(header, 0) == 0 &&
           static_cast<uint64_t>(Message_getU32(header, 4)) == static_cast<uint64_t>(prefix) + state.areaPlace.length &&
           areas->locate(fixed, prefix, &place) == prefix && place.address == state.areaPlace.address &&
           place.endpoint == state.areaPlace.endpoint && place.length == state.areaPlace.length;
}

// Puts the first `taken` bytes of a frame that one read spread over the header, prefix,
// data and buffered parts back into the buffered bytes, in order, to be taken apart the
// usual way.
void keepAsBuffered(ReceiveState &state, const uint8_t *prefix, uint32_t prefixSize, const uint8_t *data,
                    uint32_t dataSize, uint64_t taken)
{
    uint64_t inPrefix = taken - FRAME_HEADER_SIZE < prefixSize ? taken - FRAME_HEADER_SIZE : prefixSize;
    uint64_t inData = taken - FRAME_HEADER_SIZE - inPrefix < dataSize ? taken - FRAME_HEADER_SIZE - inPrefix : dataSize;
    uint64_t behind = taken - FRAME_HEADER_SIZE - inPrefix - inData;
    if (taken > state.bytes.size())
        state.bytes.resize(taken);
    uint8_t *bytes = state.bytes.data();
    memmove(bytes + FRAME_HEADER_SIZE + inPrefix + inData, bytes + FRAME_HEADER_SIZE, behind);
    memcpy(bytes + FRAME_HEADER_SIZE, prefix, inPrefix);
    memcpy(bytes + FRAME_HEADER_SIZE + inPrefix, data, inData);
    state.start = 0;
    state.end = static_cast<uint32_t>(taken);
}

// For a request as predicted on a plain socket: the receive buffer grown for the request's
// fixed part (*buffer), and an area for its data, which puts the state in AREA_FILLING;
// false when any of them cannot be had.
bool takeArea(uint16_t connId, ReceiveState &state, const OutDataAreas *areas, uint8_t **buffer)
{
    int socket = -1;
    struct ssl_st *tls = nullptr;
    if (!Connection_getReadState(connId, &socket, &tls, nullptr) || tls)
        return false;
    *buffer = Connection_growBuffer(connId, BUFFER_RECEIVE, state.areaPrefix);
    void *area = *buffer ? areas->take(connId, &state.areaPlace, &state.areaData) : nullptr;
    if (!area)
        return false;
    state.area = area;
    state.areas = areas;
    state.areaState = AREA_FILLING;
    return true;
}

// Leaves AREA_FILLING: the area goes back unless it went to a message.
void endFilling(ReceiveState &state)
{
    if (state.area)
        state.areas->giveBack(state.area);
    state.area = nullptr;
    state.areaData = nullptr;
    state.areas = nullptr;
    state.areaState = AREA_PREDICTED;
}

// A failed read while the area fills: the area goes back, the error stays for the log.
PredictedRead failFilling(ReceiveState &state, ReceiveFailure failure, ReceiveFailure *out)
{
    endFilling(state);
    *out = failure;
    return PREDICTED_FAILED;
}

// Receives the rest of a request's data (inData of its bytes are there) straight into its
// area and hands the area, with the fixed part in buffer, to the frame.
PredictedRead finishFilling(uint16_t connId, ReceiveState &state, uint64_t inData, const uint8_t *buffer,
                            ReceivedFrame *frame, ReceiveFailure *failure)
{
    uint32_t length = state.areaPlace.length;
    if (inData < length) {
        errno = 0;
        int rest = Receive_exactly(connId, state, state.areaData + inData, static_cast<uint32_t>(length - inData),
                                   Receive_limitBehind(state));
        if (rest <= 0)
            return failFilling(state, ReceiveFailure{rest, false, errno}, failure);
    }
    frame->message = reinterpret_cast<const Message *>(buffer);
    frame->outData = OutDataInArea{frame->message, state.areaPrefix, state.area, state.areaData, length};
    frame->areas = state.areas;
    state.area = nullptr;
    endFilling(state);
    return PREDICTED_FRAME;
}

// A request that follows one whose data went to (or could go to) an area, with its header
// and fixed part already buffered (several requests in flight): when they match the
// prediction, the fixed part goes to the receive buffer, the data bytes buffered with it
// to an area, and one read takes the rest of the data into the area and the next frame's
// header and fixed part behind it. A frame that does not match, or no area, leaves the
// buffered bytes as they were, to be taken apart the usual way.
PredictedRead readBufferedIntoArea(uint16_t connId, ReceiveState &state, const OutDataAreas *areas, uint8_t *header,
                                   ReceivedFrame *frame, ReceiveFailure *failure)
{
    uint32_t prefix = state.areaPrefix, length = state.areaPlace.length;
    uint64_t held = static_cast<uint64_t>(state.end) - state.start;
    uint64_t fixed = FRAME_HEADER_SIZE + static_cast<uint64_t>(prefix);
    if (state.end < state.start || held < fixed)
        return PREDICTED_NONE;
    const uint8_t *next = state.bytes.data() + state.start;
    uint8_t *buffer = nullptr;
    if (!matchesPrediction(state, areas, next, next + FRAME_HEADER_SIZE) || !takeArea(connId, state, areas, &buffer))
        return PREDICTED_NONE;
    memcpy(header, next, FRAME_HEADER_SIZE);
    memcpy(buffer, next + FRAME_HEADER_SIZE, prefix);
    uint64_t inData = held - fixed < length ? held - fixed : length;
    memcpy(state.areaData, next + fixed, inData);
    state.start = static_cast<uint32_t>(state.start + fixed + inData);
    if (inData < length) {
        // The buffered bytes are used up.
        Receive_emptyBuffered(state);
        struct iovec parts[2] = {{state.areaData + inData, static_cast<size_t>(length - inData)},
                                 {state.bytes.data(), Receive_limitBehind(state)}};
        ReadResult read = Receive_readParts(connId, parts, 2, READ_WAIT_SOME);
        if (read.outcome == READ_ENDED || read.outcome == READ_FAILED)
            return failFilling(state, Receive_failure(read, false), failure);
        if (read.bytes >= length - inData) {
            state.end = static_cast<uint32_t>(read.bytes - (length - inData));
            inData = length;
        } else {
            inData += read.bytes;
        }
    }
    return finishFilling(connId, state, inData, buffer, frame, failure);
}

// Nothing of the next frame has come yet: the wait for it, which lasts as long as the
// client is silent, holds no area (a mapping of the device that its unbind, its passing to
// another client or its removal would have to wait for). It reads the frame's header and
// fixed part, whichever of them come first, and goes on as for buffered bytes: the area is
// taken once they are there, and the data read into it. A frame whose first bytes come in
// smaller pieces is read the usual way.
PredictedRead waitWithoutArea(uint16_t connId, ReceiveState &state, const OutDataAreas *areas, uint8_t *header,
                              ReceivedFrame *frame, ReceiveFailure *failure)
{
    struct iovec part = {state.bytes.data(), Receive_limitBehind(state)};
    ReadResult read = Receive_readParts(connId, &part, 1, READ_WAIT_SOME);
    if (read.outcome == READ_NOTHING)
        return PREDICTED_NONE;
    if (read.outcome != READ_BYTES) {
        *failure = Receive_failure(read, true);
        return PREDICTED_FAILED;
    }
    state.start = 0;
    state.end = static_cast<uint32_t>(read.bytes);
    return readBufferedIntoArea(connId, state, areas, header, frame, failure);
}

} // namespace

const OutDataAreas *ReceiveArea_registered(void)
{
    return outDataAreas.load(std::memory_order_acquire);
}

void ReceiveArea_predict(ReceiveState &state, const uint8_t *body, uint32_t bodySize, bool plain)
{
    state.areaState = AREA_NONE;
    const OutDataAreas *areas = ReceiveArea_registered();
    if (!areas || !plain)
        return;
    OutDataPlace place = {};
    uint32_t prefix = areas->locate(body, bodySize, &place);
    if (prefix == 0 || place.length < RECEIVE_BUFFERED_SIZE || static_cast<uint64_t>(prefix) + place.length != bodySize)
        return;
    state.areaPrefix = prefix;
    state.areaPlace = place;
    state.areaState = AREA_PREDICTED;
}

// With nothing buffered after a request whose data went to (or could go to) an area, one
// read asks for the header and the request's fixed part into the receive buffer, for data
// of the same length into an area of the same device, and for buffered bytes behind it:
// an OUT request then costs the calls it cost before, and its data is not copied on its
// way to the device. That read takes only what has come; before a wait the area goes back
// (waitWithoutArea). A frame that turns out different gets what was read as its buffered
// bytes (the area goes back), and is taken apart the usual way.
PredictedRead ReceiveArea_readFrame(uint16_t connId, ReceiveState &state, uint8_t *header, ReceivedFrame *frame,
                                    ReceiveFailure *failure)
{
    const OutDataAreas *areas = ReceiveArea_registered();
    if (!areas || state.areaState == AREA_NONE)
        return PREDICTED_NONE;
    if (state.start != state.end)
        return readBufferedIntoArea(connId, state, areas, header, frame, failure);
    uint32_t prefix = state.areaPrefix, length = state.areaPlace.length;
    uint8_t *buffer = nullptr;
    if (!takeArea(connId, state, areas, &buffer))
        return PREDICTED_NONE;
    uint8_t *bytes = state.bytes.data();
    struct iovec parts[4] = {{bytes, FRAME_HEADER_SIZE},
                             {buffer, prefix},
                             {state.areaData, length},
                             {bytes + FRAME_HEADER_SIZE, Receive_roomBehindHeader(state)}};
    // What has come already: with requests in flight, the next one usually has.
    ReadResult read = Receive_readParts(connId, parts, 4, READ_NO_WAIT);
    if (read.outcome == READ_NOTHING) {
        endFilling(state);
        return waitWithoutArea(connId, state, areas, header, frame, failure);
    }
    if (read.outcome != READ_BYTES)
        return failFilling(state, Receive_failure(read, true), failure);
    uint64_t taken = read.bytes;
    bool whole = taken >= FRAME_HEADER_SIZE + static_cast<uint64_t>(prefix);
    if (!whole || !matchesPrediction(state, areas, bytes, buffer)) {
        if (taken < FRAME_HEADER_SIZE) {
            state.start = 0;
            state.end = static_cast<uint32_t>(taken);
        } else {
            keepAsBuffered(state, buffer, prefix, state.areaData, length, taken);
        }
        endFilling(state);
        return PREDICTED_NONE;
    }
    uint64_t inData = taken - FRAME_HEADER_SIZE - prefix < length ? taken - FRAME_HEADER_SIZE - prefix : length;
    uint64_t behind = taken - FRAME_HEADER_SIZE - prefix - inData;
    memcpy(header, bytes, FRAME_HEADER_SIZE);
    state.start = FRAME_HEADER_SIZE;
    state.end = static_cast<uint32_t>(FRAME_HEADER_SIZE + behind);
    return finishFilling(connId, state, inData, buffer, frame, failure);
}

void ReceiveArea_dispatch(uint16_t connId, ReceivedFrame &frame, bool dispatch)
{
    if (dispatch && frame.areas->dispatch)
        frame.areas->dispatch(connId, &frame.outData);
    // An area the handler did not take (a request refused before its transfer) goes back
    // at once, so no more than the one of the request being dispatched is ever out.
    if (frame.outData.area)
        frame.areas->giveBack(frame.outData.area);
    frame.outData.area = nullptr;
}

void TCPServer_setOutDataAreas(const OutDataAreas *areas)
{
    outDataAreas.store(areas, std::memory_order_release);
}
