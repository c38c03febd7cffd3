// pthread_create of the test program: fails on request, otherwise the next definition
// (the C library's, or a sanitizer's wrapper of it) starts the thread.
#include "server/thread_start_fake.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>

namespace {

std::atomic<int> failuresLeft{0};

} // namespace

void ThreadStartFake_failNext(int count)
{
    failuresLeft = count;
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    for (int left = failuresLeft.load(); left > 0;)
        if (failuresLeft.compare_exchange_weak(left, left - 1))
            return EAGAIN;
    return next(thread, attr, start, arg);
}
