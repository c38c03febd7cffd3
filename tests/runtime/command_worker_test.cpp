/*
 * Exercises CommandWorker through test jobs that record into a shared Journal what ran, what was
 * discarded and on which thread. Each job is a heap TestJob posted with a run and a discard
 * function, and whichever of the two is called deletes it. occupyWorker closes the gate and posts
 * a blocking job, so later posts stay queued while a test checks the queue limit or stopping;
 * openGate then lets that job finish. Every wait goes through waitUntil, which gives up after 30
 * seconds instead of hanging the test.
 */
#include "runtime/command_worker.h"

#include "client/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the jobs of one test did, in the order they did it.
struct Journal {
    // Guards every field below. The jobs and the tests lock it before touching them, and changed
    // is notified after each change so that waitUntil re-checks its predicate.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> ran;
    std::vector<int> discarded;
    std::vector<std::thread::id> threads;
    bool gateOpen = true; // a job with blocks waits for this
    bool blockedJobStarted = false;
    bool blockedJobFinished = false;

    void openGate()
    {
        std::lock_guard<std::mutex> hold(lock);
        gateOpen = true;
        changed.notify_all();
    }
    template <class Predicate> bool waitUntil(Predicate predicate)
    {
        std::unique_lock<std::mutex> hold(lock);
        // Returns false if the predicate still fails after 30 seconds, so a worker that never runs
        // a job fails the ASSERT rather than hanging.
        return changed.wait_for(hold, std::chrono::seconds(30), predicate);
    }
};

struct TestJob {
    Journal *journal;
    int number;
    bool blocks; // waits for the gate, so later posts stay queued
};

// Run function of a posted job; for a blocking job the worker thread is held inside this call
// until the gate opens.
void runTestJob(void *context)
{
    TestJob *job = static_cast<TestJob *>(context);
    Journal *journal = job->journal;
    std::unique_lock<std::mutex> hold(journal->lock);
    if (job->blocks) {
        journal->blockedJobStarted = true;
        journal->changed.notify_all();
        // wait releases the lock while blocked, so openGate and the test thread can take it
        // meanwhile.
        journal->changed.wait(hold, [journal] { return journal->gateOpen; });
        journal->blockedJobFinished = true;
    }
    journal->ran.push_back(job->number);
    journal->threads.push_back(std::this_thread::get_id());
    journal->changed.notify_all();
    // The journal lock is dropped before the job is freed, since delete needs only the job.
    hold.unlock();
    delete job;
}

// Discard function: the tests expect it for posts refused as full or not running and for jobs
// still queued at stop; it records the number and frees the job.
void discardTestJob(void *context)
{
    TestJob *job = static_cast<TestJob *>(context);
    {
        std::lock_guard<std::mutex> hold(job->journal->lock);
        job->journal->discarded.push_back(job->number);
        job->journal->changed.notify_all();
    }
    delete job;
}

CommandPostResult post(CommandWorker *worker, Journal *journal, int number, bool blocks = false)
{
    // From here the TestJob is the worker's to free, through runTestJob or discardTestJob,
    // whatever the result.
    return CommandWorker_post(worker, CommandJob{runTestJob, discardTestJob, new TestJob{journal, number, blocks}});
}

// Posts a job that holds the worker until the gate opens, and waits until it runs.
void occupyWorker(CommandWorker *worker, Journal *journal, int number)
{
    {
        std::lock_guard<std::mutex> hold(journal->lock);
        // Reset before posting so waitUntil cannot be satisfied by a flag left over from an
        // earlier blocked job.
        journal->gateOpen = false;
        journal->blockedJobStarted = false;
    }
    ASSERT_EQ(post(worker, journal, number, true), COMMAND_POSTED);
    ASSERT_TRUE(journal->waitUntil([journal] { return journal->blockedJobStarted; }));
}

