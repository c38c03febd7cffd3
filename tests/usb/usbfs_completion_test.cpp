/*
 * Runs the usbfs back end against a fake kernel to check how chunked transfers merge into one
 * client completion, on which thread and in what order completions arrive, how the reaper loop
 * polls and reaps, and how control watchdogs and the ControlTimeout setting behave. Each fixture
 * adds a device to the fake kernel in SetUp. Each test then submits through the Usbfs_submit
 * functions and waits on the shared completions record or reads the fake kernel's call and event
 * histories. A responder set on the device decides what each held URB returns. Tests that install
 * a CompletionRun set it back to null before they end.
 */
#include "client/test_config.h"
// Reaping and completion: what the client's completion reports, control watchdogs,
// and the reaper's reaction to poll and reap errors.
#include "usb_test_support.h"

#include "devices/device_manager.h"
#include "usb/usb_device.h"
#include "runtime/config.h"
#include "usb/usbfs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Every test here uses device address 12. useSmallUrbs comes before addDevice so that large
// transfers split into several URBs, as the tables below assume: 16384-byte bulk and control
// chunks, and isochronous chunks of 128 packets.
struct CompletionTest : BackendTest {
    int fd = -1;
    const uint32_t address = 12;
    void SetUp() override
    {
        BackendTest::SetUp();
        useSmallUrbs();
        fd = addDevice(address);
    }
};

// Each held URB gets the given status and length, in submission order.
struct Outcome {
    int status;
    int actualLength;
    int errorCount;
};

// Hands out the outcomes in turn, wrapping round with the modulo, so a fourth URB against three
// outcomes gets the first one again. The position is kept in a shared_ptr so the non-mutable
// lambda can advance it and every copy of the responder shares one count. Each isochronous packet
// gets an even share of the length and the chunk's status: 1280 over 128 packets gives 10 per
// packet.
FakeResponder scripted(std::vector<Outcome> outcomes)
{
    auto next = std::make_shared<size_t>(0);
    return [outcomes, next](struct usbdevfs_urb *urb) {
        const Outcome &o = outcomes[(*next)++ % outcomes.size()];
        urb->status = o.status;
        urb->actual_length = o.actualLength;
        urb->error_count = o.errorCount;
        for (int i = 0; i < urb->number_of_packets; i++) {
            urb->iso_frame_desc[i].actual_length = (unsigned)(o.actualLength / urb->number_of_packets);
            urb->iso_frame_desc[i].status = (unsigned)o.status;
        }
        return true;
    };
}

