/*
 * Starts the daemon binary as a child of the test and supervises it. start forks, reads standard
 * input from /dev/null, sends standard output and error to files in a fresh temporary directory,
 * clears the signal mask and execs. wait polls without blocking until a deadline and sets status
 * to -1 on timeout. The destructor kills and reaps any child whose status was never collected,
 * then deletes the directory. The free functions serve daemons that fork away with -b: the test
 * becomes their subreaper, finds the re-parented daemon through /proc, and stops it with SIGTERM,
 * then SIGKILL if it does not end.
 */
#include "system/daemon_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

DaemonProcess::DaemonProcess()
{
    char pattern[] = "/tmp/twusbd-system-XXXXXX";
    // On failure dir stays empty, and the destructor then removes nothing.
    if (mkdtemp(pattern))
        dir = pattern;
    stdoutPath = dir + "/stdout.txt";
    stderrPath = dir + "/stderr.txt";
}

DaemonProcess::~DaemonProcess()
{
    // status stays -1 until wait collects it, and wait sets it back to -1 on timeout, so a child
    // still running or hung is killed and reaped here.
    if (pid > 0 && status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (!dir.empty()) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
            // Nothing more to do about a temporary directory that will not go.
        }
    }
}

void DaemonProcess::start(const std::vector<std::string> &args, const std::vector<std::string> &prefix)
{
    std::vector<std::string> all = prefix;
    all.push_back(TWUSBD_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The signal mask is inherited across fork and exec; emptying it lets the daemon receive
        // the signals the tests send.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char *> argv;
        for (auto &arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // An absolute first element runs as given; a bare name, such as a prefix command, is
        // looked up under /usr/bin.
        execv(argv[0][0] == '/' ? argv[0] : ("/usr/bin/" + all[0]).c_str(), argv.data());
        _exit(127);
    }
}

bool DaemonProcess::wait(double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG, waitpid returns 0 while the child runs, so the loop sleeps 10 ms between
        // checks.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    status = -1;
    return false;
}

void DaemonProcess::signal(int sig)
{
    kill(pid, sig);
}

std::string DaemonProcess::writeFile(const std::string &name, const std::string &text)
{
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

std::string DaemonProcess::out() const
{
    return DaemonProcess_readFile(stdoutPath);
}

std::string DaemonProcess::err() const
{
    return DaemonProcess_readFile(stderrPath);
}

std::string DaemonProcess_readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool DaemonProcess_waitForText(const std::string &path, const std::string &text, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (DaemonProcess_readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string DaemonProcess_quietConfig(void)
{
    return "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nAutoAttachToKernel=1\n";
}

bool DaemonProcess_adoptDaemons(void)
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

pid_t DaemonProcess_findAdoptedDaemon(double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (DIR *proc = opendir("/proc")) {
            pid_t found = 0;
            while (dirent *entry = readdir(proc)) {
                // Non-numeric entries such as "self" give 0 from atoi and are skipped.
                pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
                if (pid <= 0)
                    continue;
                std::string stat = DaemonProcess_readFile("/proc/" + std::string(entry->d_name) + "/stat");
                // The command name is in parentheses and may contain spaces or ')', so parsing
                // starts after the last ')'. For example, "123 (twusbd) S 456 ..." gives state 'S'
                // and ppid 456.
                size_t close = stat.rfind(')');
                if (close == std::string::npos)
                    continue;
                int ppid = 0;
                char state;
                // When several children match, the last one read is returned.
                if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
                    found = pid;
            }
            closedir(proc);
            if (found)
                return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

int DaemonProcess_stopAdopted(pid_t pid, double seconds)
{
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On timeout the daemon is killed and reaped so that no zombie remains.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}
