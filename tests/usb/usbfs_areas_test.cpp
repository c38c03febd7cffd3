// A device's mapped areas: OUT data in an area reaches the kernel where it is, a kernel
// that refuses mappings leaves today's buffers (and is asked again later), only the
// holder's transfers get an area, the areas keep to a share of the machine's usbfs memory,
// and no area is unmapped while a URB still points into it, nor left mapped for long once
// unused, nor after the device is released, passes to another holder or is removed.
#include "usb_test_support.h"

#include "devices/device_manager.h"
#include "runtime/platform.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kAddress = 21;
constexpr uint8_t kOut = 0x02;

struct AreaTest : BackendTest {
    int fd = -1;
    void SetUp() override
    {
        BackendTest::SetUp();
        fd = addDevice(kAddress);
        useSmallUrbs();
    }
    // A bulk OUT transfer of length bytes from data.
    void submitOut(intptr_t id, const uint8_t *data, uint32_t length, uint32_t address = kAddress)
    {
        Usbfs_submitBulk(address, kOut, 0, USBDEVFS_URB_TYPE_BULK, length, data, nullptr, ctx(id), 1,
                         Completions::transferCb);
    }
};

TEST_F(AreaTest, OutDataInAnAreaIsSubmittedWhereItLies)
{
    FakeKernel_setMappable(fd, true);
    uint8_t *data = nullptr;
    UsbfsArea *area = Usbfs_takeArea(kAddress, 1, 40000, &data);
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(FakeKernel_inMapping(fd, data, 40000));
    FakeKernel_setResponder(fd, FakeKernel_completeAll());
    submitOut(1, data, 40000);
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completions.of(1).status, 0);
    EXPECT_EQ(completions.of(1).actualLength, 40000);
    // Three URBs of at most 16 KiB, each wholly inside the mapping.
    auto submitted = FakeKernel_submitted(fd);
    ASSERT_EQ(submitted.size(), 3u);
    for (const FakeSubmitted &urb : submitted)
        EXPECT_TRUE(FakeKernel_inMapping(fd, urb.buffer, (size_t)urb.bufferLength));
    Usbfs_giveBackArea(area);

    // The area serves the next transfer of a size it holds; a second one lent at once is another.
    uint8_t *again = nullptr, *other = nullptr;
    UsbfsArea *first = Usbfs_takeArea(kAddress, 1, 4096, &again);
    UsbfsArea *second = Usbfs_takeArea(kAddress, 1, 4096, &other);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first, area);
    EXPECT_NE(other, again);
    Usbfs_giveBackArea(first);
    Usbfs_giveBackArea(second);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 2);
}

// A refused mapping is not asked for again at once (every transfer would cost a failing
// mmap), nor never again: the limit is shared, and what filled it goes. A new holder asks
// at once. The refusal is logged once.
TEST_F(AreaTest, RefusedMappingLeavesTheCallerItsOwnMemoryAndIsAskedForAgainLater)
{
    enum Then { ASKED_LATER, LENT_TO_ANOTHER_HOLDER };
    struct {
        const char *name;
        bool mappable;
        int error; // a refusal of the first map
        Then then;
        bool mapped; // what the next asking gets
    } cases[] = {
        {"kernel without usbfs mappings", false, 0, ASKED_LATER, false},
        {"usbfs memory limit reached", true, ENOMEM, ASKED_LATER, true},
        {"limit reached, then another holder", true, ENOMEM, LENT_TO_ANOTHER_HOLDER, true},
    };
    intptr_t id = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a device of its own.
        uint32_t address = kAddress + 10 + (uint32_t)id;
        int device = addDevice(address);
        FakeKernel_setMappable(device, c.mappable);
        if (c.error)
            FakeKernel_failNextMap(device, c.error);
        uint8_t *data = nullptr;
        EXPECT_EQ(Usbfs_takeArea(address, 1, 16384, &data), nullptr);
        EXPECT_EQ(Usbfs_takeArea(address, 1, 16384, &data), nullptr);
        EXPECT_EQ(FakeKernel_callsStartingWith(device, "map").size(), 1u);
        // Today's buffers still work.
        std::vector<uint8_t> own(16384, 0x5a);
        FakeKernel_setResponder(device, FakeKernel_completeAll());
        submitOut(++id, own.data(), 16384, address);
        ASSERT_TRUE(completions.waitFor((size_t)id));
        EXPECT_EQ(completions.of(id).status, 0);

        UsbfsArea *area = nullptr;
        if (c.then == LENT_TO_ANOTHER_HOLDER) {
            Usbfs_setHolder(address, 2);
            area = Usbfs_takeArea(address, 2, 16384, &data);
        } else {
            // Asked again within a few seconds (the wait is a second; the bound is for a
            // loaded machine).
            for (int i = 0; i < 200 && FakeKernel_callsStartingWith(device, "map").size() < 2; i++) {
                area = Usbfs_takeArea(address, 1, 16384, &data);
                if (!area)
                    usleep(100000);
            }
        }
        EXPECT_EQ(FakeKernel_callsStartingWith(device, "map").size(), 2u);
        EXPECT_EQ(area != nullptr, c.mapped);
        Usbfs_giveBackArea(area);
        EXPECT_EQ(logCount("Device " + std::to_string(address) + ": usbfs memory could not be mapped"), 1);
    }
}