// Read together, the cases show these rules. An IN short chunk (-EREMOTEIO) ends the transfer with
// status 0 and its length counted, and the cancellations after it are hidden. A cancel with no
// short chunk before it is reported. A failing chunk's own length is not added: in the -EPIPE case
// the result is 16384 + 16384 = 32768, and the 50 is dropped. A later zero status never replaces a
// stored failure, so -EPIPE, -EPROTO, 0 ends as -EPROTO.
TEST_F(CompletionTest, BulkTable)
{
    struct {
        const char *what;
        uint8_t endpoint;
        std::vector<Outcome> chunks;
        int status, length;
    } cases[] = {
        {"all chunks succeed", 0x81, {{0, 16384, 0}, {0, 16384, 0}, {0, 16384, 0}}, 0, 3 * 16384},
        {"IN ends short, later chunks cancelled",
         0x81,
         {{-EREMOTEIO, 100, 0}, {-ECONNRESET, 0, 0}, {-ECONNRESET, 0, 0}},
         0,
         100},
        {"IN chunks discarded with no short one before them",
         0x81,
         {{0, 16384, 0}, {-ECONNRESET, 0, 0}, {-ECONNRESET, 0, 0}},
         -ECONNRESET,
         16384},
        {"IN chunk fails otherwise", 0x81, {{0, 16384, 0}, {-EPIPE, 50, 0}, {0, 16384, 0}}, -EPIPE, 2 * 16384},
        {"OUT short counts as failure", 0x02, {{0, 16384, 0}, {-EREMOTEIO, 10, 0}, {0, 16384, 0}}, -EREMOTEIO,
         2 * 16384},
        {"latest stored status wins", 0x02, {{-EPIPE, 0, 0}, {-EPROTO, 0, 0}, {0, 16384, 0}}, -EPROTO, 16384},
        {"bulk error counts are not added", 0x81, {{0, 16384, 7}, {0, 16384, 7}, {0, 16384, 7}}, 0, 3 * 16384},
    };
    // Three chunks' worth, so each transfer splits into exactly three URBs, one per scripted
    // outcome.
    std::vector<uint8_t> buffer(3 * 16384);
    // Ids keep rising across cases because the completion records persist, so each case waits on a
    // record of its own.
    intptr_t id = 1;
    for (auto &c : cases) {
        // A fresh responder per case, so its counter starts again at the first outcome.
        FakeKernel_setResponder(fd, scripted(c.chunks));
        // Bit 7 of the endpoint address marks IN; it decides which of the two buffer arguments
        // receives the buffer.
        bool in = c.endpoint & 0x80;
        Usbfs_submitBulk(address, c.endpoint, 0, USBDEVFS_URB_TYPE_BULK, (uint32_t)buffer.size(),
                         in ? nullptr : buffer.data(), in ? buffer.data() : nullptr, ctx(id), 3,
                         Completions::transferCb);
        ASSERT_TRUE(completions.waitFor((size_t)id)) << c.what;
        auto done = completions.of(id);
        EXPECT_EQ(done.status, c.status) << c.what;
        EXPECT_EQ(done.actualLength, c.length) << c.what;
        // Zero even in the case scripted with an error count of 7 on every chunk.
        EXPECT_EQ(done.errorCount, 0) << c.what;
        id++;
    }
    // Nothing of the device is left counted in flight, including the cancelled chunks.
    EXPECT_EQ(DeviceManager_countInflight(address), 0u);
}

TEST_F(CompletionTest, ControlAndIsochronousTable)
{
    // The 20000-byte control read splits into 16384 and 3616. Statuses keep -EPIPE, lengths add 5
    // + 3 = 8, and error counts add 1 + 2 = 3.
    std::vector<uint8_t> buffer(3 * 16384);
    // A control chunk whose device sent less still copies the whole chunk; the length tells.
    FakeKernel_setResponder(fd, scripted({{0, 5, 1}, {-EPIPE, 3, 2}}));
    Usbfs_submitControl(address, 0, 0, 0xc0, 1, 0, 0, 20000, nullptr, buffer.data(), ctx(1), 3,
                        Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).status, -EPIPE);
    EXPECT_EQ(completions.of(1).actualLength, 8);
    EXPECT_EQ(completions.of(1).errorCount, 3);
    // These are the last byte of the first chunk and the first byte of the second, so the copy
    // back covered all of chunk one despite its length of 5.
    EXPECT_EQ(buffer[16383], 1);
    EXPECT_EQ(buffer[16384], 2);

    // Control chunks store -121 as well.
    FakeKernel_setResponder(fd, scripted({{-EREMOTEIO, 4, 0}}));
    Usbfs_submitControl(address, 0, 0x02, 0xc0, 1, 0, 0, 64, nullptr, buffer.data(), ctx(2), 3,
                        Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(completions.of(2).status, -EREMOTEIO);
    EXPECT_EQ(completions.of(2).actualLength, 4);

    // Isochronous: statuses stored, lengths and error counts summed, descriptors in packet order.
    std::vector<uint8_t> packets(300 * sizeof(struct usbdevfs_iso_packet_desc), 0);
    // Sets the first field of each input descriptor, its length, to 10, so 300 packets ask for the
    // 3000 bytes passed below.
    for (int p = 0; p < 300; p++) {
        uint32_t length = 10;
        memcpy(&packets[(size_t)p * sizeof(struct usbdevfs_iso_packet_desc)], &length, 4);
    }
    std::vector<struct usbdevfs_iso_packet_desc> results(300);
    // The 300 packets split as 128, 128 and 44. Lengths sum to 1280 + 1280 + 440 = 3000 and error
    // counts to 1 + 2 + 4 = 7. The third chunk's 0 does not replace -EXDEV.
    FakeKernel_setResponder(fd, scripted({{0, 1280, 1}, {-EXDEV, 1280, 2}, {0, 440, 4}}));
    Usbfs_submitIso(address, 0x82, 300, 3000, nullptr, buffer.data(), results.data(), packets.data(), ctx(3), 3,
                    Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(3));
    EXPECT_EQ(completions.of(3).status, -EXDEV);
    EXPECT_EQ(completions.of(3).actualLength, 3000);
    EXPECT_EQ(completions.of(3).errorCount, 7);
    EXPECT_EQ(results[0].actual_length, 10u);
    // Packet 128 is the first packet of the second chunk, the one scripted with -EXDEV.
    EXPECT_EQ(results[128].status, (unsigned)-EXDEV);
    EXPECT_EQ(results[299].actual_length, 10u);
}

