/*
 * Exercises SyncList, a list of element pointers that it does not free. The tests cover its walks,
 * removals, replacement, queue use across threads and keyed index. Callbacks take the element
 * first and a caller argument second, so the helpers here record element values into a vector or
 * compare them with a key. Most tests fill the list with pointers into a fixture array, then check
 * the contents both by walking the list and by popping it empty. The threaded tests rely on
 * popFront waiting while the list is empty, on a null element ending the consumer, and on
 * waitEmpty blocking until the list is empty.
 */
#include "runtime/sync_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Match callback: nonzero when the int element equals the int key.
int isKey(const void *element, const void *key)
{
    return *static_cast<const int *>(element) == *static_cast<const int *>(key);
}

void record(void *element, void *arg)
{
    static_cast<std::vector<int> *>(arg)->push_back(*static_cast<int *>(element));
}

// A walk with no match callback visits every element, giving the list's contents in order.
std::vector<int> contents(SyncList *list)
{
    std::vector<int> seen;
    SyncList_forEach(list, nullptr, record, nullptr, &seen, 0);
    return seen;
}

struct SyncListTest : ::testing::Test {
    // The list is created when the fixture is constructed, before each test body runs.
    SyncList *list = SyncList_create();
    // The list stores pointers into this array, so the values must outlive it; the key 2 sits at
    // positions 1, 2 and 4.
    int values[5] = {1, 2, 2, 3, 2};
    void fill()
    {
        for (int &value : values)
            SyncList_append(list, &value);
    }
    // Clearing with no destroy callback leaves the array alone, since the list does not own these
    // elements.
    void TearDown() override
    {
        SyncList_clear(list, nullptr, nullptr);
        SyncList_destroy(list);
    }
};

TEST_F(SyncListTest, ForEachFirstOnlyAndAll)
{
    fill();
    int two = 2;
    struct {
        int firstOnly;
        size_t calls;
    } cases[] = {{1, 1}, {0, 3}, {2, 3}};
    for (auto &c : cases) {
        std::vector<int> seen;
        SyncList_forEach(list, isKey, record, &two, &seen, c.firstOnly);
        EXPECT_EQ(seen.size(), c.calls) << "firstOnly " << c.firstOnly;
    }
    // The walks above leave the list unchanged.
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 2, 3, 2}));
    EXPECT_EQ(SyncList_count(list), 5u);
    EXPECT_TRUE(SyncList_any(list, isKey, &two));
    int nine = 9;
    EXPECT_FALSE(SyncList_any(list, isKey, &nine));
}

