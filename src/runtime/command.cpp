// The command runner and the template substitution every command of the daemon goes
// through.
#include "runtime/command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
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

} // namespace

int Command_run(const char *const *argv, const std::vector<std::string> &extraEnvironment)
{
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), envp.data());
    // The child has its own copy once posix_spawn returns.
    wipeEntries(env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int Command_runShell(const char *text, const std::vector<std::string> &extraEnvironment)
{
    const char *argv[] = {"/bin/sh", "-c", text, nullptr};
    return Command_run(argv, extraEnvironment);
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
