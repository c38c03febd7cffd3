// A device's mapped areas: OUT data in an area reaches the kernel where it is, a kernel
// that refuses mappings leaves today's buffers, and no area is unmapped while a URB
// still points into it, nor left mapped after the device is released or removed.
#include "usb_test_support.h"

#include "devices/device_manager.h"
#include "usb/usbfs.h"

#include <cerrno>
#include <cstring>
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

TEST_F(AreaTest, RefusedMappingLeavesTheCallerItsOwnMemoryAndIsAskedOnce)
{
    struct {
        const char *name;
        bool mappable;
        int error; // a refusal of the first map
    } cases[] = {
        {"kernel without usbfs mappings", false, 0},
        {"usbfs memory limit reached", true, ENOMEM},
    };
    intptr_t id = 0;
    for (auto &c : cases) {
        // Each case on a device of its own.
        uint32_t address = kAddress + 10 + (uint32_t)id;
        int device = addDevice(address);
        FakeKernel_setMappable(device, c.mappable);
        if (c.error)
            FakeKernel_failNextMap(device, c.error);
        uint8_t *data = nullptr;
        EXPECT_EQ(Usbfs_takeArea(address, 1, 16384, &data), nullptr) << c.name;
        EXPECT_EQ(Usbfs_takeArea(address, 1, 16384, &data), nullptr) << c.name;
        EXPECT_EQ(FakeKernel_callsStartingWith(device, "map").size(), 1u) << c.name;
        EXPECT_EQ(logCount("Device " + std::to_string(address) + ": usbfs memory could not be mapped"), 1) << c.name;
        // Today's buffers still work.
        std::vector<uint8_t> own(16384, 0x5a);
        FakeKernel_setResponder(device, FakeKernel_completeAll());
        submitOut(++id, own.data(), 16384, address);
        ASSERT_TRUE(completions.waitFor((size_t)id)) << c.name;
        EXPECT_EQ(completions.of(id).status, 0) << c.name;
    }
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
        // The free one went at once; the lent one stays until the transfer's owner lets go.
        EXPECT_EQ(FakeKernel_allLiveMappings(), 1) << ending;
        EXPECT_EQ(FakeKernel_unmapsInUse(), 0) << ending;
        Usbfs_giveBackArea(area);
        EXPECT_EQ(FakeKernel_allLiveMappings(), 0) << ending;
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