TEST(CommandWorker, JobsRunOneAtATimeInPostOrderOnOneThreadThatIsNotThePosters)
{
    CommandWorker worker;
    Journal journal;
    // A capacity of 2000 exceeds the 1000 posts, so none is refused even if the worker lags
    // behind.
    ASSERT_TRUE(CommandWorker_start(&worker, "test", 2000));
    std::vector<int> expected;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(post(&worker, &journal, i), COMMAND_POSTED);
        expected.push_back(i);
    }
    ASSERT_TRUE(journal.waitUntil([&] { return journal.ran.size() == 1000; }));
    CommandWorker_stop(&worker);
    EXPECT_EQ(journal.ran, expected);
    EXPECT_TRUE(journal.discarded.empty());
    // Every id equals the first one recorded, and none is the posting thread's own.
    for (std::thread::id id : journal.threads) {
        EXPECT_EQ(id, journal.threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(CommandWorker, AFullQueueRefusesAndDiscardsAtOnceLogsOncePerBurstAndRunsTheRest)
{
    CommandWorker worker;
    Journal journal;
    LogCapture log;
    // Capacity 3: with job 0 held running, jobs 1 to 3 fill the queue and jobs 4 and 5 are
    // refused.
    ASSERT_TRUE(CommandWorker_start(&worker, "test change", 3));
    occupyWorker(&worker, &journal, 0);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(post(&worker, &journal, i), COMMAND_POSTED);
    EXPECT_EQ(post(&worker, &journal, 4), COMMAND_QUEUE_FULL);
    EXPECT_EQ(post(&worker, &journal, 5), COMMAND_QUEUE_FULL);
    {
        std::lock_guard<std::mutex> hold(journal.lock);
        EXPECT_EQ(journal.discarded, (std::vector<int>{4, 5})); // freed by the refusing post itself
    }
    EXPECT_EQ(log.count("Warning, 3 test change requests are waiting, later ones are refused until they are done"),
              1u);

    journal.openGate();
    // Four runs: job 0 plus the three queued jobs 1 to 3.
    ASSERT_TRUE(journal.waitUntil([&] { return journal.ran.size() == 4; }));
    // Room again: the next burst is accepted, and a later overflow is logged anew.
    ASSERT_EQ(post(&worker, &journal, 6), COMMAND_POSTED);
    ASSERT_TRUE(journal.waitUntil([&] { return journal.ran.size() == 5; }));
    // A second burst: 7 holds the worker, 8 to 10 fill the queue and 11 overflows, so the warning
    // count goes from 1 to 2.
    occupyWorker(&worker, &journal, 7);
    for (int i = 8; i <= 10; ++i)
        ASSERT_EQ(post(&worker, &journal, i), COMMAND_POSTED);
    EXPECT_EQ(post(&worker, &journal, 11), COMMAND_QUEUE_FULL);
    EXPECT_EQ(log.count("later ones are refused"), 2u);
    journal.openGate();
    // Nine runs in all: 0 to 3, 6, and 7 to 10.
    ASSERT_TRUE(journal.waitUntil([&] { return journal.ran.size() == 9; }));
    CommandWorker_stop(&worker);
    EXPECT_EQ(journal.ran, (std::vector<int>{0, 1, 2, 3, 6, 7, 8, 9, 10}));
    EXPECT_EQ(journal.discarded, (std::vector<int>{4, 5, 11}));
}

TEST(CommandWorker, StopWaitsForTheRunningJobAndDiscardsTheWaitingOnes)
{
    CommandWorker worker;
    Journal journal;
    ASSERT_TRUE(CommandWorker_start(&worker, "test", 10));
    occupyWorker(&worker, &journal, 0);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(post(&worker, &journal, i), COMMAND_POSTED);

    std::atomic<bool> stopped{false};
    // Stop runs on its own thread because it blocks while job 0 waits on the gate.
    std::thread stopper([&] {
        CommandWorker_stop(&worker);
        stopped = true;
    });
    // The stop must not return while the job it waits for is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped);
    journal.openGate();
    stopper.join();
    EXPECT_TRUE(journal.blockedJobFinished);
    EXPECT_EQ(journal.ran, (std::vector<int>{0}));
    // The queued jobs 1 to 3 are discarded, not run, once the running job ends.
    EXPECT_EQ(journal.discarded, (std::vector<int>{1, 2, 3}));

    // Stopped: posts are refused (and freed); a second stop does nothing; a restart works.
    EXPECT_EQ(post(&worker, &journal, 4), COMMAND_NOT_RUNNING);
    EXPECT_EQ(journal.discarded, (std::vector<int>{1, 2, 3, 4}));
    CommandWorker_stop(&worker);
    ASSERT_TRUE(CommandWorker_start(&worker, "test", 10));
    // A start on a worker that is already running is refused.
    EXPECT_FALSE(CommandWorker_start(&worker, "test", 10));
    ASSERT_EQ(post(&worker, &journal, 5), COMMAND_POSTED);
    ASSERT_TRUE(journal.waitUntil([&] { return journal.ran.size() == 2; }));
    CommandWorker_stop(&worker);
    EXPECT_EQ(journal.ran, (std::vector<int>{0, 5}));
}

TEST(CommandWorker, AWorkerNeverStartedStopsAndRefusesQuietly)
{
    CommandWorker worker;
    Journal journal;
    // Stopping a worker that was never started returns with nothing to wait for, and a later post
    // is refused and its job discarded.
    CommandWorker_stop(&worker);
    EXPECT_EQ(post(&worker, &journal, 1), COMMAND_NOT_RUNNING);
    EXPECT_EQ(journal.discarded, (std::vector<int>{1}));
}

} // namespace
