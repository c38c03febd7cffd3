// A device password never reaches the allocator in a block that still holds it: every
// block is inspected as it is freed, through each path that keeps a password (the
// connection's list, the lookup copy, the ClientAuthorization script's environment).
#include "devices/hooks.h"
#include "devices/passwords.h"
#include "server/server_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>

namespace {

// 64 characters, the longest password, found nowhere else in the process; any 16 of them
// in a row in a freed block count as a password left behind.
constexpr char kPassword[] = "k3Jx9QvTm2LpR8sWc5NbY7hG1dFzA4eUo6XtV0iKq3MjS9rEw2HgP8lBn5CuZ7yD";
constexpr size_t kPasswordLength = sizeof kPassword - 1;
constexpr size_t kWindow = 16;
static_assert(kPasswordLength == DEVICE_PASSWORD_MAX);

std::atomic<int> unwipedBlocks;

// Runs inside free: it must not allocate.
void inspectFreed(const void *block, size_t size)
{
    for (size_t at = 0; at + kWindow <= kPasswordLength; at += kWindow)
        if (memmem(block, size, kPassword + at, kWindow)) {
            unwipedBlocks++;
            return;
        }
}

} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer owns malloc and free; it calls the hook before a block is released.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *);

namespace {
// The sanitizer accepts hooks only as a pair.
void onMalloc(const volatile void *, size_t) {}
void onFree(const volatile void *block)
{
    if (block)
        inspectFreed(const_cast<const void *>(block), __sanitizer_get_allocated_size(block));
}
[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
} // namespace
#else
// This definition takes the place of the C library's for the whole process, operator
// delete of the C++ library included.
extern "C" void __libc_free(void *) noexcept;
extern "C" void free(void *block) noexcept
{
    if (block)
        inspectFreed(block, malloc_usable_size(block));
    __libc_free(block);
}
#endif

namespace {

using PasswordWipeTest = ServerTableTest;

constexpr uint32_t kAddress = 11;

void setPassword(uint16_t connId, uint32_t address)
{
    DeviceManager_setPassword(connId, address, kPasswordLength, kPassword);
}

TEST_F(PasswordWipeTest, AFreedBlockThatHoldsThePasswordIsNoticed)
{
    // Called through a volatile pointer, so the compiler cannot drop the block.
    void (*volatile release)(void *) = free;
    char *block = static_cast<char *>(malloc(kPasswordLength));
    ASSERT_NE(block, nullptr);
    memcpy(block, kPassword, kPasswordLength);
    unwipedBlocks = 0;
    release(block);
    EXPECT_EQ(unwipedBlocks.load(), 1);
}

TEST_F(PasswordWipeTest, NoPathFreesABlockThatStillHoldsThePassword)
{
    int peer = -1;
    uint16_t id = addSocketPairConnection(&peer);
    ASSERT_NE(id, 0);
    struct {
        const char *path;
        std::function<void()> run;
    } paths[] = {
        {"replaced by a newer password", [&] {
             setPassword(id, kAddress);
             DeviceManager_setPassword(id, kAddress, 5, "newer");
         }},
        {"cleared by an empty password", [&] {
             setPassword(id, kAddress);
             DeviceManager_setPassword(id, kAddress, 0, "");
         }},
        {"set for a connection that does not exist", [&] { setPassword(4242, kAddress); }},
        {"copied by a lookup", [&] {
             setPassword(id, kAddress);
             char *copy = DeviceManager_getPassword(id, kAddress);
             EXPECT_EQ(strcmp(copy, kPassword), 0);
             DevicePassword_freeText(copy);
         }},
        {"given to the ClientAuthorization script", [&] {
             setPassword(id, kAddress);
             // Exit 1 allows the bind: the script saw a non-empty password.
             EXPECT_EQ(Hook_runClientAuthorization("test -n $PASSWORD$ && exit 1", kAddress, id), AUTH_ALLOW);
         }},
        {"kept until its connection is removed", [&] {
             setPassword(id, kAddress);
             setPassword(id, kAddress + 1);
             EXPECT_EQ(TCPServer_removeConnection(id, "server shutdown"), 1);
         }},
    };
    for (auto &p : paths) {
        unwipedBlocks = 0;
        p.run();
        EXPECT_EQ(unwipedBlocks.load(), 0) << "password " << p.path;
    }
    close(peer);
}

} // namespace
