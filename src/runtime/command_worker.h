// A worker that performs one kind of client-caused job (a nickname change, a server
// rename) on one long-lived thread, one job at a time, in the order the jobs were posted.
// A client that sends a burst of such messages costs queue entries, never threads or
// processes: the queue is bounded, and a post to a full queue is refused.
//
// At stop, jobs still queued are discarded (their discard function frees what they own),
// the job being performed is waited for, and the thread is joined: after
// CommandWorker_stop returns, no job of the worker runs or will run, so the caller may free
// what its jobs use.
#pragma once

#include "runtime/thread.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

struct CommandJob {
    void (*run)(void *context);     // performs the job on the worker's thread and frees context
    void (*discard)(void *context); // frees the context of a job that will not run (NULL: nothing to free)
    void *context;
};

enum CommandPostResult {
    COMMAND_POSTED = 0,  // queued; it will run or be discarded, never both
    COMMAND_QUEUE_FULL,  // refused: capacity jobs are waiting; the job was discarded
    COMMAND_NOT_RUNNING, // refused: the worker is stopped or stopping; the job was discarded
};

struct CommandWorker {
    const char *name = "";        // for log lines ("nickname change")
    size_t capacity = 0;          // the most jobs that may wait (the running one not counted)
    std::mutex lock;              // protects queue, running, warnedFull
    std::condition_variable wake; // signalled on a post and on stop
    std::deque<CommandJob> queue; // waiting jobs, oldest first
    bool running = false;         // between start and stop
    bool warnedFull = false;      // a refusal was logged and no post succeeded since
    Thread thread;
};

// Starts the worker's thread with an empty queue of at most capacity waiting jobs (at
// least 1). false when the thread cannot start or the worker runs already. A stopped
// worker can be started again.
bool CommandWorker_start(CommandWorker *worker, const char *name, size_t capacity);
// Queues a job. When it cannot be queued the job's discard function runs at once, on the
// caller's thread, and the first refusal of a run of refusals by a full queue is logged
// at warning level.
CommandPostResult CommandWorker_post(CommandWorker *worker, CommandJob job);
// Discards the waiting jobs, waits for the running one and joins the thread. Nothing when
// the worker does not run (of two stops at once, only the first waits). Must not be called
// from one of the worker's own jobs.
void CommandWorker_stop(CommandWorker *worker);