TEST_F(SyncListTest, RemoveIfTakesConsecutiveMatchesInOnePass)
{
    fill();
    int two = 2;
    std::vector<int> destroyed;
    // One call takes all three 2s, the adjacent pair and the last one, and passes each to the
    // destroy callback in list order.
    SyncList_removeIf(list, isKey, record, &two, &destroyed);
    EXPECT_EQ(destroyed, (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(contents(list), (std::vector<int>{1, 3}));
}

TEST_F(SyncListTest, ReplaceRemovesMatchesAppendsAndCallsAfter)
{
    fill();
    int two = 2, fresh = 7;
    std::vector<int> destroyed, after;
    // The three 2s go through the destroy callback, then fresh is appended and passed to the after
    // callback.
    SyncList_replace(list, isKey, record, record, &two, &destroyed, &after, &fresh);
    EXPECT_EQ(destroyed.size(), 3u);
    EXPECT_EQ(after, std::vector<int>{7});
    EXPECT_EQ(contents(list), (std::vector<int>{1, 3, 7}));

    // No match: an append followed by the after callback.
    int nine = 9, other = 8;
    // after still holds 7 from the first call, so the 8 is added behind it.
    SyncList_replace(list, isKey, record, record, &nine, &destroyed, &after, &other);
    EXPECT_EQ(contents(list), (std::vector<int>{1, 3, 7, 8}));
    EXPECT_EQ(after, (std::vector<int>{7, 8}));
}

TEST_F(SyncListTest, AppendsAfterAnyRemovalLandAtTheEnd)
{
    // Each way of taking elements out, then two appends: they must follow what is left.
    int two = 2, three = 3, nine = 9, last = 5, after = 6;
    // Removing the trailing 2, emptying the list and popping it empty are the cases where the end
    // of the list itself changes.
    struct Case {
        const char *name;
        std::function<void()> remove;
        std::vector<int> left;
    } cases[] = {
        {"the last element removed", [&] { SyncList_removeIf(list, isKey, nullptr, &two, nullptr); }, {1, 3}},
        {"a middle element removed", [&] { SyncList_removeIf(list, isKey, nullptr, &three, nullptr); }, {1, 2, 2, 2}},
        {"nothing matched", [&] { SyncList_removeIf(list, isKey, nullptr, &nine, nullptr); }, {1, 2, 2, 3, 2}},
        {"everything removed", [&] { SyncList_removeIf(list, SyncList_matchAllCb, nullptr, nullptr, nullptr); }, {}},
        {"cleared", [&] { SyncList_clear(list, nullptr, nullptr); }, {}},
        {"popped empty",
         [&] {
             // Count is checked before each pop, so popFront is never called on an empty list,
             // where it would wait.
             while (SyncList_count(list))
                 SyncList_popFront(list);
         },
         {}},
        {"replaced", [&] { SyncList_replace(list, isKey, nullptr, nullptr, &two, nullptr, nullptr, &nine); },
         {1, 3, 9}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first makes each case start from the same five elements.
        SyncList_clear(list, nullptr, nullptr);
        fill();
        c.remove();
        SyncList_append(list, &last);
        SyncList_append(list, &after);
        std::vector<int> expected = c.left;
        expected.push_back(5);
        expected.push_back(6);
        EXPECT_EQ(contents(list), expected);
        std::vector<int> popped;
        while (SyncList_count(list))
            popped.push_back(*static_cast<int *>(SyncList_popFront(list)));
        // Popping must give the same order as the walk.
        EXPECT_EQ(popped, expected);
    }
}

TEST_F(SyncListTest, ForEachIfGuardDecides)
{
    fill();
    struct Walk {
        int guard;
        std::vector<int> seen;
        int finished = 0;
    };
    // The guard's return value decides whether the walk happens at all; finish runs once after a
    // permitted walk and not at all when the guard refuses.
    auto guard = [](void *arg) { return static_cast<Walk *>(arg)->guard; };
    auto finish = [](void *arg) { static_cast<Walk *>(arg)->finished++; };
    for (int allow : {0, 1}) {
        Walk walk{allow, {}, 0};
        SyncList_forEachIf(list, guard, nullptr, record, finish, &walk, nullptr, &walk.seen, &walk);
        EXPECT_EQ(walk.seen.size(), allow ? 5u : 0u);
        EXPECT_EQ(walk.finished, allow);
    }
}

TEST_F(SyncListTest, QueueDeliversInOrderThenNullSentinel)
{
    int a = 1, b = 2;
    std::vector<int> received;
    // The consumer starts before anything is appended, so popFront must wait on the empty list
    // instead of returning null; the null appended last ends the loop.
    std::thread consumer([&] {
        for (;;) {
            void *element = SyncList_popFront(list);
            if (!element)
                break;
            received.push_back(*static_cast<int *>(element));
        }
    });
    SyncList_append(list, &a);
    SyncList_append(list, &b);
    SyncList_append(list, nullptr);
    consumer.join();
    EXPECT_EQ(received, (std::vector<int>{1, 2}));
    // The null sentinel was popped too, so the list is left empty.
    EXPECT_EQ(SyncList_count(list), 0u);
}

TEST_F(SyncListTest, WaitEmptyWakesOnRemoveAndClear)
{
    // Cleared or emptied by a removal, a waiter returns; an empty list returns at once.
    SyncList_waitEmpty(list);
    for (int viaClear : {0, 1}) {
        fill();
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            SyncList_waitEmpty(list);
            returned = true;
        });
        // 20 ms gives the waiter time to block; it must still be waiting while elements remain,
        // then return once the list is emptied.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(returned);
        if (viaClear)
            SyncList_clear(list, nullptr, nullptr);
        else
            SyncList_removeIf(list, SyncList_matchAllCb, nullptr, nullptr, nullptr);
        waiter.join();
        EXPECT_TRUE(returned);
    }
}

// Four producers each append 1 to 5000 while one consumer pops and frees them. The sum 4 × 5000 ×
// 5001 / 2 = 50,010,000 shows that nothing was lost or repeated.
TEST(SyncListStress, ProducersAndOneConsumerLoseNothing)
{
    SyncList *queue = SyncList_create();
    constexpr int kProducers = 4, kEach = 5000;
    std::atomic<long> sum{0};
    std::thread consumer([&] {
        for (;;) {
            void *element = SyncList_popFront(queue);
            if (!element)
                break;
            sum += *static_cast<int *>(element);
            delete static_cast<int *>(element);
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++)
        producers.emplace_back([&] {
            for (int i = 1; i <= kEach; i++)
                SyncList_append(queue, new int(i));
        });
    for (auto &t : producers)
        t.join();
    // The sentinel goes in only after every producer has joined, so it is the last element the
    // consumer sees.
    SyncList_append(queue, nullptr);
    consumer.join();
    EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kEach * (kEach + 1) / 2);
    SyncList_destroy(queue);
}

// Elements of a keyed list: the key it is indexed by and a tag telling equal keys apart.
struct Keyed {
    uint32_t key;
    int tag;
};

// Key function for the keyed list: each element is indexed by its key field.
uint32_t keyedKeyOf(const void *element)
{
    return static_cast<const Keyed *>(element)->key;
}

int keyedTagIs(const void *element, const void *tag)
{
    return static_cast<const Keyed *>(element)->tag == *static_cast<const int *>(tag);
}

int keyedKeyIs(const void *element, const void *key)
{
    return static_cast<const Keyed *>(element)->key == *static_cast<const uint32_t *>(key);
}

void rememberKeyed(void *element, void *arg)
{
    *static_cast<const Keyed **>(arg) = static_cast<const Keyed *>(element);
}

// What the lookup by key must find: the first element of the key in list order.
const Keyed *scanFor(SyncList *list, uint32_t key)
{
    const Keyed *found = nullptr;
    SyncList_forEach(list, keyedKeyIs, rememberKeyed, &key, &found, 1);
    return found;
}

TEST(SyncListKeyed, LookupByKeyFindsWhatAWalkFindsAfterEveryChange)
{
    // Keys 1 and 2 repeat, so the index must track which element of a key comes first. For
    // example, after tag 10 is removed, the lookup of key 1 must give {1, 11}.
    Keyed items[] = {{1, 10}, {2, 20}, {1, 11}, {3, 30}, {2, 21}, {4, 40}, {1, 12}};
    Keyed fresh = {2, 22};
    enum Step { Append, RemoveTag, RemoveKey, ReplaceKey, PopFront, Clear };
    struct {
        const char *what;
        Step step;
        int arg;
    } steps[] = {
        {"append all", Append, 0},
        {"remove the indexed first of a repeated key", RemoveTag, 10},
        {"remove one that is not indexed", RemoveTag, 21},
        {"pop the front, the key's next takes over", PopFront, 0},
        {"replace every element of a key", ReplaceKey, 2},
        {"remove a whole key", RemoveKey, 1},
        {"remove the last of a key", RemoveTag, 40},
        {"clear", Clear, 0},
        {"append all again", Append, 0},
    };
    SyncList *list = SyncList_createKeyed(keyedKeyOf);
    for (auto &s : steps) {
        // RemoveTag uses the int argument as a tag, while RemoveKey and ReplaceKey use it as a
        // key.
        uint32_t key = (uint32_t)s.arg;
        switch (s.step) {
        case Append:
            for (Keyed &item : items)
                SyncList_append(list, &item);
            break;
        case RemoveTag:
            SyncList_removeIf(list, keyedTagIs, nullptr, &s.arg, nullptr);
            break;
        case RemoveKey:
            SyncList_removeIf(list, keyedKeyIs, nullptr, &key, nullptr);
            break;
        case ReplaceKey:
            // At this step the list is {1,11}, {3,30}, {4,40}, {1,12}, so nothing of key 2 matches
            // and the replacement leaves {2,22} as the only element of key 2.
            SyncList_replace(list, keyedKeyIs, nullptr, nullptr, &key, nullptr, nullptr, &fresh);
            break;
        case PopFront:
            SyncList_popFront(list);
            break;
        case Clear:
            SyncList_clear(list, nullptr, nullptr);
            break;
        }
        // Keys 0 and 5 never occur, so they check that looking up an absent key finds nothing.
        for (uint32_t k = 0; k <= 5; k++) {
            const Keyed *found = nullptr;
            // The indexed lookup must return the same element as a first-match walk, and report a
            // hit exactly when it found one.
            int hit = SyncList_withKey(list, k, rememberKeyed, &found);
            EXPECT_EQ(found, scanFor(list, k)) << s.what << ", key " << k;
            EXPECT_EQ(hit, found != nullptr) << s.what << ", key " << k;
        }
    }
    SyncList_clear(list, nullptr, nullptr);
    SyncList_destroy(list);
}

} // namespace

namespace {

// Under the leak checker a node left behind by the destruction is reported.
TEST(SyncListLifetime, ADestroyedListFreesTheNodesStillLinkedButNotTheirElements)
{
    // These elements live on the stack, so the list must not free them; the read after destruction
    // relies on that.
    int elements[3] = {1, 2, 3};
    SyncList *list = SyncList_create();
    for (int &element : elements)
        SyncList_append(list, &element);
    SyncList_popFront(list); // one node kept for reuse, two still linked
    SyncList_destroy(list);
    // Reading the elements after destruction shows that they were left untouched.
    EXPECT_EQ(elements[1] + elements[2], 5);
}

} // namespace
