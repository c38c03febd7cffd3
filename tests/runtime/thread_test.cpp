// Every daemon thread starts with the daemon's stack: its size, a guard below it, and no
// transparent huge pages; and the deep paths still fit on it.
#include "runtime/command.h"
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

struct StackSeen {
    size_t size = 0;
    size_t guard = 0;
    uintptr_t base = 0;
    std::string flags; // VmFlags of the mapping that holds the stack
    int commandStatus = -1;
};

// The VmFlags line of the mapping that contains address, from /proc/self/smaps.
std::string mappingFlags(uintptr_t address)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long start = 0, end = 0;
        if (sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find('-') < line.find(' ')) {
            inside = address >= start && address < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line + " ";
    }
    return "";
}

void lookAtOwnStack(StackSeen *seen)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void *base = nullptr;
    pthread_attr_getstack(&attr, &base, &seen->size);
    pthread_attr_getguardsize(&attr, &seen->guard);
    pthread_attr_destroy(&attr);
    seen->base = reinterpret_cast<uintptr_t>(base);
    int local = 0;
    seen->flags = mappingFlags(reinterpret_cast<uintptr_t>(&local));
}

void *lookThroughCreate(void *arg)
{
    lookAtOwnStack(static_cast<StackSeen *>(arg));
    return nullptr;
}

void expectDaemonStack(const StackSeen &seen)
{
    EXPECT_GE(seen.size, THREAD_STACK_SIZE);
    // glibc may add its own bookkeeping, never a default-sized stack.
    EXPECT_LT(seen.size, THREAD_STACK_SIZE + 256 * 1024);
    EXPECT_GE(seen.guard, THREAD_GUARD_SIZE);
    // "nh": madvise(MADV_NOHUGEPAGE) holds for the stack's mapping. (Kernels from 6.7 on mark
    // every MAP_STACK mapping so by themselves; older ones, as in the test guest, do not.)
    EXPECT_NE(seen.flags.find(" nh "), std::string::npos) << seen.flags;
}

TEST(ThreadTest, ThreadsStartedByCreateHaveTheDaemonStackWithoutHugePages)
{
    StackSeen seen;
    pthread_t thread;
    ASSERT_EQ(Thread_create(&thread, lookThroughCreate, &seen), 0);
    pthread_join(thread, nullptr);
    expectDaemonStack(seen);
}

TEST(ThreadTest, ThreadObjectsHaveTheDaemonStackAndJoin)
{
    StackSeen seen;
    Thread thread([&seen](int extra) { lookAtOwnStack(&seen); seen.commandStatus = extra; }, 7);
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    expectDaemonStack(seen);
    EXPECT_EQ(seen.commandStatus, 7);
}

TEST(ThreadTest, ThreadObjectMovesAndDetaches)
{
    std::promise<void> ran;
    Thread first([&ran] { ran.set_value(); });
    Thread second(std::move(first));
    EXPECT_FALSE(first.joinable());
    ASSERT_TRUE(second.joinable());
    second.detach();
    EXPECT_FALSE(second.joinable());
    ran.get_future().wait();
}

// Uses most of the stack on purpose, so a stack smaller than promised faults here.
uint64_t useStack(size_t bytes)
{
    volatile uint8_t frame[4096];
    for (size_t i = 0; i < sizeof frame; i += 512)
        frame[i] = 1;
    if (bytes <= sizeof frame)
        return frame[0];
    return useStack(bytes - sizeof frame) + frame[512];
}

TEST(ThreadTest, AHookRunsFromADaemonThread)
{
    int status = -1;
    Thread thread([&] { status = Command_runShell("x=$(printf deep); test \"$x\" = deep"); });
    thread.join();
    ASSERT_EQ(Command_decode(status), COMMAND_EXITED);
    EXPECT_EQ(Command_exitStatus(status), 0);
}

TEST(ThreadTest, HalfTheStackIsThereOnADaemonThread)
{
    uint64_t sum = 0;
    Thread thread([&] { sum = useStack(THREAD_STACK_SIZE / 2); });
    thread.join();
    EXPECT_GT(sum, 0u);
}

}
