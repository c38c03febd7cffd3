// A client's address, as the accepting code keeps it, from its text form.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

// An IPv4 or IPv6 address in text form; an all-zero record for any other text.
inline struct sockaddr_storage addressOf(const std::string &text)
{
    struct sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&peer);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&peer);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1)
        v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1)
        v6->sin6_family = AF_INET6;
    return peer;
}
