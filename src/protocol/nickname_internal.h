// What the nickname store and the nickname changes share inside the protocol subsystem.
#pragma once

#include "protocol/nickname.h"
#include "runtime/sync_list.h"

#include <string>

void NicknameList_create(void);
// Frees every entry and the list; lookups find nothing afterwards.
void NicknameList_destroy(void);
// The list of NicknameEntry records; NULL before NicknameList_create.
SyncList *NicknameList_get(void);
// The stored form of the list without the entries skip accepts and with added (when given)
// at the end; whole entries only, *complete false when one did not fit.
std::string NicknameList_storedText(SyncListPredicate skip, const void *skipKey, const NicknameEntry *added,
                                    bool *complete);
