// The receive path of a connection: a byte stream from a peer read as frames (header
// checks, size limits, LZ4 decompression) and each message handed to the real
// dispatcher, on a connection record over a socket pair. The device manager is the
// recording fake; nothing reaches a device.
#include "fuzz/fuzz_support.h"
#include "protocol/protocol.h"
#include "runtime/config.h"
#include "server/connection.h"
#include "server/tcp_server.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport_quietLog();
    Config_load((FuzzSupport_scratchDirectory() + "/config.ini").c_str(), false);
    // No pings: the record's threads are not started.
    Config_setString("PingInterval", "3600");
    Config_setString("PingTimeout", "3600");
    if (TCPServer_init() != 1)
        abort();
    // The protocol's threads end before the process does.
    atexit([] { Protocol_shutdown(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    struct sockaddr_storage address = {};
    address.ss_family = AF_INET;
    Connection *record = Connection_create(nullptr, fds[0], &address);
    if (!record)
        abort();
    uint16_t id = record->id;
    ConnectionTable_append(record);

    // The peer writes the whole input and ends its stream; the receive loop reads frames
    // until the end or a refused frame.
    std::thread peer([&] {
        size_t sent = 0;
        while (sent < size) {
            ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        shutdown(fds[1], SHUT_WR);
    });
    auto *idCopy = static_cast<uint16_t *>(malloc(sizeof(uint16_t)));
    *idCopy = id;
    connectionReceiveThread(idCopy);
    // A refused frame leaves bytes unread: the removal closes the socket under the writer.
    TCPServer_removeConnection(id, "fuzz input done");
    peer.join();
    close(fds[1]);
    return 0;
}
