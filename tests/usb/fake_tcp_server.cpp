// Stands in for the connection server in back-end tests: keeps the texts sent to clients.
#include "usb/fake_tcp_server.h"

#include "protocol/message.h"
#include "server/tcp_server.h"

#include <mutex>

namespace {
std::mutex sentLock;
std::vector<std::pair<uint16_t, std::string>> sentTexts;
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sentMessages;
} // namespace

void TCPServer_send(uint16_t connId, Message *message)
{
    std::lock_guard<std::mutex> lock(sentLock);
    if (Message_type(message) == MSG_TEXT)
        sentTexts.emplace_back(connId, reinterpret_cast<const char *>(Message_bytes(message) + 33));
    const uint8_t *bytes = Message_bytes(message);
    sentMessages.emplace_back(connId, std::vector<uint8_t>(bytes, bytes + Message_totalSize(message)));
    Message_free(message);
}

std::vector<std::pair<uint16_t, std::string>> FakeTcpServer_texts(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    return sentTexts;
}

void FakeTcpServer_clear(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    sentTexts.clear();
    sentMessages.clear();
}

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> FakeTcpServer_messages(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    return sentMessages;
}
