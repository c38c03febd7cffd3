// Starting the daemon's threads with the daemon's stack size, guard and huge-page rule.
#include "runtime/thread.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Carries the body and its argument to the new thread. Thread_create allocates it, and threadEntry
// takes ownership once pthread_create succeeds.
struct ThreadStart {
    void *(*body)(void *);
    void *arg;
};

// Huge pages are refused on the running thread's own stack: glibc caches stacks for reuse,
// and the advice stays with the mapping, so a reused stack keeps it too.
void refuseHugePages(void)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0 && base && size > 0) {
        uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        // madvise needs page-aligned bounds, so start rounds up and end rounds down. With
        // 4096-byte pages, a base of 0x1234 and a size of 0x3000 give start 0x2000 and end 0x4000.
        uintptr_t start = (uintptr_t(base) + page - 1) & ~(page - 1);
        uintptr_t end = (uintptr_t(base) + size) & ~(page - 1);
        if (end > start)
            madvise(reinterpret_cast<void *>(start), end - start, MADV_NOHUGEPAGE);
    }
    pthread_attr_destroy(&attr);
}

void *threadEntry(void *argument)
{
    // The record is copied and freed before the body runs, so it is released even if the body
    // never returns.
    ThreadStart start = *static_cast<ThreadStart *>(argument);
    delete static_cast<ThreadStart *>(argument);
    refuseHugePages();
    return start.body(start.arg);
}

void *runFunction(void *argument)
{
    // Takes over the function object that Thread::start released, and deletes it when the call
    // returns.
    std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()> *>(argument));
    (*call)();
    return nullptr;
}

}

int Thread_create(pthread_t *thread, void *(*body)(void *), void *arg)
{
    ThreadStart *start = new (std::nothrow) ThreadStart{body, arg};
    if (!start)
        return ENOMEM;
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attr, THREAD_STACK_SIZE);
        if (error == 0)
            error = pthread_attr_setguardsize(&attr, THREAD_GUARD_SIZE);
        if (error == 0)
            error = pthread_create(thread, &attr, threadEntry, start);
        pthread_attr_destroy(&attr);
    }
    // When creation fails, no thread received start, so it is freed here.
    if (error != 0)
        delete start;
    return error;
}

Thread &Thread::operator=(Thread &&other) noexcept
{
    // Overwriting a running handle would lose a thread that nothing can join or detach any more.
    if (running)
        std::terminate();
    handle = other.handle;
    running = other.running;
    other.running = false;
    return *this;
}

Thread::~Thread()
{
    if (running)
        std::terminate();
}

void Thread::start(std::unique_ptr<std::function<void()>> call)
{
    // The unique_ptr keeps ownership until creation succeeds: on a throw it frees the call, and
    // after release runFunction owns it.
    int error = Thread_create(&handle, runFunction, call.get());
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "thread start");
    call.release();
    running = true;
}

void Thread::join()
{
    if (!running)
        throw std::system_error(EINVAL, std::generic_category(), "join of a thread that is not running");
    int error = pthread_join(handle, nullptr);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "thread join");
    // Clearing running lets the destructor and move assignment proceed without terminating.
    running = false;
}

void Thread::detach()
{
    if (!running)
        throw std::system_error(EINVAL, std::generic_category(), "detach of a thread that is not running");
    int error = pthread_detach(handle);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "thread detach");
    running = false;
}
