/*
 * Sends a text datagram to the systemd notification socket named by NOTIFY_SOCKET. SdNotify_printf
 * formats the text and passes it to SdNotify_send, which opens a new socket for each message,
 * sends it once and closes it. Returns 0 when no socket is set, 1 when sent, and a negative errno
 * otherwise.
 */
#include "runtime/sd_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int SdNotify_send(const char *text)
{
    if (!text)
        return -EINVAL;
    const char *socketPath = getenv("NOTIFY_SOCKET");
    if (!socketPath)
        return 0;
    size_t length = strlen(socketPath);
    struct sockaddr_un address;
    if ((socketPath[0] != '@' && socketPath[0] != '/') || length < 2 || length > sizeof address.sun_path)
        return -EINVAL;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath, length);
    // A leading '@' names a Linux abstract socket, whose address starts with a NUL byte.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    struct iovec buffer;
    buffer.iov_base = const_cast<char *>(text);
    buffer.iov_len = strlen(text);
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = &address;
    // The length covers exactly the path bytes, with no terminator, because an abstract name would
    // otherwise take in the trailing zeros.
    message.msg_namelen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; errno is read before close can change
    // it.
    int result = sendmsg(fd, &message, MSG_NOSIGNAL) < 0 ? -errno : 1;
    close(fd);
    return result;
}

int SdNotify_printf(const char *format, ...)
{
    char *text = nullptr;
    va_list args;
    va_start(args, format);
    int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0)
        return -ENOMEM;
    int result = SdNotify_send(text);
    free(text);
    return result;
}
