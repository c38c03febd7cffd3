// Writing config.ini back: the rewrite of a dirty store through a temporary file renamed
// over it, the copy kept first of a file the rewrite would lose, and the writer thread.
#include "runtime/config_store.h"

#include "runtime/log.h"
#include "runtime/thread.h"
#include "runtime/util.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// A kept copy is not replaced while a name is free: the next free "<file>.bak.N" is used,
// up to this N. Once every name is taken the oldest copy gives way, so that no number
// of kept copies can stop the file from being written.
constexpr int kMaxKeptCopies = 999;
constexpr int kWriterPeriodSeconds = 5;

// The writer thread rewrites the file every kWriterPeriodSeconds until writerStop, which
// writerMutex guards, is set.
Thread writer;
std::mutex writerMutex;
std::condition_variable writerWake;
bool writerStop;

// One rewrite of the file: a temporary file in the target's directory, renamed over the
// target once every byte is written and synced.
struct FlushState {
    std::string target;
    std::string temporary;
    std::string text; // the lines written
    int fd = -1;
    int error = 0;
    const char *step = "";
};

// The whole file at path; none when it cannot be read (absent, for one) or is no regular file.
std::optional<std::string> readWholeFile(const std::string &path)
{
    std::string text, reason;
    if (ConfigStore_readFile(path, text, reason) != 0)
        return std::nullopt;
    return text;
}

std::string directoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Keeps text beside target as "<target>.bak", or the first "<target>.bak.N" that is free
// or already holds the same text, with the owner and mode of like. While a name is free a
// copy kept before is never replaced: each is linked into place, which fails on a name
// that exists. When all are taken, the copy modified longest ago is replaced (replaced
// set). 0 with kept set, or the errno of the step that failed.
int keepCopy(const std::string &target, const std::string &text, const struct stat &like, std::string &kept,
             bool &replaced)
{
    replaced = false;
    std::string temporary = directoryOf(target) + "/.config.ini.bak.XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return errno;
    int err = 0;
    if (fchmod(fd, like.st_mode & 07777) != 0 || (fchown(fd, like.st_uid, like.st_gid) != 0 && errno != EPERM) ||
        Util_writeAll(fd, text.data(), text.size()) != text.size() || fsync(fd) != 0)
        err = errno ? errno : EIO;
    if (close(fd) != 0 && !err)
        err = errno;
    std::string oldest;
    struct timespec oldestTime = {};
    for (int n = 0; !err; n++) {
        if (n > kMaxKeptCopies) {
            // rename replaces the oldest copy in one step: no moment without it or the new one.
            if (oldest.empty())
                err = EEXIST;
            else if (rename(temporary.c_str(), oldest.c_str()) != 0)
                err = errno;
            else {
                kept = oldest;
                replaced = true;
            }
            break;
        }
        std::string candidate = target + ".bak" + (n == 0 ? "" : "." + std::to_string(n));
        if (link(temporary.c_str(), candidate.c_str()) == 0) {
            kept = candidate;
            break;
        }
        if (errno != EEXIST) {
            err = errno;
            break;
        }
        if (readWholeFile(candidate) == text) {
            kept = candidate;
            break;
        }
        struct stat info;
        if (lstat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            (oldest.empty() || info.st_mtim.tv_sec < oldestTime.tv_sec ||
             (info.st_mtim.tv_sec == oldestTime.tv_sec && info.st_mtim.tv_nsec < oldestTime.tv_nsec))) {
            oldest = candidate;
            oldestTime = info.st_mtim;
        }
    }
    unlink(temporary.c_str());
    return err;
}

// Before a rewrite, which writes the entries alone: a file that is no longer what the
// server last read or wrote holds an administrator's edits, and a file as read at load
// may hold text the rewrite drops (a file named by mistake, a PEM file for one, would be
// lost whole). Either is kept first (keepCopy) with a warning naming both files. False
// when it could not be kept (the rewrite must wait).
bool keepBeforeRewrite(FlushState &state)
{
    std::string text, reason;
    int readError = ConfigStore_readFile(state.target, text, reason);
    if (readError == EFBIG) {
        // Grown past what is read while the server ran: too large to keep, and not to be lost.
        state.error = EFBIG;
        state.step = "keeping the file";
        return false;
    }
    std::optional<std::string> onDisk;
    if (readError == 0)
        onDisk = std::move(text);
    if (!onDisk || onDisk == configStore.backedUpText)
        return true;
    bool edited = onDisk != configStore.known.text;
    if (!edited && !configStore.known.rewriteDropsText)
        return true;
    struct stat like;
    std::string kept;
    bool replaced = false;
    state.error = stat(state.target.c_str(), &like) != 0 ? errno : keepCopy(state.target, *onDisk, like, kept, replaced);
    if (state.error) {
        state.step = "keeping the file";
        return false;
    }
    configStore.backedUpText = onDisk;
    if (replaced)
        Log_print(LOG_WARNING, "Warning, every name for a kept copy of %s is taken (up to .bak.%d); the oldest, %s, "
                               "is replaced",
                  configStore.path, kMaxKeptCopies, kept.c_str());
    if (edited)
        Log_print(LOG_WARNING, "Warning, %s was changed since the server read or wrote it; that file is kept as %s before the "
                     "server rewrites %s",
                  configStore.path, kept.c_str(), configStore.path);
    else
        Log_print(LOG_WARNING, "Warning, %s holds text a rewrite drops (comments, lines without \"=\" or text cut from a "
                     "value); that file is kept as %s before the server rewrites %s",
                  configStore.path, kept.c_str(), configStore.path);
    return true;
}