TEST_F(CompletionTest, CompletionsRunOnTheBackEndsThreadsExactlyOnce)
{
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    std::vector<uint8_t> buffer(64);
    for (intptr_t id = 1; id <= 50; id++)
        Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data(), ctx(id), 3,
                         Completions::transferCb);
    // After the fiftieth completion, the sleep gives any duplicate time to arrive before the
    // records are counted.
    ASSERT_TRUE(completions.waitFor(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto all = completions.all();
    EXPECT_EQ(all.size(), 50u);
    // None ran on the test thread, so even a URB answered at once completes on a back-end thread,
    // not inside Usbfs_submitBulk.
    for (auto &record : all)
        EXPECT_NE(record.thread, std::this_thread::get_id());
}

TEST_F(CompletionTest, ReaperSurvivesSignalsAndEndsQuietlyOnUnplug)
{
    // Two interrupted polls are queued before any transfer, and the sleep lets the reaper meet
    // both.
    FakeKernel_interruptPoll(fd);
    FakeKernel_interruptPoll(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<uint8_t> buffer(64);
    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data(), ctx(1), 3,
                     Completions::transferCb);
    // -1 completes every held URB, here with status 0 and 64 bytes.
    FakeKernel_completeHeld(fd, -1, 0, 64);
    ASSERT_TRUE(completions.waitFor(1)) << "an interrupted poll must not end the reaper";
    // The interrupted polls were not logged as poll errors.
    EXPECT_EQ(logCount("polling USB device"), 0);

    Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data(), ctx(2), 3,
                     Completions::transferCb);
    // Transfer 2 is still held at the unplug, yet it completes, with -ENODEV, and no reap error is
    // logged.
    FakeKernel_unplug(fd);
    ASSERT_TRUE(completions.waitFor(2));
    EXPECT_EQ(completions.of(2).status, -ENODEV);
    EXPECT_EQ(logCount("reaping device URB"), 0);
}

// The reaper's polls and reaps, idle polls (timeouts) aside, once there are at least
// `count` of them (at most two seconds' wait); the first `count`.
std::vector<std::string> reaperEventsOnceThereAre(int fd, size_t count)
{
    std::vector<std::string> seen;
    for (int wait = 0; wait < 200 && seen.size() < count; wait++) {
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Each pass rereads the whole history, hence the clear. Idle polls are dropped because
        // their number depends on timing.
        seen.clear();
        for (const std::string &event : FakeKernel_reaperEvents(fd))
            if (event != "poll idle")
                seen.push_back(event);
    }
    // Trimmed so that events after the first count cannot fail an exact comparison.
    if (seen.size() > count)
        seen.resize(count);
    return seen;
}

TEST_F(CompletionTest, ReaperTakesEveryFinishedUrbBeforeItPollsAgain)
{
    // Five finish together; a sixth stays in flight, so the reaper looks once more and
    // finds nothing (that last look may come just after the completions).
    const int transfers = 5;
    std::vector<uint8_t> buffer((transfers + 1) * 64);
    for (intptr_t id = 1; id <= transfers + 1; id++)
        Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data() + (id - 1) * 64, ctx(id),
                         3, Completions::transferCb);
    // Drops the events from the submissions, so the history starts at the wake-up that the
    // completions cause.
    FakeKernel_forgetHistory(fd);
    ASSERT_EQ(FakeKernel_completeHeld(fd, transfers, 0, 64), transfers);
    ASSERT_TRUE(completions.waitFor(transfers));

    std::vector<std::string> expected = {"poll ready", "reap", "reap", "reap", "reap", "reap", "reap empty"};
    EXPECT_EQ(reaperEventsOnceThereAre(fd, expected.size()), expected);
    // Completes the sixth transfer so the test ends with nothing in flight.
    FakeKernel_completeHeld(fd, -1, 0, 64);
    ASSERT_TRUE(completions.waitFor(transfers + 1));
}

