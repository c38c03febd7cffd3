// The address watcher's reading of netlink data: which notices count as a new address,
// that attributes are read only inside their message, and that only the kernel is heard.
#include "discovery/discovery_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Type and unpadded payload of one attribute to lay out.
struct Attribute {
    uint16_t type;
    Bytes payload;
};

// Host byte order, which is the order netlink uses.
void putU16(Bytes &b, size_t at, uint16_t v)
{
    memcpy(b.data() + at, &v, sizeof v);
}

void putU32(Bytes &b, size_t at, uint32_t v)
{
    memcpy(b.data() + at, &v, sizeof v);
}

Bytes attribute(uint16_t type, const Bytes &payload)
{
    // The length counts the 4-byte header and the payload before padding: a 4-byte address gives
    // 8, and a 5-byte payload would give 9, padded to 12.
    Bytes a(4 + payload.size());
    putU16(a, 0, static_cast<uint16_t>(a.size()));
    putU16(a, 2, type);
    memcpy(a.data() + 4, payload.data(), payload.size());
    a.resize((a.size() + 3) & ~size_t(3), 0);
    return a;
}

// An address message (header, ifaddrmsg, attributes) as the kernel lays it out.
Bytes message(uint16_t type, const std::vector<Attribute> &attributes)
{
    // The 16-byte netlink header plus the 8-byte ifaddrmsg make 24. Bytes 16 and 17 are the family
    // and prefix length, and the first attribute starts at 24.
    Bytes m(NLMSG_LENGTH(sizeof(ifaddrmsg)), 0);
    m[16] = AF_INET;
    m[17] = 24;
    for (const auto &a : attributes) {
        Bytes bytes = attribute(a.type, a.payload);
        m.insert(m.end(), bytes.begin(), bytes.end());
    }
    // Length and type are written last, once every attribute is appended.
    putU32(m, 0, static_cast<uint32_t>(m.size()));
    putU16(m, 4, type);
    return m;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Bytes kAddress = {10, 0, 0, 3};

TEST(AddressNotices, OnlyANewAddressWithALocalAttributeCounts)
{
    Bytes newLocal = message(RTM_NEWADDR, {{IFA_ADDRESS, kAddress}, {IFA_LOCAL, kAddress}});
    Bytes newNoLocal = message(RTM_NEWADDR, {{IFA_ADDRESS, kAddress}, {IFA_LABEL, {'e', 't', 'h', 0}}});
    Bytes removed = message(RTM_DELADDR, {{IFA_LOCAL, kAddress}});
    Bytes done = message(NLMSG_DONE, {});
    // Claims four bytes more than the data holds.
    Bytes tooLong = newLocal;
    putU32(tooLong, 0, static_cast<uint32_t>(newLocal.size() + 4));
    Bytes shortAttribute = message(RTM_NEWADDR, {{IFA_LOCAL, kAddress}});
    // The first attribute's length is set to 3, below its own 4-byte header.
    putU16(shortAttribute, 24, 3);
    Bytes attributeBeyondMessage = message(RTM_NEWADDR, {{IFA_LOCAL, kAddress}});
    // The attribute takes 8 bytes and ends the message, so a length of 12 reaches 4 bytes past it.
    putU16(attributeBeyondMessage, 24, 12);
    // The message ends after its address attribute; the local attribute that follows in the
    // data belongs to no message.
    Bytes trailing = join({message(RTM_NEWADDR, {{IFA_ADDRESS, kAddress}}), attribute(IFA_LOCAL, kAddress)});

    // The scan goes on past messages that do not count, stops at NLMSG_DONE and rejects cut data:
    // 15 bytes is one short of a header, and 16 is a header without an ifaddrmsg.
    const struct {
        const char *name;
        Bytes data;
        bool counts;
    } cases[] = {
        {"new address with a local attribute", newLocal, true},
        {"new address without one", newNoLocal, false},
        {"removed address", removed, false},
        {"second of several messages", join({newNoLocal, removed, newLocal}), true},
        {"after the end of a dump", join({done, newLocal}), false},
        {"message longer than the data", tooLong, false},
        {"attribute shorter than its header", shortAttribute, false},
        {"attribute longer than its message", attributeBeyondMessage, false},
        {"attribute after the message's end", trailing, false},
        {"less than a message header", Bytes(newLocal.begin(), newLocal.begin() + 15), false},
        {"header only", Bytes(newLocal.begin(), newLocal.begin() + 16), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Discovery_holdsNewAddress(c.data.data(), c.data.size()), c.counts) << c.name;
}

struct NetlinkSocket {
    int fd = -1;
    uint32_t portId = 0;
    NetlinkSocket()
    {
        // Binding with nl_pid 0 lets the kernel choose the port id, which getsockname reads back.
        // A failed socket leaves fd at -1 and a failed bind leaves portId 0; the test asserts
        // against both.
        fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            socklen_t length = sizeof address;
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
            portId = address.nl_pid;
        }
    }
    ~NetlinkSocket()
    {
        if (fd >= 0)
            close(fd);
    }
};

TEST(AddressNotices, TheKernelIsHeardAndALocalProcessIsNot)
{
    NetlinkSocket watcher, forger;
    ASSERT_GE(watcher.fd, 0);
    ASSERT_GE(forger.fd, 0);
    ASSERT_NE(watcher.portId, 0u);

    // A local process sends a well-formed notice straight to the watcher's port id.
    Bytes forged = message(RTM_NEWADDR, {{IFA_ADDRESS, kAddress}, {IFA_LOCAL, kAddress}});
    // The forged message counts by itself, so a false result below comes from who sent it.
    ASSERT_TRUE(Discovery_holdsNewAddress(forged.data(), forged.size()));
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = watcher.portId;
    ASSERT_EQ(sendto(forger.fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()))
        << strerror(errno);
    // Read before any request reaches the kernel.
    EXPECT_FALSE(Discovery_readAddressNotices(watcher.fd));

    // The kernel's answer to an address dump carries the same kind of message (loopback's
    // 127.0.0.1 has a local attribute) and is heard.
    Bytes request(NLMSG_LENGTH(sizeof(ifaddrmsg)), 0);
    putU32(request, 0, static_cast<uint32_t>(request.size()));
    putU16(request, 4, RTM_GETADDR);
    putU16(request, 6, NLM_F_REQUEST | NLM_F_DUMP);
    request[16] = AF_INET;
    // nl_pid 0 addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ASSERT_EQ(sendto(watcher.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof kernel),
              static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(Discovery_readAddressNotices(watcher.fd));
}

} // namespace