void reportFlushError(const FlushState &state)
{
    // A disk that stays full would otherwise log every writer round.
    if (state.error == configStore.lastFlushErrno)
        return;
    configStore.lastFlushErrno = state.error;
    Log_print(LOG_ERR, "Error %d updating %s, %s", state.error, configStore.path, strerror(state.error));
    Log_print(LOG_ERR, "The configuration change stays pending (%s failed); %s is unchanged", state.step, configStore.path);
}

std::string resolveTarget(void)
{
    // Renaming over a symbolic link would replace the link: write where it points.
    char resolved[PATH_MAX];
    if (realpath(configStore.path, resolved))
        return resolved;
    return configStore.path;
}

int Config_openIfDirtyCb(void *arg)
{
    auto *state = static_cast<FlushState *>(arg);
    if (!configStore.dirty)
        return 0;
    state->target = resolveTarget();
    if (!keepBeforeRewrite(*state)) {
        reportFlushError(*state);
        return 0;
    }
    state->temporary = directoryOf(state->target) + "/.config.ini.XXXXXX";
    // mkstemp creates the file with mode 0600: a new config.ini stays private to its owner.
    state->fd = mkstemp(state->temporary.data());
    if (state->fd < 0) {
        state->error = errno;
        state->step = "creating the temporary file";
        reportFlushError(*state);
        return 0;
    }
    struct stat existing;
    if (stat(state->target.c_str(), &existing) == 0) {
        if (fchmod(state->fd, existing.st_mode & 07777) != 0 ||
            (fchown(state->fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)) {
            state->error = errno;
            state->step = "copying the file's mode";
        }
    }
    return 1;
}

void Config_writeEntryCb(void *element, void *arg)
{
    auto *state = static_cast<FlushState *>(arg);
    if (state->error)
        return;
    auto *entry = static_cast<ConfigEntry *>(element);
    std::string line = std::string(entry->name) + "=" + entry->value + "\n";
    if (Util_writeAll(state->fd, line.data(), line.size()) != line.size()) {
        state->error = errno;
        state->step = "writing";
        return;
    }
    state->text += line;
}

void Config_closeFileCb(void *arg)
{
    auto *state = static_cast<FlushState *>(arg);
    if (!state->error && fsync(state->fd) != 0) {
        state->error = errno;
        state->step = "syncing";
    }
    if (close(state->fd) != 0 && !state->error) {
        state->error = errno;
        state->step = "closing";
    }
    if (!state->error && rename(state->temporary.c_str(), state->target.c_str()) != 0) {
        state->error = errno;
        state->step = "renaming";
    }
    if (state->error) {
        unlink(state->temporary.c_str());
        reportFlushError(*state);
        return;
    }
    // The rename itself reaches the disk with the directory.
    int dirFd = open(directoryOf(state->target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    configStore.known = {std::move(state->text), false};
    configStore.dirty = false;
    configStore.unwritten.clear();
    configStore.lastFlushErrno = 0;
}


void writerLoop(void)
{
    std::unique_lock<std::mutex> lock(writerMutex);
    while (!writerStop) {
        writerWake.wait_for(lock, std::chrono::seconds(kWriterPeriodSeconds), [] { return writerStop; });
        lock.unlock();
        Config_flush();
        lock.lock();
    }
}

// The stop's last word on a file that could not be written: which changes are lost.
struct LostChanges {
    bool pending = false;
    std::string names;
    int error = 0;
};

// Names at most this many settings; the rest are counted.
constexpr size_t kMaxNamedLostChanges = 10;

int Config_collectLostChangesCb(void *arg)
{
    auto *lost = static_cast<LostChanges *>(arg);
    if (!configStore.dirty)
        return 0;
    lost->pending = true;
    lost->error = configStore.lastFlushErrno;
    size_t count = configStore.unwritten.size();
    for (size_t i = 0; i < count && i < kMaxNamedLostChanges; i++)
        lost->names += (i == 0 ? "" : ", ") + Log_escape(configStore.unwritten[i]);
    if (count > kMaxNamedLostChanges)
        lost->names += " and " + std::to_string(count - kMaxNamedLostChanges) + " more";
    return 0;
}

void Config_noActionCb(void *, void *) {}

// After the stop's last rewrite: a change that never reached the file is gone with the
// process, and the administrator learns which.
void reportLostChanges(void)
{
    LostChanges lost;
    SyncList_forEachIf(configStore.entries, Config_collectLostChangesCb, nullptr, Config_noActionCb, nullptr, &lost,
                       nullptr, nullptr, nullptr);
    if (!lost.pending)
        return;
    Log_print(LOG_ERR, "Error, %s could not be written (%s): the changes to %s are lost at this stop",
              configStore.path, lost.error ? strerror(lost.error) : "unknown error",
              lost.names.empty() ? "its settings" : lost.names.c_str());
}

} // namespace

void Config_flush(void)
{
    if (!configStore.entries)
        return;
    FlushState state;
    SyncList_forEachIf(configStore.entries, Config_openIfDirtyCb, nullptr, Config_writeEntryCb, Config_closeFileCb,
                       &state, nullptr, &state, &state);
}

int Config_startWriter(void)
{
    if (writer.joinable())
        return 0;
    {
        std::lock_guard<std::mutex> lock(writerMutex);
        writerStop = false;
    }
    try {
        writer = Thread(writerLoop);
    } catch (const std::system_error &error) {
        return error.code().value();
    }
    return 0;
}

void Config_shutdown(void)
{
    if (writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(writerMutex);
            writerStop = true;
        }
        writerWake.notify_all();
        writer.join();
    }
    Config_flush();
    if (configStore.entries) {
        reportLostChanges();
        SyncList_clear(configStore.entries, SyncList_freeElementCb, nullptr);
        SyncList_destroy(configStore.entries);
        configStore.entries = nullptr;
    }
}
