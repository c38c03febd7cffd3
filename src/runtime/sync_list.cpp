#include "runtime/sync_list.h"

#include "runtime/record_pool.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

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
};

namespace {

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
}

// Unlinks and destroys every matching element; returns whether anything was removed.
bool removeMatching(SyncList *list, SyncListPredicate match, SyncListAction destroy, const void *key,
                    void *destroyArg)
{
    bool removed = false;
    SyncListNode **slot = &list->head;
    SyncListNode *last = nullptr;
    while (*slot) {
        SyncListNode *node = *slot;
        if (match(node->data, key)) {
            *slot = node->next;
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
    std::lock_guard<std::mutex> lock(list->mutex);
    bool wasEmpty = list->head == nullptr;
    linkLast(list, node);
    if (wasEmpty)
        list->notEmpty.notify_one();
}

void SyncList_replace(SyncList *list, SyncListPredicate match, SyncListAction destroy, SyncListAction after,
                      const void *key, void *destroyArg, void *afterArg, void *data)
{
    SyncListNode *node = newNode(list, data);
    std::lock_guard<std::mutex> lock(list->mutex);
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
    std::lock_guard<std::mutex> lock(list->mutex);
    if (removeMatching(list, match, destroy, key, destroyArg) && list->head == nullptr)
        list->becameEmpty.notify_all();
}

void SyncList_clear(SyncList *list, SyncListAction destroy, void *arg)
{
    std::lock_guard<std::mutex> lock(list->mutex);
    SyncListNode *node = list->head;
    list->head = nullptr;
    list->tail = nullptr;
    while (node) {
        SyncListNode *next = node->next;
        if (destroy)
            destroy(node->data, arg);
        freeNode(list, node);
        node = next;
    }
    list->becameEmpty.notify_all();
}

int SyncList_any(SyncList *list, SyncListPredicate match, const void *key)
{
    std::lock_guard<std::mutex> lock(list->mutex);
    for (SyncListNode *node = list->head; node; node = node->next)
        if (match(node->data, key))
            return 1;
    return 0;
}

void SyncList_forEach(SyncList *list, SyncListPredicate match, SyncListAction action, const void *key, void *arg,
                      int firstOnly)
{
    std::lock_guard<std::mutex> lock(list->mutex);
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
    std::lock_guard<std::mutex> lock(list->mutex);
    if (!guard(guardArg))
        return;
    for (SyncListNode *node = list->head; node; node = node->next)
        if (!match || match(node->data, key))
            action(node->data, actionArg);
    if (finish)
        finish(finishArg);
}

uint32_t SyncList_count(SyncList *list)
{
    std::lock_guard<std::mutex> lock(list->mutex);
    uint32_t count = 0;
    for (SyncListNode *node = list->head; node; node = node->next)
        count++;
    return count;
}

void SyncList_waitEmpty(SyncList *list)
{
    std::unique_lock<std::mutex> lock(list->mutex);
    list->becameEmpty.wait(lock, [list] { return list->head == nullptr; });
}

void *SyncList_popFront(SyncList *list)
{
    std::unique_lock<std::mutex> lock(list->mutex);
    list->notEmpty.wait(lock, [list] { return list->head != nullptr; });
    SyncListNode *node = list->head;
    list->head = node->next;
    if (list->head == nullptr)
        list->tail = nullptr;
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