TEST_F(CompletionTest, WithNothingLeftInFlightTheReaperPollsWithoutAnotherReap)
{
    // One transfer at a time: each wake-up takes its URB and goes back to poll, as nothing
    // else can have finished.
    std::vector<uint8_t> buffer(64);
    // Forgotten once before the loop, so the final history covers both transfers.
    FakeKernel_forgetHistory(fd);
    for (intptr_t id = 1; id <= 2; id++) {
        Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data(), ctx(id), 3,
                         Completions::transferCb);
        ASSERT_EQ(FakeKernel_completeHeld(fd, -1, 0, 64), 1);
        ASSERT_TRUE(completions.waitFor((size_t)id));
        // Back in poll before the next one: its poll times out once (a second at most).
        bool idle = false;
        // Waits up to 300 × 10 ms for the newest event to be an idle poll, which shows the reaper
        // went back to poll without first trying another reap.
        for (int wait = 0; wait < 300 && !idle; wait++) {
            std::vector<std::string> events = FakeKernel_reaperEvents(fd);
            idle = !events.empty() && events.back() == "poll idle";
            if (!idle)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(idle);
    }
    // Unlike the five-transfer case there is no "reap empty": with nothing in flight the reaper
    // skips the extra look.
    std::vector<std::string> expected = {"poll ready", "reap", "poll ready", "reap"};
    EXPECT_EQ(reaperEventsOnceThereAre(fd, expected.size()), expected);
}

// The bracket a reaper's wake-up puts around its completions, as a test sees it.
struct RunRecorder {
    // Counts begin calls, so its value when a completion runs names that completion's run.
    static std::atomic<int> runs;
    static std::atomic<bool> open;
    static void begin() { runs++, open = true; }
    static void end() { open = false; }
    // The run each completion came in; -1 outside any.
    static std::mutex lock;
    static std::vector<int> seen;
    static void transferCb(void *, int32_t, int32_t, int32_t, int32_t, uint16_t)
    {
        std::lock_guard<std::mutex> hold(lock);
        // Records -1 when called while no run is open.
        seen.push_back(open ? runs.load() : -1);
    }
};
std::atomic<int> RunRecorder::runs{0};
std::atomic<bool> RunRecorder::open{false};
std::mutex RunRecorder::lock;
std::vector<int> RunRecorder::seen;

