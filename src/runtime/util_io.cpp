// The byte loop every stream of the daemon moves whole buffers through.
#include "runtime/util.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

namespace {

// A non-blocking descriptor that is not ready is waited for, not spun on.
ssize_t waitWhenNotReady(int fd, short events, ssize_t result)
{
    if (result < 0 && errno == EAGAIN) {
        struct pollfd entry = {fd, events, 0};
        poll(&entry, 1, -1);
        errno = EAGAIN;
    }
    return result;
}

ssize_t readFd(void *stream, void *buffer, size_t length)
{
    int fd = *static_cast<int *>(stream);
    return waitWhenNotReady(fd, POLLIN, read(fd, buffer, length));
}

ssize_t writeFd(void *stream, void *buffer, size_t length)
{
    int fd = *static_cast<int *>(stream);
    return waitWhenNotReady(fd, POLLOUT, write(fd, buffer, length));
}

} // namespace

size_t Util_transferAll(UtilIo io, void *stream, void *buffer, size_t length)
{
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t result = io(stream, bytes + done, length - done);
        if (result < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return done;
        }
        if (result == 0) {
            errno = EPIPE;
            return done;
        }
        done += static_cast<size_t>(result);
    }
    return done;
}

size_t Util_readAll(int fd, void *buffer, size_t length)
{
    return Util_transferAll(readFd, &fd, buffer, length);
}

size_t Util_writeAll(int fd, const void *buffer, size_t length)
{
    // The loop does not write into the buffer; write(2) only reads it.
    return Util_transferAll(writeFd, &fd, const_cast<void *>(buffer), length);
}
