// A bounded free list of records of one size, shared between threads: a record given
// back is kept for the next taker instead of going back to the allocator, so a steady
// stream of requests stops allocating once it has run for a while.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

struct RecordPool {
    // limit: the most records kept. A record is made only when none is kept, so the pool
    // never keeps more than the peak of records in use at once either.
    RecordPool(size_t recordSize, uint32_t limit);
    // Frees the records kept; every record taken must have been given back or freed.
    ~RecordPool();
    RecordPool(const RecordPool &) = delete;
    RecordPool &operator=(const RecordPool &) = delete;

    const size_t recordSize;
    const uint32_t limit;
    std::mutex mutex; // protects spare and spareCount
    // The records kept, linked through their first bytes. Under AddressSanitizer they are
    // poisoned while kept, so a use of a record after it was given back is still reported.
    void *spare = nullptr;
    uint32_t spareCount = 0;
};

// recordSize bytes of raw memory (contents undefined), suitably aligned for any record;
// a kept record when there is one. Aborts when memory runs out.
void *RecordPool_take(RecordPool *pool);
// Keeps the record for the next take, or frees it when the pool holds its limit.
void RecordPool_give(RecordPool *pool, void *record);