// Areas are memory the kernel counts against every usbfs user's limit: only the holder's
// transfers get one; when the device passes to another holder the free ones go at once
// and a lent one is detached from the node at once (unmapped when it comes back), so the
// new holder's transfers map their own.
TEST_F(AreaTest, AreaIsLentOnlyToTheHolderAndGoesWhenTheDevicePassesToAnother)
{
    FakeKernel_setMappable(fd, true);
    uint8_t *data = nullptr, *spareData = nullptr;
    Usbfs_setHolder(kAddress, 5);
    EXPECT_EQ(Usbfs_takeArea(kAddress, 6, 4096, &data), nullptr);
    EXPECT_TRUE(FakeKernel_callsStartingWith(fd, "map").empty());
    UsbfsArea *lent = Usbfs_takeArea(kAddress, 5, 4096, &data);
    UsbfsArea *spare = Usbfs_takeArea(kAddress, 5, 4096, &spareData);
    ASSERT_NE(lent, nullptr);
    ASSERT_NE(spare, nullptr);
    Usbfs_giveBackArea(spare);
    // A free area is not lent to another connection either.
    EXPECT_EQ(Usbfs_takeArea(kAddress, 6, 4096, &data), nullptr);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 2);

    Usbfs_setHolder(kAddress, 6);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 0);
    EXPECT_EQ(FakeKernel_detachedMappings(), 1);
    EXPECT_EQ(Usbfs_takeArea(kAddress, 5, 4096, &data), nullptr);
    Usbfs_giveBackArea(lent);
    EXPECT_EQ(FakeKernel_detachedMappings(), 0);
    EXPECT_EQ(FakeKernel_unmapsInUse(), 0);
    UsbfsArea *fresh = Usbfs_takeArea(kAddress, 6, 4096, &data);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 1);
    Usbfs_giveBackArea(fresh);
}

// A client that stops sending leaves no memory mapped for long: a free area goes after a
// short idle, a lent one stays.
TEST_F(AreaTest, FreeAreaIsUnmappedAfterAShortIdleAndALentOneStays)
{
    FakeKernel_setMappable(fd, true);
    uint8_t *data = nullptr, *lentData = nullptr;
    UsbfsArea *lent = Usbfs_takeArea(kAddress, 1, 65536, &lentData);
    UsbfsArea *idle = Usbfs_takeArea(kAddress, 1, 4096, &data);
    ASSERT_NE(lent, nullptr);
    ASSERT_NE(idle, nullptr);
    Usbfs_giveBackArea(idle);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 2);
    // Idle means two seconds; the bound is for a loaded machine.
    for (int i = 0; i < 300 && FakeKernel_liveMappings(fd) > 1; i++)
        usleep(100000);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 1);
    EXPECT_TRUE(FakeKernel_inMapping(fd, lentData, 65536));
    Usbfs_giveBackArea(lent);
}

