/*
 * Checks the record pool. Records given back are kept as spares up to a limit and handed out again
 * most recent first, and under AddressSanitizer a kept record is poisoned, so touching it is
 * reported.
 */
#include "runtime/record_pool.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(RecordPoolTest, ARecordGivenBackIsTakenAgainMostRecentFirstUpToTheLimit)
{
    // Two spares at most, as the spare count after three gives shows.
    RecordPool pool(48, 2);
    void *first = RecordPool_take(&pool);
    void *second = RecordPool_take(&pool);
    void *third = RecordPool_take(&pool);
    EXPECT_EQ(std::set<void *>({first, second, third}).size(), 3u);
    RecordPool_give(&pool, first);
    RecordPool_give(&pool, second);
    RecordPool_give(&pool, third); // beyond the limit: freed (the leak checker sees it otherwise)
    EXPECT_EQ(pool.spareCount, 2u);
    // Spares come back last given first: second, then first.
    EXPECT_EQ(RecordPool_take(&pool), second);
    EXPECT_EQ(RecordPool_take(&pool), first);
    EXPECT_EQ(pool.spareCount, 0u);
    RecordPool_give(&pool, first);
    RecordPool_give(&pool, second);
    // The pool frees what it keeps when it goes.
}

TEST(RecordPoolTest, ARecordUsedAfterItWasGivenBackIsReported)
{
#if defined(__SANITIZE_ADDRESS__)
    // The threadsafe style re-runs the test binary for the death statement instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RecordPool pool(64, 4);
            auto *record = static_cast<volatile char *>(RecordPool_take(&pool));
            RecordPool_give(&pool, const_cast<char *>(record));
            record[40] = 1;
        },
        "use-after-poison");
#else
    GTEST_SKIP() << "only AddressSanitizer sees a use of a kept record";
#endif
}

} // namespace
