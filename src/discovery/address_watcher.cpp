// The address watcher: a thread that listens to the kernel's IPv4 address notices and
// tells the responder to start again when the machine gains an address.
#include "discovery/discovery_internal.h"

#include "runtime/log.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// What one receive reads; the notices of a few addresses fit.
constexpr size_t kReceiveSize = 4096;
constexpr size_t kMessageHeader = sizeof(nlmsghdr);                  // 16
constexpr size_t kAddressHeader = NLMSG_LENGTH(sizeof(ifaddrmsg));   // 24: message and address headers
constexpr size_t kAttributeHeader = sizeof(rtattr);                  // 4

constexpr size_t align4(size_t length)
{
    return (length + 3) & ~static_cast<size_t>(3);
}

// Walks the attributes of one RTM_NEWADDR message, never past the message's own end.
bool holdsLocalAddress(const uint8_t *message, size_t length)
{
    if (length < kAddressHeader)
        return false;
    const uint8_t *at = message + kAddressHeader;
    size_t remaining = length - kAddressHeader;
    while (remaining >= kAttributeHeader) {
        rtattr attribute;
        memcpy(&attribute, at, sizeof attribute);
        if (attribute.rta_len < kAttributeHeader || attribute.rta_len > remaining)
            return false;
        if (attribute.rta_type == IFA_LOCAL)
            return true;
        size_t step = align4(attribute.rta_len);
        if (step >= remaining)
            return false;
        at += step;
        remaining -= step;
    }
    return false;
}

} // namespace

bool Discovery_holdsNewAddress(const uint8_t *data, size_t size)
{
    bool found = false;
    size_t remaining = size;
    while (remaining >= kMessageHeader) {
        nlmsghdr header;
        memcpy(&header, data, sizeof header);
        if (header.nlmsg_len < kMessageHeader || header.nlmsg_len > remaining || header.nlmsg_type == NLMSG_DONE)
            break;
        if (header.nlmsg_type == RTM_NEWADDR && holdsLocalAddress(data, header.nlmsg_len))
            found = true;
        size_t step = align4(header.nlmsg_len);
        if (step >= remaining)
            break;
        data += step;
        remaining -= step;
    }
    return found;
}

bool Discovery_readAddressNotices(int fd)
{
    uint8_t buffer[kReceiveSize];
    sockaddr_nl sender;
    socklen_t senderLength = sizeof sender;
    memset(&sender, 0, sizeof sender);
    ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&sender), &senderLength);
    if (got < static_cast<ssize_t>(kMessageHeader))
        return false;
    // Any local process can send to our port id; only the kernel (port id 0) tells the truth
    // about addresses.
    if (senderLength < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
        return false;
    return Discovery_holdsNewAddress(buffer, static_cast<size_t>(got));
}

void ipChange(int fd)
{
    DiscoveryFlags *flags = Discovery_flags();
    while (!flags->watcherStop) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval timeout = {1, 0};
        int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            int err = errno;
            Log_print(LOG_ERR, "ipChange select error %d (%s)", err, strerror(err));
            return;
        }
        if (ready > 0 && Discovery_readAddressNotices(fd))
            flags->addressChanged = true;
    }
}

void ipChangeThread(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        int err = errno;
        Log_print(LOG_WARNING, "Could not open NETLINK_ROUTE, ip-change detection wont work, %d (%s)", err,
                  strerror(err));
        return;
    }
    sockaddr_nl address;
    memset(&address, 0, sizeof address);
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0; // the kernel chooses our port id
    address.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int err = errno;
        Log_print(LOG_WARNING, "Could not bind NETLINK_ROUTE, ip-change detection wont work, %d (%s)", err,
                  strerror(err));
        close(fd);
        return;
    }
    ipChange(fd);
    close(fd);
}
