// The synchronised list: the program's one container and its queue between threads.
// The list owns its nodes, never its elements. Callbacks run with the list's mutex held
// and must not call back into the same list.
#pragma once

#include <cstdint>

typedef int (*SyncListPredicate)(const void *element, const void *key);
typedef void (*SyncListAction)(void *element, void *arg);
typedef int (*SyncListGuard)(void *arg);
typedef void (*SyncListFinish)(void *arg);
// The key an element of a keyed list is found by (a device address, say).
typedef uint32_t (*SyncListKeyOf)(const void *element);

struct SyncList;

SyncList *SyncList_create(void);
// A list that also indexes its elements by keyOf, so SyncList_withKey finds one without a
// walk. The key of an element must not change while it is in the list. Elements sharing
// a key are allowed; the lookup finds the first of them in list order.
SyncList *SyncList_createKeyed(SyncListKeyOf keyOf);
// Frees the list and its nodes, never the elements still in it.
void SyncList_destroy(SyncList *list);
void SyncList_append(SyncList *list, void *data);
void SyncList_replace(SyncList *list, SyncListPredicate match, SyncListAction destroy, SyncListAction after,
                      const void *key, void *destroyArg, void *afterArg, void *data);
void SyncList_removeIf(SyncList *list, SyncListPredicate match, SyncListAction destroy, const void *key,
                       void *destroyArg);
void SyncList_clear(SyncList *list, SyncListAction destroy, void *arg);
int SyncList_any(SyncList *list, SyncListPredicate match, const void *key);
void SyncList_forEach(SyncList *list, SyncListPredicate match, SyncListAction action, const void *key, void *arg,
                      int firstOnly);
void SyncList_forEachIf(SyncList *list, SyncListGuard guard, SyncListPredicate match, SyncListAction action,
                        SyncListFinish finish, void *guardArg, const void *key, void *actionArg, void *finishArg);
// Runs action on the first element whose key is key, in one locked step; 1 when there
// was one. The list must have been made by SyncList_createKeyed.
int SyncList_withKey(SyncList *list, uint32_t key, SyncListAction action, void *arg);
uint32_t SyncList_count(SyncList *list);
// How many times the list's mutex has been taken since it was made; lets a test see how
// many locked steps an operation costs.
uint64_t SyncList_timesLocked(SyncList *list);
void SyncList_waitEmpty(SyncList *list);
void *SyncList_popFront(SyncList *list);

void SyncList_freeElementCb(void *element, void *arg);
int SyncList_matchAllCb(const void *element, const void *key);
