// The fixture of the framing tests: the connection server on socket pairs, with frame
// headers made by hand and the compression limit of the connections made next.
#pragma once

#include "client/log_capture.h"
#include "client/test_client.h"
#include "server/message.h"
#include "server/server_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// The protocol's frame limit; peers rely on the value itself.
static_assert(FRAME_LIMIT == 9437184);
constexpr uint32_t kLimit = FRAME_LIMIT;


class FramingTest : public ServerTableTest {
protected:
    static std::vector<uint8_t> frameHeader(uint32_t compressed, uint32_t uncompressed)
    {
        std::vector<uint8_t> h(8);
        testclient::putU32(h.data(), compressed);
        testclient::putU32(h.data() + 4, uncompressed);
        return h;
    }
    static bool waitFlag(uint16_t id, ConnectionFlag flag)
    {
        for (int i = 0; i < 500; i++) {
            if (Connection_getFlag(id, flag))
                return true;
            usleep(10000);
        }
        return false;
    }
    // The CompressionLimit that connections made from now on use; NULL: the default.
    static void useCompressionLimit(const char *limit)
    {
        if (limit)
            Config_setString("CompressionLimit", limit);
        else
            Config_remove("CompressionLimit");
    }
    void TearDown() override
    {
        Config_remove("CompressionLimit");
        ServerTableTest::TearDown();
    }
};
