// What the start-up system tests share: the banners, counts in a process's output, its exit
// status, and a clean run's log.
#pragma once

#include "system/daemon_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

inline constexpr char kStartBanner[] = ">>> Starting Tarnwick USB Server v3.3.9 (Built: ";
inline constexpr char kShutdownBanner[] = ">>> Shutdown <<<";

inline int countLines(const std::string &text)
{
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

inline size_t countOf(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

inline bool exitedWith(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Runs the daemon on this configuration until it has started, stops it with SIGTERM and
// returns its log file; a start or stop that goes wrong fails the test.
inline std::string logOfACleanRun(DaemonProcess &daemon, const std::string &config)
{
    std::string log = daemon.dir + "/log.txt";
    daemon.start({"-r", log, "-c", config});
    EXPECT_TRUE(DaemonProcess_waitForText(daemon.stdoutPath, "press CTRL-C to stop", 20)) << daemon.err();
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(20));
    EXPECT_TRUE(exitedWith(daemon.status, 0));
    return DaemonProcess_readFile(log);
}
