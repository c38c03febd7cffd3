// Runs the built daemon as a child process with captured output, for system tests.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct DaemonProcess {
    pid_t pid = -1;
    std::string dir;        // a fresh temporary directory, removed by the destructor
    std::string stdoutPath; // captured standard output
    std::string stderrPath; // captured standard error
    int status = -1;        // wait status once the process ended

    DaemonProcess();
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // Starts TWUSBD_BINARY with the arguments, in dir as working directory. A non-empty
    // prefix (for example setpriv and its options) is put in front of the binary.
    void start(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {});
    // Waits up to the given seconds for the process to end; true when it ended.
    bool wait(double seconds);
    void signal(int sig);
    // Writes a file into dir and returns its path.
    std::string writeFile(const std::string &name, const std::string &text);
    std::string out() const;
    std::string err() const;
};

std::string DaemonProcess_readFile(const std::string &path);
// Waits until the file holds the text; false after the timeout.
bool DaemonProcess_waitForText(const std::string &path, const std::string &text, double seconds);
// A config.ini that keeps the daemon on loopback, on a port the kernel chooses, without announcements.
std::string DaemonProcess_quietConfig(void);