TEST_F(CompletionTest, TransfersReapedInOneWakeUpCompleteInsideOneRun)
{
    // Static, so the pointer given to Usbfs_setCompletionRun stays valid for as long as the reaper
    // may use it.
    static const CompletionRun run = {RunRecorder::begin, RunRecorder::end};
    Usbfs_setCompletionRun(&run);
    const int transfers = 5;
    std::vector<uint8_t> buffer(transfers * 64);
    for (int i = 0; i < transfers; i++)
        Usbfs_submitBulk(address, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, buffer.data() + i * 64, ctx(i + 1), 3,
                         RunRecorder::transferCb);
    ASSERT_EQ(FakeKernel_completeHeld(fd, -1, 0, 64), transfers);
    std::vector<int> seen;
    // Polls for up to 10 s, copying the records under the lock the callback writes under.
    for (int wait = 0; wait < 1000 && seen.size() < (size_t)transfers; wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> hold(RunRecorder::lock);
        seen = RunRecorder::seen;
    }
    // Waits for end to close the run before the hook is removed, so the last check really sees end
    // called.
    for (int wait = 0; wait < 1000 && RunRecorder::open; wait++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Removed before the assertions, since a failing ASSERT returns early and would leave the hook
    // installed.
    Usbfs_setCompletionRun(nullptr);
    ASSERT_EQ(seen.size(), (size_t)transfers);
    EXPECT_NE(seen[0], -1) << "completions run inside the bracket";
    EXPECT_EQ(seen, std::vector<int>(transfers, seen[0])) << "all five in the same run";
    EXPECT_FALSE(RunRecorder::open) << "the run is closed before the reaper sleeps again";
}

// Completions as a client sees them: their order and the thread each ran on, beside the
// thread that opened the reaper's run (its begin runs on the reaper).
struct OrderRecorder {
    static std::mutex lock;
    // Written by begin on the reaper under the lock; the test reads it under the same lock.
    static std::thread::id reaper;
    static std::vector<std::pair<intptr_t, std::thread::id>> seen;
    static void begin()
    {
        std::lock_guard<std::mutex> hold(lock);
        reaper = std::this_thread::get_id();
    }
    static void end() {}
    static void transferCb(void *context, int32_t, int32_t, int32_t, int32_t, uint16_t)
    {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back({reinterpret_cast<intptr_t>(context), std::this_thread::get_id()});
    }
};
std::mutex OrderRecorder::lock;
std::thread::id OrderRecorder::reaper;
std::vector<std::pair<intptr_t, std::thread::id>> OrderRecorder::seen;

// Counts only exact "reap" events, so "reap empty" looks are not included.
size_t reapsOn(int fd)
{
    auto events = FakeKernel_reaperEvents(fd);
    return static_cast<size_t>(std::count(events.begin(), events.end(), std::string("reap")));
}

TEST_F(CompletionTest, ATransferReapedBeforeItsSubmitCallReturnsCompletesOnTheReaperInItsOrder)
{
    // The reaper takes the second transfer's URB while the call that submitted it has not
    // returned yet. Were the submitter left holding the request, it would finish it on
    // another thread, which can answer after a later transfer that the reaper completed:
    // the client would get its replies out of order. Every kind of transfer takes this path.
    static const CompletionRun run = {OrderRecorder::begin, OrderRecorder::end};
    Usbfs_setCompletionRun(&run);
    struct EndRun {
        ~EndRun() { Usbfs_setCompletionRun(nullptr); }
    } endRun;
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    std::vector<uint8_t> buffer(3 * 64);
    // One packet of 64 bytes per isochronous transfer, and its result descriptor.
    struct usbdevfs_iso_packet_desc packet = {64, 0, 0};
    std::vector<struct usbdevfs_iso_packet_desc> results(3);
    const uint32_t device = address;
    struct {
        const char *kind;
        std::function<void(intptr_t id)> submit;
    } kinds[] = {
        {"bulk",
         [&](intptr_t id) {
             Usbfs_submitBulk(device, 0x81, 0, USBDEVFS_URB_TYPE_BULK, 64, nullptr, &buffer[size_t(id - 1) * 64],
                              ctx(id), 3, OrderRecorder::transferCb);
         }},
        {"interrupt",
         [&](intptr_t id) {
             Usbfs_submitBulk(device, 0x83, 0, USBDEVFS_URB_TYPE_INTERRUPT, 64, nullptr, &buffer[size_t(id - 1) * 64],
                              ctx(id), 3, OrderRecorder::transferCb);
         }},
        {"control",
         [&](intptr_t id) {
             Usbfs_submitControl(device, 0, 0, 0x80, 6, 0x100, 0, 64, nullptr, &buffer[size_t(id - 1) * 64], ctx(id),
                                 3, OrderRecorder::transferCb);
         }},
        {"isochronous",
         [&](intptr_t id) {
             Usbfs_submitIso(device, 0x82, 1, 64, nullptr, &buffer[size_t(id - 1) * 64], &results[size_t(id - 1)],
                             &packet, ctx(id), 3, OrderRecorder::transferCb);
         }},
    };
    for (auto &k : kinds) {
        SCOPED_TRACE(k.kind);
        {
            std::lock_guard<std::mutex> hold(OrderRecorder::lock);
            OrderRecorder::seen.clear();
        }
        // Reap count before this kind's transfers, so each kind is measured from its own start.
        const size_t before = reapsOn(fd);
        k.submit(1);
        // Waits up to 5 s until transfer 1 has been reaped, so it is out of the way before the
        // hook is set.
        for (int wait = 0; wait < 5000 && reapsOn(fd) < before + 1; wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The hook runs once, at the fake's next "submitted" step, which falls inside submit(2).
        // It blocks that call until the reaper has taken URB 2, so the reap happens before the
        // submit returns.
        FakeKernel_beforeNext(fd, "submitted", [this, before] {
            for (int wait = 0; wait < 5000 && reapsOn(fd) < before + 2; wait++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        k.submit(2);
        // Transfer 3 is submitted only after submit(2) returns, so completing 2 on the submitting
        // thread could race with 3 on the reaper.
        k.submit(3);
        std::vector<std::pair<intptr_t, std::thread::id>> seen;
        for (int wait = 0; wait < 5000 && seen.size() < 3; wait++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> hold(OrderRecorder::lock);
            seen = OrderRecorder::seen;
        }
        // Exactly one reap per transfer.
        ASSERT_EQ(reapsOn(fd), before + 3);
        ASSERT_EQ(seen.size(), 3u);
        // Held because OrderRecorder::reaper is read below.
        std::lock_guard<std::mutex> hold(OrderRecorder::lock);
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].first, static_cast<intptr_t>(i + 1)) << "completions in submission order";
            EXPECT_EQ(seen[i].second, OrderRecorder::reaper) << "transfer " << i + 1 << " completed on the reaper";
        }
    }
}

struct WatchdogTest : CompletionTest {
    // The zero-timeout fixture overrides this in its constructor, which runs before SetUp.
    const char *timeoutText = "1";
    void SetUp() override
    {
        // The setting is written before CompletionTest::SetUp starts the back end. The tests then
        // see it without calling Usbfs_readControlTimeout.
        TestConfig_useTemporaryStore();
        Config_setString("ControlTimeout", timeoutText);
        CompletionTest::SetUp();
    }
    void TearDown() override
    {
        CompletionTest::TearDown();
        // Removed only after the back end's teardown.
        Config_remove("ControlTimeout");
    }
};

TEST_F(WatchdogTest, SlowControlChunkIsDiscardedAfterTheTimeout)
{
    EXPECT_EQ(Usbfs_controlTimeout(), 1);
    std::vector<uint8_t> buffer(64);
    auto start = std::chrono::steady_clock::now();
    Usbfs_submitControl(address, 0, 0, 0x80, 6, 0x100, 0, 64, nullptr, buffer.data(), ctx(1), 3,
                        Completions::transferCb);
    // No responder is set, so the fake holds the chunk until the watchdog discards it. It must not
    // finish within 500 ms and must finish within 10 s. The 900 ms bound allows slack on the
    // one-second timeout.
    EXPECT_FALSE(completions.waitFor(1, 500));
    ASSERT_TRUE(completions.waitFor(1, 10000));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_EQ(completions.of(1).status, -ECONNRESET) << "the kernel's status of a discarded URB";
    auto calls = FakeKernel_calls(fd);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discard"), 1);

    // A chunk that comes back in time stops its watchdog: no discard.
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    Usbfs_submitControl(address, 0, 0, 0x80, 6, 0x100, 0, 64, nullptr, buffer.data(), ctx(2), 3,
                        Completions::transferCb);
    ASSERT_TRUE(completions.waitFor(2));
    // 1300 ms outlasts the one-second deadline that would have fired had the watchdog still been
    // armed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    calls = FakeKernel_calls(fd);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discard"), 1);
    // No timeout was logged for the chunk that came back in time.
    EXPECT_EQ(logCount("control timeout"), 0);
}

TEST_F(WatchdogTest, UrbThatNeverComesBackCompletesAtRemoval)
{
    // A watchdog that fires on a URB the device never gives back, whose discard fails.
    FakeKernel_setUnresponsive(fd, true);
    std::vector<uint8_t> buffer(8);
    Usbfs_submitControl(address, 0, 0, 0x80, 6, 0x100, 0, 8, nullptr, buffer.data(), ctx(1), 3,
                        Completions::transferCb);
    // 1500 ms is past the timeout, yet nothing has completed, because the failed discard leaves
    // the URB unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(completions.all().size(), 0u);
    // The removal completes what never came back, once, with -19.
    DeviceManager_unmanageDevice(address);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).status, -19);
    EXPECT_EQ(completions.countOf(1), 1u);
}

