// The bounded free list of equal-sized records.
#include "runtime/record_pool.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// The link in a kept record's first bytes stays readable: the leak checker follows it to
// the records behind (it does not read poisoned memory).
#define RECORD_POISON(record, size)                                                                                    \
    ASAN_POISON_MEMORY_REGION(static_cast<char *>(record) + sizeof(void *), (size) - sizeof(void *))
#define RECORD_UNPOISON(record, size) ASAN_UNPOISON_MEMORY_REGION(record, size)
#else
#define RECORD_POISON(record, size) ((void)(record), (void)(size))
#define RECORD_UNPOISON(record, size) ((void)(record), (void)(size))
#endif

namespace {

// The link to the next kept record, in the record's first bytes; read and written only
// while the record is unpoisoned.
void *&nextOf(void *record)
{
    return *static_cast<void **>(record);
}

} // namespace

RecordPool::RecordPool(size_t size, uint32_t most)
    : recordSize(size < sizeof(void *) ? sizeof(void *) : size), limit(most)
{
}

RecordPool::~RecordPool()
{
    while (spare) {
        void *record = spare;
        RECORD_UNPOISON(record, recordSize);
        spare = nextOf(record);
        free(record);
    }
}

void *RecordPool_take(RecordPool *pool)
{
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (void *record = pool->spare) {
            RECORD_UNPOISON(record, pool->recordSize);
            pool->spare = nextOf(record);
            pool->spareCount--;
            return record;
        }
    }
    // malloc's alignment suits every record; the allocation is made outside the lock.
    void *record = malloc(pool->recordSize);
    if (!record)
        abort();
    return record;
}

void RecordPool_give(RecordPool *pool, void *record)
{
    if (!record)
        return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (pool->spareCount < pool->limit) {
            nextOf(record) = pool->spare;
            RECORD_POISON(record, pool->recordSize);
            pool->spare = record;
            pool->spareCount++;
            return;
        }
    }
    free(record);
}
