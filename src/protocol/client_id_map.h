// The administrator's map of client ids: ClientIdMap=from,to,from,to,...
#pragma once

struct ClientIdMapEntry {
    char from[64];
    char to[64];
};

// Fills the list from ClientIdMap; called once when the protocol starts.
void ClientIdMap_load(void);
// Frees the list; called when the protocol shuts down.
void ClientIdMap_free(void);
// Replaces id (64 bytes) by the "to" text of the first entry whose "from" equals it
// ignoring case; leaves it unchanged when none does.
void ClientIdMap_map(char id[64]);
int ClientIdMap_fromMatchesCb(const void *entry, const void *clientId);
void ClientIdMap_copyMappedIdCb(void *entry, void *out);
