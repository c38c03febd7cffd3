// Starting the daemon's threads: every thread, long-lived or short, gets a stack sized to
// what the daemon's threads use, a guard page below it, and no transparent huge page.
//
// glibc's default is an 8 MiB stack per thread. The daemon runs four threads per
// connection and three per device, which barely touch their stacks, but a default stack
// mapped next to an aligned heap arena was backed by a 2 MiB huge page as soon as it was
// touched: about 1 MiB of resident memory per shared device instead of a few pages.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <pthread.h>
#include <system_error>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TWUSBD_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TWUSBD_THREAD_SANITIZED 1
#endif
#endif

// The daemon keeps no large buffers on its stacks (the largest frames hold a 4 KiB
// configuration value or read-ahead block); its deepest paths are a TLS handshake in
// OpenSSL, a hook run through the command runner (posix_spawn brings its own stack), the
// mDNS responder and LZ4, each some tens of KiB at most, so 256 KiB leaves a wide margin.
// Sanitizers put red zones around every frame and keep their own per-thread state in
// thread-local storage, which glibc takes from the top of the thread's stack (ThreadSanitizer's
// is several hundred KiB), so their builds get eight times more.
#ifdef TWUSBD_THREAD_SANITIZED
constexpr size_t THREAD_STACK_SIZE = 2048 * 1024;
#else
constexpr size_t THREAD_STACK_SIZE = 256 * 1024;
#endif
// Below the stack: an overflow faults instead of running into the next mapping.
constexpr size_t THREAD_GUARD_SIZE = 16 * 1024;

// pthread_create with the daemon's stack: 0, or the error pthread_create returned.
int Thread_create(pthread_t *thread, void *(*body)(void *), void *arg);

// The daemon's std::thread: the same use (start, joinable, join, detach; a failed start
// throws std::system_error), the daemon's stack.
class Thread {
public:
    Thread() noexcept = default;
    template <typename Function, typename... Args>
    explicit Thread(Function &&function, Args &&...args)
    {
        auto call = std::make_unique<std::function<void()>>(
            [f = std::decay_t<Function>(std::forward<Function>(function)),
             ... a = std::decay_t<Args>(std::forward<Args>(args))]() mutable { std::invoke(f, std::move(a)...); });
        start(std::move(call));
    }
    Thread(Thread &&other) noexcept : handle(other.handle), running(other.running) { other.running = false; }
    Thread &operator=(Thread &&other) noexcept;
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    // A thread still joinable here is a fault, as with std::thread.
    ~Thread();

    bool joinable() const noexcept { return running; }
    void join();
    void detach();

private:
    void start(std::unique_ptr<std::function<void()>> call);

    pthread_t handle{};
    bool running = false;
};