// An idle device costs no wake-ups: its reaper waits without a deadline while no area is
// mapped, is woken by a mapping made meanwhile, waits no longer than the area's idle time
// while one is mapped, and goes back to waiting without a deadline once it is unmapped.
TEST_F(AreaTest, ReaperWaitsWithoutDeadlineExceptWhileAnAreaIsMapped)
{
    FakeKernel_setMappable(fd, true);
    auto lastLimit = [this] {
        std::vector<int> limits = FakeKernel_pollLimits(fd);
        return limits.empty() ? 0 : limits.back();
    };
    for (int i = 0; i < 500 && lastLimit() != -1; i++)
        usleep(10000);
    ASSERT_EQ(lastLimit(), -1);

    uint8_t *data = nullptr;
    UsbfsArea *area = Usbfs_takeArea(kAddress, 1, 4096, &data);
    ASSERT_NE(area, nullptr);
    Usbfs_giveBackArea(area);
    // Without the wake the reaper would sleep on and the area would stay mapped.
    for (int i = 0; i < 300 && FakeKernel_liveMappings(fd) > 0; i++)
        usleep(100000);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 0);
    std::vector<int> limits = FakeKernel_pollLimits(fd);
    bool bounded = false;
    for (int limit : limits)
        bounded = bounded || (limit >= 0 && limit <= 2100);
    EXPECT_TRUE(bounded);
    for (int i = 0; i < 500 && lastLimit() != -1; i++)
        usleep(10000);
    EXPECT_EQ(lastLimit(), -1);
}

// The kernel's limit covers every usbfs user's ordinary URBs too: all devices' areas
// together keep to a quarter of it, as the machine sets it (or its default).
TEST_F(AreaTest, AllDevicesAreasTogetherKeepToAQuarterOfTheUsbfsMemoryLimit)
{
    constexpr int kDevices = 5;
    int fds[kDevices];
    for (int d = 0; d < kDevices; d++) {
        fds[d] = addDevice(kAddress + 1 + (uint32_t)d);
        FakeKernel_setMappable(fds[d], true);
    }
    const std::string parameters = std::string(dir) + "/sys/module/usbcore/parameters";
    ASSERT_EQ(system(("mkdir -p " + parameters).c_str()), 0);
    const std::string file = parameters + "/usbfs_memory_mb";
    auto readLimit = [&](const char *text) {
        unlink(file.c_str());
        if (text) {
            FILE *out = fopen(file.c_str(), "w");
            ASSERT_TRUE(out);
            fputs(text, out);
            fclose(out);
        }
        Platform_setRoot(dir);
        Usbfs_readMemoryLimit();
        Platform_setRoot(nullptr);
    };
    struct {
        const char *text; // NULL: no such file
        size_t mebibytes; // of areas, all devices together
    } cases[] = {
        {nullptr, 4}, {"16\n", 4}, {"8\n", 2}, {"40\n", 10}, {"lots\n", 4},
        // No limit: each device's own pool bounds it (4 MiB each).
        {"0\n", 4 * kDevices},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no file");
        readLimit(c.text);
        std::vector<UsbfsArea *> lent;
        uint8_t *data = nullptr;
        for (bool more = true; more;) {
            more = false;
            for (int d = 0; d < kDevices; d++) {
                if (UsbfsArea *area = Usbfs_takeArea(kAddress + 1 + (uint32_t)d, 1, 1u << 20, &data)) {
                    lent.push_back(area);
                    more = true;
                }
            }
        }
        EXPECT_EQ(lent.size(), c.mebibytes);
        EXPECT_EQ((size_t)FakeKernel_allLiveMappings(), c.mebibytes);
        for (UsbfsArea *area : lent)
            Usbfs_giveBackArea(area);
        // Unmapped: the next case starts from none.
        for (int d = 0; d < kDevices; d++)
            Usbfs_releaseDevice(kAddress + 1 + (uint32_t)d);
        EXPECT_EQ(FakeKernel_allLiveMappings(), 0);
    }
    readLimit(nullptr);
}

