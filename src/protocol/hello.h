// The greeting: a client's MSG_HELLO and the server's MSG_SERVER_INFO answer.
#pragma once

#include "server/message.h"

#include <cstdint>

constexpr uint32_t SERVER_INFO_PAYLOAD = 444;

void Protocol_onHello(uint16_t connId, const Message *hello, uint8_t type);
