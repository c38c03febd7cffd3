// The command runner and the template substitution every command of the daemon goes
// through.
#include "runtime/command.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Placeholders whose values a client chose (or a device reported) rather than the
// daemon: their values reach a command only through its environment.
constexpr const char *kClientPlaceholders[] = {
    "$CLIENT_ID$", "$KICKER_ID$", "$PASSWORD$", "$NICKNAME$", "$NEW_NICKNAME$", "$PRODUCT_SERIAL$", "$NEW_NAME$",
};

size_t nameLength(const std::string &entry)
{
    size_t eq = entry.find('=');
    return eq == std::string::npos ? entry.size() : eq;
}

// Client values (a device password among them) must not stay behind in freed heap blocks.
void wipeEntries(std::vector<std::string> &entries)
{
    for (std::string &entry : entries)
        explicit_bzero(entry.data(), entry.size());
}

// The daemon's environment with the extra entries replacing or joining it. Built for
// each spawn: the daemon is multithreaded and never calls setenv.
std::vector<std::string> childEnvironment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string &x : extra) {
            size_t n = nameLength(x);
            if (nameLength(entry) == n && entry.compare(0, n, x, 0, n) == 0)
                replaced = true;
        }
        if (!replaced)
            env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The shell's view of the text at the current point, so that a variable reference can be
// written in the form that keeps the value one word.
enum QuoteState { UNQUOTED, IN_SINGLE, IN_DOUBLE };

struct QuoteTracker {
    QuoteState state = UNQUOTED;
    bool escaped = false; // the previous character was a backslash that quotes this one

    void feed(char c)
    {
        if (escaped) {
            escaped = false;
            return;
        }
        switch (state) {
        case UNQUOTED:
            if (c == '\\')
                escaped = true;
            else if (c == '\'')
                state = IN_SINGLE;
            else if (c == '"')
                state = IN_DOUBLE;
            break;
        case IN_SINGLE:
            if (c == '\'')
                state = UNQUOTED;
            break;
        case IN_DOUBLE:
            if (c == '\\')
                escaped = true;
            else if (c == '"')
                state = UNQUOTED;
            break;
        }
    }
};

std::string variableReference(const std::string &variable, QuoteState state)
{
    switch (state) {
    case IN_DOUBLE:
        return "${" + variable + "}";
    case IN_SINGLE:
        return "'\"${" + variable + "}\"'";
    case UNQUOTED:
        break;
    }
    return "\"${" + variable + "}\"";
}

// Every signal, including those the C library keeps for itself (32 up to SIGRTMIN) and
// leaves out of sigfillset: posix_spawn would otherwise hand them to the child ignored,
// and an ignored signal stays ignored across exec.
void fillAllSignals(sigset_t *set)
{
    sigfillset(set);
    constexpr size_t bitsPerWord = 8 * sizeof(set->__val[0]);
    for (int sig = 32; sig < SIGRTMIN; ++sig)
        set->__val[(sig - 1) / bitsPerWord] |= 1UL << ((sig - 1) % bitsPerWord);
}

using Clock = std::chrono::steady_clock;

// The stop notice: an eventfd that becomes readable when the stop begins and stays so
// (nobody reads it but Command_endStop), so every runner waiting in poll wakes at once.
std::once_flag stopNoticeOnce;
int stopNotice = -1;
std::atomic<bool> stopping{false};
// The stop's one grace, shared by every command: until graceEnd they may end by
// themselves, at graceEnd their groups get SIGTERM and at killEnd SIGKILL. A command
// started later gets what is left of it, so hung commands never add their graces up.
// Steady-clock ticks, written before stopping is set.
std::atomic<Clock::rep> graceEnd{0};
std::atomic<Clock::rep> killEnd{0};