// Two devices that take areas at the same moment each find room in the share of all
// devices for their own; only the reservation, one for all devices, keeps them from
// overrunning the share together. The first makes room by unmapping a free area of its
// own, and while it unmaps it (before its reservation) the second takes that room.
TEST_F(AreaTest, AllDevicesAreasStayUnderTheShareWhenTwoDevicesTakeAreasAtTheSameMoment)
{
    constexpr uint32_t kFirst = kAddress + 30, kSecond = kAddress + 31;
    constexpr size_t kShare = 4u << 20; // a quarter of the kernel's default limit
    int first = addDevice(kFirst), second = addDevice(kSecond);
    FakeKernel_setMappable(first, true);
    FakeKernel_setMappable(second, true);
    Platform_setRoot(dir); // no usbfs_memory_mb there: the kernel's default
    Usbfs_readMemoryLimit();
    Platform_setRoot(nullptr);
    uint8_t *data = nullptr;
    std::vector<UsbfsArea *> lent;
    for (int i = 0; i < 3; i++)
        lent.push_back(Usbfs_takeArea(kFirst, 1, 1u << 20, &data));
    UsbfsArea *small = Usbfs_takeArea(kFirst, 1, 512u << 10, &data);
    ASSERT_NE(small, nullptr);
    Usbfs_giveBackArea(small);
    ASSERT_EQ(FakeKernel_liveMappedBytes(), kShare - (512u << 10));

    UsbfsArea *secondArea = nullptr;
    bool taken = false;
    FakeKernel_beforeNext(first, "unmap", [&] {
        secondArea = Usbfs_takeArea(kSecond, 1, 512u << 10, &data);
        taken = true;
    });
    UsbfsArea *firstArea = Usbfs_takeArea(kFirst, 1, 1u << 20, &data);
    ASSERT_TRUE(taken);
    EXPECT_NE(secondArea, nullptr);
    EXPECT_EQ(firstArea, nullptr);
    EXPECT_LE(FakeKernel_liveMappedBytes(), kShare);
    lent.push_back(firstArea);
    lent.push_back(secondArea);
    for (UsbfsArea *area : lent)
        Usbfs_giveBackArea(area);
    Usbfs_releaseDevice(kFirst);
    Usbfs_releaseDevice(kSecond);
    EXPECT_EQ(FakeKernel_allLiveMappings(), 0);
}

// An area lent when its device was released is detached from the node at once and
// unmapped when it comes back, and no longer counts against the device's pool: the next
// holder has the whole pool.
TEST_F(AreaTest, AreaForgottenByAReleasedDeviceNoLongerCountsAgainstItsPool)
{
    FakeKernel_setMappable(fd, true);
    auto takeAll = [](std::vector<UsbfsArea *> *lent) {
        uint8_t *data = nullptr;
        while (UsbfsArea *area = Usbfs_takeArea(kAddress, 1, 1u << 20, &data))
            lent->push_back(area);
    };
    std::vector<UsbfsArea *> first, second;
    takeAll(&first);
    ASSERT_GE(first.size(), 4u);
    Usbfs_releaseDevice(kAddress);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 0);
    EXPECT_EQ(FakeKernel_detachedMappings(), (int)first.size());
    for (UsbfsArea *area : first)
        Usbfs_giveBackArea(area);
    EXPECT_EQ(FakeKernel_detachedMappings(), 0);
    takeAll(&second);
    EXPECT_EQ(second.size(), first.size());
    for (UsbfsArea *area : second)
        Usbfs_giveBackArea(area);
}

