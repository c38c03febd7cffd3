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
// For daemons that fork away from the process that started them (-b): this process
// becomes the subreaper of its descendants, so the daemon is re-parented here, can be
// found as a child and its exit status read.
bool DaemonProcess_adoptDaemons(void);
// The first child of this process still running, within the timeout; 0 when none.
pid_t DaemonProcess_findAdoptedDaemon(double seconds);
// SIGTERM, then its exit status (128 + signal when a signal ended it), or -1 when it did
// not end within the timeout (it is then killed).
int DaemonProcess_stopAdopted(pid_t pid, double seconds);
// A config.ini that keeps the daemon on loopback, on a port the kernel chooses, without announcements.
std::string DaemonProcess_quietConfig(void);
