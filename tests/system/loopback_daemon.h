// The real daemon with a configuration of its own, found on the loopback port its
// listening line names; for system tests that talk to it as a client would.
#pragma once

#include "system/daemon_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

// A stop takes well under a second. What a test sees of a stop is that it ends, with its
// log lines: this only guards against one that hangs, far beyond a loaded machine's slowest.
constexpr int kStopHangGuardMs = 60000;

inline size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

// The daemon with a configuration of its own, found on the port its listening line names.
class Daemon {
public:
    // Writes config.ini, starts the daemon and waits for its listening line.
    bool start(const std::string &config)
    {
        std::string conf = process_.writeFile("config.ini", config);
        process_.start({"-r", process_.dir + "/log.txt", "-c", conf});
        const std::string marker = "Listening on 127.0.0.1 at port ";
        if (!DaemonProcess_waitForText(process_.dir + "/log.txt", marker, 60))
            return false;
        std::string text = log();
        port_ = static_cast<uint16_t>(atoi(text.c_str() + text.find(marker) + marker.size()));
        return port_ != 0;
    }
    // SIGTERM; the exit status, or -1 when the daemon did not end within timeoutMs.
    int stop(int timeoutMs, int *elapsedMs)
    {
        auto begin = std::chrono::steady_clock::now();
        process_.signal(SIGTERM);
        if (!process_.wait(timeoutMs / 1000.0))
            return -1;
        *elapsedMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
        int status = process_.status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string log() const { return DaemonProcess_readFile(process_.dir + "/log.txt"); }
    bool waitLog(const std::string &needle, int timeoutMs = 5000) const
    {
        return DaemonProcess_waitForText(process_.dir + "/log.txt", needle, timeoutMs / 1000.0);
    }
    uint16_t port() const { return port_; }
    pid_t pid() const { return process_.pid; }
    // The daemon's directory: its config.ini and log.txt.
    const std::string &dir() const { return process_.dir; }
    std::string output() const { return process_.out() + process_.err(); }

private:
    DaemonProcess process_;
    uint16_t port_ = 0;
};