TEST_F(AreaTest, PoolIsBoundedAndUnknownDeviceHasNone)
{
    FakeKernel_setMappable(fd, true);
    uint8_t *data = nullptr;
    EXPECT_EQ(Usbfs_takeArea(kAddress + 1, 1, 4096, &data), nullptr);
    EXPECT_EQ(Usbfs_takeArea(kAddress, 1, 0, &data), nullptr);
    EXPECT_EQ(Usbfs_takeArea(kAddress, 1, 64u << 20, &data), nullptr);
    std::vector<UsbfsArea *> lent;
    while (UsbfsArea *area = Usbfs_takeArea(kAddress, 1, 1u << 20, &data))
        lent.push_back(area);
    // A few MiB per device at most: the system-wide usbfs limit is 16 MiB.
    EXPECT_GE(lent.size(), 4u);
    EXPECT_LE(lent.size(), 8u);
    for (UsbfsArea *area : lent)
        Usbfs_giveBackArea(area);
    // Free areas of another size make room for the new one.
    UsbfsArea *small = Usbfs_takeArea(kAddress, 1, 4096, &data);
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(FakeKernel_inMapping(fd, data, 4096));
    Usbfs_giveBackArea(small);
}

// The fault this guards against: an area unmapped while the kernel still has a URB that
// points into it (the fake counts such unmaps), or one left mapped after its device
// went, which would keep the device's file and claimed interfaces alive.
TEST_F(AreaTest, AreaIsUnmappedOnlyAfterItsUrbsAreDoneAndNeverOutlivesItsDevice)
{
    enum Ending { RELEASED, REMOVED, UNPLUGGED };
    for (Ending ending : {RELEASED, REMOVED, UNPLUGGED}) {
        uint32_t address = kAddress + 10 + (uint32_t)ending;
        int device = addDevice(address);
        FakeKernel_setMappable(device, true);
        uint8_t *data = nullptr, *spareData = nullptr;
        UsbfsArea *area = Usbfs_takeArea(address, 1, 32768, &data);
        UsbfsArea *spare = Usbfs_takeArea(address, 1, 32768, &spareData);
        ASSERT_NE(area, nullptr);
        ASSERT_NE(spare, nullptr);
        Usbfs_giveBackArea(spare); // free in the pool
        memset(data, 0x33, 32768);
        intptr_t id = 7 + ending;
        submitOut(id, data, 32768, address); // two URBs, held by the fake kernel
        ASSERT_EQ(FakeKernel_heldCount(device), 2u);
        if (ending == RELEASED) {
            // An unbind: the URBs are discarded and come back through the reaper.
            Usbfs_releaseDevice(address);
        } else if (ending == REMOVED) {
            DeviceManager_removeDevice(address);
        } else {
            FakeKernel_unplug(device);
            DeviceManager_removeDevice(address);
        }
        ASSERT_TRUE(completions.waitFor((size_t)ending + 1)) << ending;
        EXPECT_NE(completions.of(id).status, 0) << ending;
        // The free one went at once; the lent one is no longer the node's (the kernel keeps
        // its memory for its URBs), and is unmapped once the transfer's owner lets go.
        EXPECT_EQ(FakeKernel_allLiveMappings(), 0) << ending;
        EXPECT_EQ(FakeKernel_detachedMappings(), 1) << ending;
        EXPECT_EQ(FakeKernel_unmapsInUse(), 0) << ending;
        Usbfs_giveBackArea(area);
        EXPECT_EQ(FakeKernel_detachedMappings(), 0) << ending;
        EXPECT_EQ(FakeKernel_unmapsInUse(), 0) << ending;
    }
}

TEST_F(AreaTest, ReleasedDeviceMapsAfreshForItsNextHolder)
{
    FakeKernel_setMappable(fd, true);
    uint8_t *data = nullptr;
    Usbfs_giveBackArea(Usbfs_takeArea(kAddress, 1, 4096, &data));
    EXPECT_EQ(FakeKernel_liveMappings(fd), 1);
    Usbfs_releaseDevice(kAddress);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 0);
    UsbfsArea *area = Usbfs_takeArea(kAddress, 1, 4096, &data);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(FakeKernel_liveMappings(fd), 1);
    Usbfs_giveBackArea(area);
}

} // namespace