int stopNoticeFd(void)
{
    std::call_once(stopNoticeOnce, [] { stopNotice = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    return stopNotice;
}

Clock::time_point stopMoment(const std::atomic<Clock::rep> &ticks)
{
    return Clock::time_point(Clock::duration(ticks.load()));
}

// What the runner keeps of a command's standard error: the first bytes, read back after
// the command. A memory file rather than a pipe: a process the command leaves in the
// background keeps writing where it wrote, never dies of SIGPIPE and never blocks on a
// reader that is gone. While the command runs, what lies past the kept part is released.
constexpr off_t kErrorKeptBytes = 64 * 1024;

void releaseErrorTail(int file)
{
    struct stat st;
    if (file >= 0 && fstat(file, &st) == 0 && st.st_size > kErrorKeptBytes)
        fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kErrorKeptBytes, st.st_size - kErrorKeptBytes);
}

// What a hidden secret shows as.
constexpr char kSecretMask[] = "********";

// Shows every occurrence of secret in text as kSecretMask; when text is the start of a
// longer output (cut), also a start of secret at its very end, whose rest was not kept.
// Done on the bytes as written, before any line is cut or any character replaced: either
// would keep a secret holding a control character, or lying across the cut, from matching.
void maskSecret(std::string &text, const char *secret, bool cut)
{
    size_t length = secret ? strlen(secret) : 0;
    if (length == 0)
        return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + strlen(kSecretMask)))
        text.replace(at, length, kSecretMask);
    if (!cut)
        return;
    for (size_t part = std::min(length - 1, text.size()); part > 0; --part) {
        if (text.compare(text.size() - part, part, secret, part) == 0) {
            text.replace(text.size() - part, part, kSecretMask);
            return;
        }
    }
}

