// The TLS system tests' fixture: certificates made by the openssl command once per suite,
// and a loopback daemon whose clients speak TLS with them.
#pragma once

#include "client/test_client.h"
#include "system/loopback_daemon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

inline constexpr uint32_t kEcho[5] = {0x01020304, 0xA0B0C0D0, 7, 0xFFFFFFFF, 0x55AA55AA};

inline std::string runCommand(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    pclose(pipe);
    return output;
}

class TlsSystemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/twusbd-certs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        certs = pattern;
        std::string command = std::string("bash '") + TWUSBD_CERT_SCRIPT + "' '" + certs + "' 2>&1";
        std::string output = runCommand(command + " && echo made");
        ASSERT_NE(output.find("made"), std::string::npos) << output;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(certs); }

    static std::string cert(const std::string &name) { return certs + "/" + name; }
    // A loopback daemon whose clients speak TLS, with the extra settings given.
    static std::string config(const std::string &extra = "", const std::string &server = "server.pem")
    {
        return "NetworkInterface=127.0.0.1\nSSLPort=0\nUseAVAHI=0\nPingInterval=3600\nPingTimeout=3600\n"
               "SSLCert=" +
               cert(server) + "\n" + extra;
    }
    // Connects and completes the handshake presenting certificateFile (none when empty);
    // the time limit only guards against a hang.
    static bool connectTls(testclient::Client &client, uint16_t port, const std::string &certificateFile = "",
                           int timeoutMs = 30000)
    {
        std::string error;
        return client.connect("127.0.0.1", port, timeoutMs) && client.startTls(certificateFile, timeoutMs, &error);
    }
    static bool echoes(testclient::Client &client)
    {
        testclient::Frame frame;
        return client.send(testclient::makeMessage(2, kEcho)) && client.waitReply(kEcho, frame, 30000) &&
               frame.message.type() == 17;
    }
    static void expectCleanStop(Daemon &daemon)
    {
        int elapsed;
        // A sanitizer report would make the exit status non-zero.
        EXPECT_EQ(daemon.stop(kStopHangGuardMs, &elapsed), 0) << daemon.output() << daemon.log();
    }

    inline static std::string certs;
};
