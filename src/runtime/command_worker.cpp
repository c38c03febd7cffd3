// The command worker: one thread draining a bounded first-in-first-out queue of jobs.
#include "runtime/command_worker.h"

#include "runtime/log.h"

#include <syslog.h>
#include <system_error>
#include <utility>

namespace {

void discardJob(const CommandJob &job)
{
    if (job.discard)
        job.discard(job.context);
}

void workerLoop(CommandWorker *worker)
{
    for (;;) {
        CommandJob job;
        {
            std::unique_lock<std::mutex> hold(worker->lock);
            worker->wake.wait(hold, [worker] { return !worker->running || !worker->queue.empty(); });
            if (!worker->running)
                return; // CommandWorker_stop discards what is still queued
            job = worker->queue.front();
            worker->queue.pop_front();
        }
        // Run outside the lock: a job may take as long as its command does, and posts
        // must not wait for it.
        job.run(job.context);
    }
}

} // namespace

bool CommandWorker_start(CommandWorker *worker, const char *name, size_t capacity)
{
    std::lock_guard<std::mutex> hold(worker->lock);
    if (worker->running || worker->thread.joinable())
        return false;
    worker->name = name;
    worker->capacity = capacity ? capacity : 1;
    worker->warnedFull = false;
    worker->running = true;
    try {
        worker->thread = Thread(workerLoop, worker);
    } catch (const std::system_error &) {
        worker->running = false;
        return false;
    }
    return true;
}

CommandPostResult CommandWorker_post(CommandWorker *worker, CommandJob job)
{
    CommandPostResult result;
    bool logFull = false;
    {
        std::lock_guard<std::mutex> hold(worker->lock);
        if (!worker->running) {
            result = COMMAND_NOT_RUNNING;
        } else if (worker->queue.size() >= worker->capacity) {
            result = COMMAND_QUEUE_FULL;
            // One line per burst, not one per refused message: the log must not become
            // the next thing a flooding client fills.
            logFull = !worker->warnedFull;
            worker->warnedFull = true;
        } else {
            worker->queue.push_back(job);
            worker->warnedFull = false;
            worker->wake.notify_one();
            return COMMAND_POSTED;
        }
    }
    if (logFull)
        Log_print(LOG_WARNING, "Warning, %zu %s requests are waiting, later ones are refused until they are done",
                  worker->capacity, worker->name);
    discardJob(job);
    return result;
}

void CommandWorker_stop(CommandWorker *worker)
{
    std::deque<CommandJob> dropped;
    Thread thread;
    {
        std::lock_guard<std::mutex> hold(worker->lock);
        worker->running = false;
        dropped.swap(worker->queue);
        thread = std::move(worker->thread);
        worker->wake.notify_all();
    }
    // The job in progress, if any, ends before the join returns.
    if (thread.joinable())
        thread.join();
    for (const CommandJob &job : dropped)
        discardJob(job);
}