std::string firstErrorLines(int file, const char *secret)
{
    std::string kept(static_cast<size_t>(kErrorKeptBytes), '\0');
    ssize_t got = file >= 0 ? pread(file, kept.data(), kept.size(), 0) : -1;
    kept.resize(got > 0 ? static_cast<size_t>(got) : 0);
    maskSecret(kept, secret, got == kErrorKeptBytes);
    std::string lines;
    size_t count = 0;
    for (size_t at = 0; at < kept.size() && count < COMMAND_ERROR_LINES;) {
        size_t end = kept.find('\n', at);
        if (end == std::string::npos)
            end = kept.size();
        std::string line = kept.substr(at, std::min(end - at, COMMAND_ERROR_LINE_LENGTH));
        at = end + 1;
        // Holes a truncating writer left read as zeros; blank lines say nothing.
        if (line.find_first_not_of(std::string(" \t\r\0", 4)) == std::string::npos)
            continue;
        for (char &c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        lines += line + "\n";
        count++;
    }
    // What the command wrote may hold a secret that masking could not see (written in a
    // form of its own): it does not stay behind in freed heap blocks.
    explicit_bzero(kept.data(), kept.size());
    return lines;
}

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether a process other than a zombie is still in the group. Members that outlive
// their leader are no children of the daemon, so /proc is the only place to see them; a
// zombie among them waits for its new parent and needs no signal.
bool groupHasLiveMembers(pid_t group)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return kill(-group, 0) == 0;
    bool found = false;
    while (dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[512];
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got <= 0)
            continue;
        text[got] = '\0';
        // After the command name in parentheses: state, parent, process group.
        const char *close = strrchr(text, ')');
        char state = 0;
        int parent = 0, pgrp = 0;
        if (close && sscanf(close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group && state != 'Z') {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

int millisecondsUntil(Clock::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// The phases of a command's wait.
enum WaitPhase {
    WAIT_RUNNING, // the server runs: no limit, and the command is done when its leader ends
    WAIT_GRACE,   // the stop has begun: the command's whole group may end by itself until graceEnd
    WAIT_TERMED,  // its group got SIGTERM: SIGKILL at killEnd unless the whole group has ended
    WAIT_KILLED,  // its group got SIGKILL
};

// Whether the leader has ended, seen without reaping it: while it stays a zombie its
// number, and so its group's, cannot be given to another process, and a signal to the
// group reaches only what the command started.
bool leaderHasEnded(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        if (errno != EINTR)
            return true; // nothing left to wait for: the reap below says so
    return info.si_pid == pid;
}

// The wait status of an ended, not yet reaped leader, from what waitid told.
int statusOf(const siginfo_t &info)
{
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return info.si_status & 0x7f;
    }
}

// Commands whose shell ended while the server ran but left processes in their group (a
// hook's "cmd &"): their leaders stay unreaped zombies, so that the group's number stays
// theirs, until the group is empty (looked at before each command) or the stop ends it.
std::mutex leftGroupsLock;
std::vector<pid_t> leftGroups; // guarded by leftGroupsLock

void reapEmptyLeftGroups(void)
{
    std::lock_guard<std::mutex> hold(leftGroupsLock);
    for (size_t i = 0; i < leftGroups.size();) {
        pid_t leader = leftGroups[i];
        if (groupHasLiveMembers(leader)) {
            i++;
            continue;
        }
        int status;
        while (waitpid(leader, &status, 0) < 0 && errno == EINTR) {
        }
        leftGroups.erase(leftGroups.begin() + static_cast<long>(i));
    }
}

// Waits for the child and returns its wait status (-1 with errno on a failed wait). Once
// the stop has begun, the command is done only when its whole process group has ended (a
// shell's background children are part of it); the group is ended when the stop's grace
// has passed.
int waitForCommand(pid_t pid, int errorFile, CommandOutput *output)
{
    int pidfd = pidfdOpen(pid);
    int notice = stopNoticeFd();
    WaitPhase phase = WAIT_RUNNING;
    bool leaderEnded = false;
    for (;;) {
        if (!leaderEnded)
            leaderEnded = leaderHasEnded(pid);
        if (phase == WAIT_RUNNING && stopping.load())
            phase = WAIT_GRACE;
        if (leaderEnded && phase == WAIT_RUNNING && groupHasLiveMembers(pid)) {
            siginfo_t info;
            memset(&info, 0, sizeof info);
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
                std::lock_guard<std::mutex> hold(leftGroupsLock);
                leftGroups.push_back(pid);
                if (pidfd >= 0)
                    close(pidfd);
                return statusOf(info);
            }
        }
        if (leaderEnded && (phase == WAIT_RUNNING || phase == WAIT_KILLED || !groupHasLiveMembers(pid)))
            break;
        if (phase == WAIT_GRACE && Clock::now() >= stopMoment(graceEnd)) {
            kill(-pid, SIGTERM);
            output->stopSignal = SIGTERM;
            phase = WAIT_TERMED;
        }
        if (phase == WAIT_TERMED && Clock::now() >= stopMoment(killEnd)) {
            kill(-pid, SIGKILL);
            output->stopSignal = SIGKILL;
            phase = WAIT_KILLED;
        }
        struct pollfd entries[2] = {{leaderEnded ? -1 : pidfd, POLLIN, 0},
                                    {phase == WAIT_RUNNING ? notice : -1, POLLIN, 0}};
        int timeout = 1000;
        if (phase == WAIT_GRACE)
            timeout = millisecondsUntil(stopMoment(graceEnd));
        else if (phase == WAIT_TERMED)
            timeout = millisecondsUntil(stopMoment(killEnd));
        // Without a pidfd (an old kernel) the end is found by looking every 50 ms; a
        // group member left after its leader has no descriptor to wait on either.
        if (pidfd < 0 || leaderEnded)
            timeout = std::min(timeout, 50);
        poll(entries, 2, timeout);
        releaseErrorTail(errorFile);
    }
    if (pidfd >= 0)
        close(pidfd);
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return done == pid ? status : -1;
}

} // namespace

void Command_endLeftGroups(void)
{
    std::vector<pid_t> groups;
    {
        std::lock_guard<std::mutex> hold(leftGroupsLock);
        groups.swap(leftGroups);
    }
    // Each one waited for as a command started now: until its group is empty, within what
    // is left of the stop's grace.
    for (pid_t leader : groups) {
        CommandOutput output;
        waitForCommand(leader, -1, &output);
    }
}

void Command_beginStop(int graceMs, int killMs)
{
    if (stopping.load())
        return;
    Clock::time_point now = Clock::now();
    graceEnd = (now + std::chrono::milliseconds(graceMs)).time_since_epoch().count();
    killEnd = (now + std::chrono::milliseconds(graceMs + killMs)).time_since_epoch().count();
    stopping = true;
    int notice = stopNoticeFd();
    if (notice >= 0) {
        uint64_t one = 1;
        ssize_t written = write(notice, &one, sizeof one);
        (void)written;
    }
}

void Command_endStop(void)
{
    stopping = false;
    int notice = stopNoticeFd();
    uint64_t count;
    if (notice >= 0) {
        ssize_t got = read(notice, &count, sizeof count);
        (void)got;
    }
}

int Command_run(const char *const *argv, const std::vector<std::string> &extraEnvironment, CommandOutput *output,
                const char *secret)
{
    reapEmptyLeftGroups();
    CommandOutput unused;
    if (!output)
        output = &unused;
    *output = CommandOutput{};
    std::vector<std::string> env = childEnvironment(extraEnvironment);
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The child starts clean whatever this thread blocks or the daemon ignores (SIGPIPE,
    // the stop signals blocked outside the main thread): a command and what it starts can
    // be stopped normally, and it sees none of the daemon's sockets or device nodes.
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, all;
    sigemptyset(&none);
    fillAllSignals(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own: at stop the whole group is ended, so a shell's children go too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    int errorFile = memfd_create("twusbd-command-stderr", MFD_CLOEXEC);
    if (errorFile >= 0)
        posix_spawn_file_actions_adddup2(&actions, errorFile, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), envp.data());
    // The child has its own copy once posix_spawn returns.
    wipeEntries(env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        if (errorFile >= 0)
            close(errorFile);
        errno = err;
        return -1;
    }
    int status = waitForCommand(pid, errorFile, output);
    int waitError = errno;
    output->errorLines = firstErrorLines(errorFile, secret);
    if (errorFile >= 0)
        close(errorFile);
    errno = waitError;
    return status;
}

int Command_runShell(const char *text, const std::vector<std::string> &extraEnvironment, CommandOutput *output,
                     const char *secret)
{
    const char *argv[] = {"/bin/sh", "-c", text, nullptr};
    return Command_run(argv, extraEnvironment, output, secret);
}

CommandText::~CommandText()
{
    wipeEntries(environment);
}

CommandEnd Command_decode(int status)
{
    if (status == -1)
        return COMMAND_NOT_STARTED;
    int low = status & 0xffff;
    if (low >= 1 && low <= 255)
        return COMMAND_SIGNALLED;
    if ((status & 0x7f) != 0)
        return COMMAND_ABNORMAL;
    return COMMAND_EXITED;
}

int Command_exitStatus(int status)
{
    return (status >> 8) & 0xff;
}

int Command_signal(int status)
{
    return status & 0x7f;
}

bool Command_isClientPlaceholder(const char *placeholder)
{
    for (const char *name : kClientPlaceholders)
        if (strcmp(name, placeholder) == 0)
            return true;
    return false;
}

std::string Command_variableName(const char *placeholder)
{
    std::string name = placeholder;
    if (name.size() >= 2 && name.front() == '$' && name.back() == '$')
        name = name.substr(1, name.size() - 2);
    return "HOOK_" + name;
}

CommandText Command_substitute(const char *templateText, const CommandValue *values, size_t count)
{
    CommandText out;
    QuoteTracker quotes;
    const char *p = templateText;
    while (*p) {
        const CommandValue *match = nullptr;
        if (*p == '$') {
            for (size_t i = 0; i < count && !match; ++i)
                if (strncmp(p, values[i].placeholder, strlen(values[i].placeholder)) == 0)
                    match = &values[i];
        }
        if (!match) {
            quotes.feed(*p);
            out.text += *p++;
            continue;
        }
        p += strlen(match->placeholder);
        const char *value = match->value ? match->value : "";
        if (!Command_isClientPlaceholder(match->placeholder)) {
            for (const char *v = value; *v; ++v)
                quotes.feed(*v);
            out.text += value;
            continue;
        }
        std::string variable = Command_variableName(match->placeholder);
        bool known = false;
        for (const std::string &e : out.environment)
            known = known || e.compare(0, variable.size() + 1, variable + "=") == 0;
        if (!known) {
            // Built in place and moved in: the value lives in exactly one block, which the
            // CommandText zeroes.
            std::string entry;
            entry.reserve(variable.size() + 1 + strlen(value));
            entry.append(variable).append("=").append(value);
            out.environment.push_back(std::move(entry));
        }
        out.text += variableReference(variable, quotes.state);
        quotes.escaped = false;
    }
    return out;
}