int threadCount()
{
    int count = 0;
    // Counts entries of /proc/self/task whose names do not start with '.', which skips . and ..
    // and leaves one entry per thread. Returns 0 if the directory cannot be opened.
    if (DIR *dir = opendir("/proc/self/task")) {
        while (struct dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

TEST_F(WatchdogTest, ControlChunksInFlightShareOneWatchdogThreadAndEachStillExpires)
{
    // The fake kernel holds every URB until it is discarded.
    std::vector<uint8_t> buffer(8 * 40);
    int before = threadCount();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; i++)
        Usbfs_submitControl(address, 0, 0, 0x80, 6, 0x100, 0, 8, nullptr, buffer.data() + 8 * i, ctx(i + 1), 3,
                            Completions::transferCb);
    // At most one new thread for forty chunks in flight.
    EXPECT_LE(threadCount(), before + 1) << "a thread per control chunk";
    // Every chunk's deadline passes and its URB is discarded (the fake kernel then gives
    // it back with the kernel's status).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(completions.all().size(), 0u);
    for (int i = 0; i < 40; i++) {
        // Each chunk gets up to 10 s, and each ends with the cancellation status.
        ASSERT_TRUE(completions.waitFor(i + 1, 10000)) << i;
        EXPECT_EQ(completions.of(i + 1).status, -ECONNRESET);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    auto calls = FakeKernel_calls(fd);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discard"), 40);
}

struct ZeroTimeoutWatchdogTest : WatchdogTest {
    // Set in the constructor so WatchdogTest::SetUp writes "0".
    ZeroTimeoutWatchdogTest() { timeoutText = "0"; }
};

TEST_F(ZeroTimeoutWatchdogTest, AControlTimeoutOfZeroStillEndsAStuckControlChunkAfterItsSubmission)
{
    // A zero setting is clamped to 1 with one warning.
    EXPECT_EQ(Usbfs_controlTimeout(), 1);
    EXPECT_EQ(logCount("Warning, ControlTimeout 0 is outside 1 to 3600 seconds, using 1"), 1);
    std::vector<uint8_t> buffer(64);
    Usbfs_submitControl(address, 0, 0, 0x80, 6, 0x100, 0, 64, nullptr, buffer.data(), ctx(1), 3,
                        Completions::transferCb);
    // A discard before the submission would miss the URB and leave it in the kernel for good.
    ASSERT_TRUE(completions.waitFor(1, 10000)) << "the watchdog never discarded the submitted chunk";
    EXPECT_EQ(completions.of(1).status, -ECONNRESET);
    // The discard hit the submitted URB: the chunk completes with no discard error logged.
    EXPECT_EQ(logCount("discarding urb"), 0);
}

struct ControlTimeoutTest : BackendTest {};

// When unset the timeout is 3. Values from 1 to 3600 are kept. Values below 1 or unparsable ones
// become 1. Values above 3600, even one past 32 bits, become 3600. Each out-of-range value logs
// exactly one warning.
TEST_F(ControlTimeoutTest, ValuesOutsideTheRangeAreClampedWithAWarning)
{
    TestConfig_useTemporaryStore();
    struct Case {
        const char *value;
        int32_t seconds;
        bool warned;
    } cases[] = {
        {nullptr, 3, false}, {"3", 3, false},     {"1", 1, false},        {"3600", 3600, false},
        {"0", 1, true},      {"-5", 1, true},     {"junk", 1, true},      {"3601", 3600, true},
        {"99999999999", 3600, true},
    };
    for (const Case &c : cases) {
        if (c.value)
            Config_setString("ControlTimeout", c.value);
        else
            Config_remove("ControlTimeout");
        // Measured per case because the warnings accumulate in one log.
        int before = logCount("Warning, ControlTimeout");
        Usbfs_readControlTimeout();
        EXPECT_EQ(Usbfs_controlTimeout(), c.seconds) << (c.value ? c.value : "unset");
        EXPECT_EQ(logCount("Warning, ControlTimeout"), before + (c.warned ? 1 : 0)) << (c.value ? c.value : "unset");
    }
    // Clears the setting and rereads it, so the default is back for later tests.
    Config_remove("ControlTimeout");
    Usbfs_readControlTimeout();
}

}
