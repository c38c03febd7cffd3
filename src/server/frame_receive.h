// A connection's receive state and the reads of its stream, shared by the usual receive of
// a frame (frame_receive.cpp) and the receive of OUT data straight into an area
// (area_receive.cpp). Private to the connection server.
#pragma once

#include "server/connection.h"
#include "server/tcp_server.h"

#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

// What the receive thread reads of the stream beyond the frame it takes apart. A request
// without data is short: one read takes in its frame whole, and every frame that has
// arrived behind it.
constexpr uint32_t RECEIVE_BUFFERED_SIZE = 4096;
// A client that streams OUT transfers sends requests of one size one after the other: a
// frame of the size of the last one, up to this, is read with its header in one call.
constexpr uint32_t RECEIVE_SAME_SIZE_LIMIT = 64 * 1024 + RECEIVE_BUFFERED_SIZE;
// A rest of a body of at least this many bytes is waited for with the socket's low-water
// mark raised to it (at most RECEIVE_LOW_WATER_LIMIT), so the thread wakes once the bytes
// are there instead of at every segment that brings some; each wait is bounded by
// RECEIVE_LOW_WATER_WAIT_MS, after which what has come is taken, so a mark the socket
// cannot reach (a receive buffer locked small) slows a body but never stalls it.
// Measured in the benchmark's guests: a 1 MiB body woke the thread 54 to 68 times at
// 100 Mbit/s and 16 to 25 at 1 Gbit/s, 4 to 9 with the mark; a 64 KiB body wakes it two
// to five times either way, which the mark's own calls did not pay for.
constexpr uint32_t RECEIVE_LOW_WATER_MINIMUM = 128 * 1024;
constexpr uint32_t RECEIVE_LOW_WATER_LIMIT = 1024 * 1024;
// The last this many bytes of a body get a wait of their own: the copy of what came before
// them then runs while they arrive instead of after the whole body (measured: one wait for
// a whole 1 MiB body made a transfer with one in flight 3 to 4 % slower at 100 Mbit/s).
constexpr uint32_t RECEIVE_LOW_WATER_TAIL = 64 * 1024;
// Longer than a 1 MiB body takes at 100 Mbit/s, so such a body costs two waits.
constexpr int RECEIVE_LOW_WATER_WAIT_MS = 250;

// Where the receive thread stands with OUT data areas.
enum AreaState {
    AREA_NONE,      // the last frame predicts no OUT request: frames are taken apart the usual way
    AREA_PREDICTED, // the last plain frame was an OUT request whose data can go to an area: the
                    // next frame is expected to be one of the same place and size
    AREA_FILLING,   // an area is taken for the frame being read, and its data goes into it
};

// A connection's receive state, owned by its receive thread alone (no lock).
//
// Rules:
// - bytes[start, end) were read and not yet taken apart; start <= end <= bytes.size().
//   bytes holds RECEIVE_BUFFERED_SIZE bytes, more only while it keeps what one read took
//   in beyond a frame that was not of the expected size (Receive_emptyBuffered shrinks it).
// - sameSize, when not 0, is the body size of the last frame (RECEIVE_BUFFERED_SIZE to
//   RECEIVE_SAME_SIZE_LIMIT bytes): the next frame's header and body are asked for in one
//   read. A frame of another size gets what was read as its buffered bytes.
// - Outside AREA_NONE, areaPrefix and areaPlace describe the predicted request (its fixed
//   part's size, its device, endpoint and data length, which is at least
//   RECEIVE_BUFFERED_SIZE), and a read takes in at most the next frame's header and fixed
//   part beyond its frame, so the next request's data is still in the socket for an area.
// - Only in AREA_FILLING are area, areaData and areas set: an area is taken for the frame
//   being read, once some of it has come (never for a wait for a frame to begin, which
//   lasts as long as the client is silent). Every way out of that state either hands the
//   area to the message (ReceivedFrame) or gives it back, and the state returns to
//   AREA_PREDICTED.
struct ReceiveState {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(RECEIVE_BUFFERED_SIZE);
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t sameSize = 0;
    AreaState areaState = AREA_NONE;
    uint32_t areaPrefix = 0;
    OutDataPlace areaPlace = {};
    void *area = nullptr;
    uint8_t *areaData = nullptr;
    const OutDataAreas *areas = nullptr;
};

