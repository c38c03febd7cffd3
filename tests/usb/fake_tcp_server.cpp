// Stands in for the connection server in back-end tests: keeps what is sent to clients.
#include "usb/fake_tcp_server.h"

#include "protocol/message.h"
#include "server/tcp_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
std::mutex sentLock; // protects the two lists
std::condition_variable sentMore;
std::vector<std::pair<uint16_t, std::string>> sentTexts;
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sentMessages;
} // namespace

void TCPServer_send(uint16_t connId, Message *message)
{
    std::lock_guard<std::mutex> lock(sentLock);
    const uint8_t *bytes = Message_bytes(message);
    if (Message_type(message) == MSG_TEXT)
        sentTexts.emplace_back(connId, reinterpret_cast<const char *>(bytes + MESSAGE_HEADER_SIZE));
    sentMessages.emplace_back(connId, std::vector<uint8_t>(bytes, bytes + Message_totalSize(message)));
    Message_free(message);
    sentMore.notify_all();
}

std::vector<std::pair<uint16_t, std::string>> FakeTcpServer_texts(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    return sentTexts;
}

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> FakeTcpServer_messages(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    return sentMessages;
}

bool FakeTcpServer_waitMessages(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(sentLock);
    return sentMore.wait_for(lock, std::chrono::milliseconds(timeoutMs), [count] { return sentMessages.size() >= count; });
}

void FakeTcpServer_clear(void)
{
    std::lock_guard<std::mutex> lock(sentLock);
    sentTexts.clear();
    sentMessages.clear();
}
