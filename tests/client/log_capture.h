// Sends the process's log to a temporary file, so a test can look for the lines the code
// under test wrote. The file is set once, by the first capture, and stays for the life of
// the process (threads of the code under test read the setting without a lock); each
// capture sees only the lines written after it was made.
#pragma once

#include "runtime/log.h"
#include "runtime/startup_options.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

// How many times needle occurs in text, without overlaps.
inline size_t LogCapture_count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

class LogCapture {
public:
    LogCapture()
    {
        static const std::string path = openSharedFile();
        path_ = path;
        std::ifstream in(path_, std::ios::ate | std::ios::binary);
        start_ = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    }
    std::string text() const
    {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(start_);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string &needle) const { return LogCapture_count(text(), needle); }
    // Waits up to timeoutMs for the text to appear.
    bool waitFor(const std::string &needle, int timeoutMs = 5000) const
    {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (contains(needle))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return contains(needle);
    }

private:
    static std::string openSharedFile()
    {
        char pattern[] = "/tmp/twusbd-log-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0)
            close(fd);
        static std::string path = pattern;
        Log_init();
        Startup_options()->logFile = fopen(path.c_str(), "a");
        atexit([] { unlink(path.c_str()); });
        return path;
    }

    std::string path_;
    std::streamoff start_ = 0;
};