// What the receive thread hands on for one frame: its message, and when the message's OUT
// data went to an area, where it lies (outData.area is NULL otherwise, and the message
// holds every byte it announces).
struct ReceivedFrame {
    const Message *message = nullptr;
    OutDataInArea outData = {};
    const OutDataAreas *areas = nullptr; // the areas outData.area came from
};

// What one read of a connection's stream gave.
enum ReadOutcome {
    READ_BYTES,   // `bytes` bytes, at least one; fewer than asked for is usual
    READ_NOTHING, // nothing for now (EAGAIN): the caller asks again or takes another way
    READ_ENDED,   // the stream ended, or the connection is closing (errno EPIPE)
    READ_FAILED,  // the read failed; errno says why
};
struct ReadResult {
    ReadOutcome outcome;
    uint64_t bytes;
};

// How long one read of a connection's stream waits.
enum ReadWait {
    READ_WAIT_SOME, // until at least one byte has come
    READ_WAIT_ALL,  // on a plain socket, until every byte asked for has come
    READ_NO_WAIT,   // not at all (a plain socket only): READ_NOTHING when nothing has come
};

// What a failed receive leaves for its log line: the transport's answer (0 the stream
// ended, -1 it failed), whether it failed in a frame's header, and the error it left.
struct ReceiveFailure {
    int result = 1;
    bool inHeader = true;
    int error = 0;
};

// The one read of a connection's stream: into parts in order (on a TLS connection, into
// the first only), retrying an interrupted call. Each read looks again whether the
// connection is closing; the removal shuts the socket down, so a blocked read ends too.
ReadResult Receive_readParts(uint16_t connId, struct iovec *parts, int count, ReadWait wait);
// The failure that a read which ended or failed leaves (errno as the read left it).
ReceiveFailure Receive_failure(ReadResult read, bool inHeader);
// The stream's next `length` bytes into `buffer`: first what was buffered, then either a
// long remainder straight into the buffer or a short one through the buffered bytes,
// which take in at most `behind` bytes beyond it. 1 when all arrived, else as
// Connection_recvAll answers.
int Receive_exactly(uint16_t connId, ReceiveState &state, uint8_t *buffer, uint32_t length,
                    uint32_t behind = RECEIVE_BUFFERED_SIZE);
// Drops the buffered bytes, and the room they grew to beyond their usual size.
void Receive_emptyBuffered(ReceiveState &state);
// How much a read may take in beyond the frame it finishes (see the rules above).
uint32_t Receive_limitBehind(const ReceiveState &state);
// The buffered part of a read that puts a frame's header at the start of `bytes`.
size_t Receive_roomBehindHeader(const ReceiveState &state);
// The body size to expect next after a frame of this body size (ReceiveState::sameSize).
uint32_t Receive_sameSizeAfter(uint64_t bodySize);

// What a read that tries a prediction did.
enum PredictedRead {
    PREDICTED_NONE,   // nothing read, or what was read is buffered: the frame is read the usual way
    PREDICTED_FRAME,  // the frame's header is out, its first bytes (or all) are where predicted
    PREDICTED_FAILED, // the read failed or the stream ended (see the ReceiveFailure)
};

// The OUT data areas registered (NULL: none).
const OutDataAreas *ReceiveArea_registered(void);
// Remembers whether the frame just received (uncompressed, on a plain socket) predicts an
// OUT request whose data can go to an area.
void ReceiveArea_predict(ReceiveState &state, const uint8_t *body, uint32_t bodySize, bool plain);
// When an OUT request is predicted: reads the next frame with its data straight into an
// area when it is that request (header into `header`, *frame set).
PredictedRead ReceiveArea_readFrame(uint16_t connId, ReceiveState &state, uint8_t *header, ReceivedFrame *frame,
                                    ReceiveFailure *failure);
// Hands a frame whose data is in an area to the areas' handler, and gives the area back
// when the handler did not take it.
// Without a protocol (dispatch false) the message is dropped and the area goes back.
void ReceiveArea_dispatch(uint16_t connId, ReceivedFrame &frame, bool dispatch);

