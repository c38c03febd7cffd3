#include "runtime/sync_list.h"

#include "runtime/record_pool.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

struct SyncListNode {
    void *data;
    SyncListNode *next;
};

// Nodes a list keeps for reuse: a queue that one thread fills and another empties, or a
// list of requests in flight, then links and unlinks without allocating.
constexpr uint32_t kSpareNodes = 16;

} // namespace

struct SyncList {
    // Unlinked nodes waiting to be linked again; given back with the list's mutex held,
    // taken before it is taken.
    RecordPool nodes{sizeof(SyncListNode), kSpareNodes};
    std::mutex mutex;
    std::condition_variable notEmpty;
    std::condition_variable becameEmpty;
    SyncListNode *head = nullptr;
    // The last node, so appending does not walk a long queue (a send queue can hold a
    // hundred thousand messages); NULL when the list is empty.
    SyncListNode *tail = nullptr;
    // Keyed lists only: the first node of each key in list order, kept with the links.
    SyncListKeyOf keyOf = nullptr;
    std::unordered_map<uint32_t, SyncListNode *> index;
    // Times the mutex was taken (SyncList_timesLocked); protected by mutex.
    uint64_t timesLocked = 0;
};

namespace {

// The list's mutex, counted.
struct ListLock {
    std::unique_lock<std::mutex> lock;
    explicit ListLock(SyncList *list) : lock(list->mutex) { list->timesLocked++; }
};

// A node that cannot be allocated is a fatal condition (RecordPool_take aborts): the list
// stays consistent because the node is obtained before the list is touched.
SyncListNode *newNode(SyncList *list, void *data)
{
    return new (RecordPool_take(&list->nodes)) SyncListNode{data, nullptr};
}

void freeNode(SyncList *list, SyncListNode *node)
{
    RecordPool_give(&list->nodes, node);
}

void linkLast(SyncList *list, SyncListNode *node)
{
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    if (list->keyOf)
        list->index.emplace(list->keyOf(node->data), node);
}

// Drops the index entry of a node about to be unlinked; true when it had the entry, so
// that the key's next node, if any, must take it over (indexKey after the unlink).
bool unindex(SyncList *list, SyncListNode *node, uint32_t *key)
{
    if (!list->keyOf)
        return false;
    *key = list->keyOf(node->data);
    auto entry = list->index.find(*key);
    if (entry == list->index.end() || entry->second != node)
        return false;
    list->index.erase(entry);
    return true;
}

// Gives the key's entry to its first node in list order, if one is left.
void indexKey(SyncList *list, uint32_t key)
{
    for (SyncListNode *node = list->head; node; node = node->next)
        if (list->keyOf(node->data) == key) {
            list->index.emplace(key, node);
            return;
        }
}

// Unlinks and destroys every matching element; returns whether anything was removed.
bool removeMatching(SyncList *list, SyncListPredicate match, SyncListAction destroy, const void *key,
                    void *destroyArg)
{
    bool removed = false;
    // Keys whose indexed node went; their next node takes the entry after the pass.
    std::vector<uint32_t> orphanedKeys;
    SyncListNode **slot = &list->head;
    SyncListNode *last = nullptr;
    while (*slot) {
        SyncListNode *node = *slot;
        if (match(node->data, key)) {
            *slot = node->next;
            uint32_t nodeKey = 0;
            if (unindex(list, node, &nodeKey))
                orphanedKeys.push_back(nodeKey);
            if (destroy)
                destroy(node->data, destroyArg);
            freeNode(list, node);
            removed = true;
        } else {
            last = node;
            slot = &node->next;
        }
    }
    list->tail = last;
    for (uint32_t orphaned : orphanedKeys)
        indexKey(list, orphaned);
    return removed;
}

} // namespace

SyncList *SyncList_create(void)
{
    SyncList *list = new (std::nothrow) SyncList;
    if (!list)
        std::abort();
    return list;
}

SyncList *SyncList_createKeyed(SyncListKeyOf keyOf)
{
    SyncList *list = SyncList_create();
    list->keyOf = keyOf;
    return list;
}

void SyncList_destroy(SyncList *list)
{
    if (!list)
        return;
    // The list owns its nodes, so those still linked go with it; their elements stay the
    // caller's (a device's removal may destroy a list that a submission still stands in).
    for (SyncListNode *node = list->head; node;) {
        SyncListNode *next = node->next;
        freeNode(list, node);
        node = next;
    }
    delete list;
}

void SyncList_append(SyncList *list, void *data)
{
    SyncListNode *node = newNode(list, data);
    ListLock lock(list);
    bool wasEmpty = list->head == nullptr;
    linkLast(list, node);
    if (wasEmpty)
        list->notEmpty.notify_one();
}

void SyncList_replace(SyncList *list, SyncListPredicate match, SyncListAction destroy, SyncListAction after,
                      const void *key, void *destroyArg, void *afterArg, void *data)
{
    SyncListNode *node = newNode(list, data);
    ListLock lock(list);
    removeMatching(list, match, destroy, key, destroyArg);
    bool wasEmpty = list->head == nullptr;
    linkLast(list, node);
    if (after)
        after(data, afterArg);
    if (wasEmpty)
        list->notEmpty.notify_one();
}

void SyncList_removeIf(SyncList *list, SyncListPredicate match, SyncListAction destroy, const void *key,
                       void *destroyArg)
{
    ListLock lock(list);
    if (removeMatching(list, match, destroy, key, destroyArg) && list->head == nullptr)
        list->becameEmpty.notify_all();
}

void SyncList_clear(SyncList *list, SyncListAction destroy, void *arg)
{
    ListLock lock(list);
    SyncListNode *node = list->head;
    list->head = nullptr;
    list->tail = nullptr;
    list->index.clear();
    while (node) {
        SyncListNode *next = node->next;
        if (destroy)
            destroy(node->data, arg);
        freeNode(list, node);
        node = next;
    }
    list->becameEmpty.notify_all();
}

int SyncList_withKey(SyncList *list, uint32_t key, SyncListAction action, void *arg)
{
    if (!list->keyOf)
        std::abort();
    ListLock lock(list);
    auto entry = list->index.find(key);
    if (entry == list->index.end())
        return 0;
    action(entry->second->data, arg);
    return 1;
}

int SyncList_any(SyncList *list, SyncListPredicate match, const void *key)
{
    ListLock lock(list);
    for (SyncListNode *node = list->head; node; node = node->next)
        if (match(node->data, key))
            return 1;
    return 0;
}

void SyncList_forEach(SyncList *list, SyncListPredicate match, SyncListAction action, const void *key, void *arg,
                      int firstOnly)
{
    ListLock lock(list);
    for (SyncListNode *node = list->head; node; node = node->next) {
        if (match && !match(node->data, key))
            continue;
        action(node->data, arg);
        if (firstOnly == 1)
            break;
    }
}

void SyncList_forEachIf(SyncList *list, SyncListGuard guard, SyncListPredicate match, SyncListAction action,
                        SyncListFinish finish, void *guardArg, const void *key, void *actionArg, void *finishArg)
{
    ListLock lock(list);
    if (!guard(guardArg))
        return;
    for (SyncListNode *node = list->head; node; node = node->next)
        if (!match || match(node->data, key))
            action(node->data, actionArg);
    if (finish)
        finish(finishArg);
}

uint64_t SyncList_timesLocked(SyncList *list)
{
    // Not counted itself: a test reads it before and after what it measures.
    std::lock_guard<std::mutex> lock(list->mutex);
    return list->timesLocked;
}

uint32_t SyncList_count(SyncList *list)
{
    ListLock lock(list);
    uint32_t count = 0;
    for (SyncListNode *node = list->head; node; node = node->next)
        count++;
    return count;
}

void SyncList_waitEmpty(SyncList *list)
{
    ListLock locked(list);
    list->becameEmpty.wait(locked.lock, [list] { return list->head == nullptr; });
}

void *SyncList_popFront(SyncList *list)
{
    ListLock locked(list);
    list->notEmpty.wait(locked.lock, [list] { return list->head != nullptr; });
    SyncListNode *node = list->head;
    uint32_t key = 0;
    bool orphaned = unindex(list, node, &key);
    list->head = node->next;
    if (list->head == nullptr)
        list->tail = nullptr;
    if (orphaned)
        indexKey(list, key);
    void *data = node->data;
    freeNode(list, node);
    if (list->head == nullptr)
        list->becameEmpty.notify_all();
    return data;
}

void SyncList_freeElementCb(void *element, void *)
{
    std::free(element);
}

int SyncList_matchAllCb(const void *, const void *)
{
    return 1;
}
