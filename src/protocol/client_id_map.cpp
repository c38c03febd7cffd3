/*
 * Rewrites client ids through an administrator-set table of from/to pairs. ClientIdMap_load parses
 * the comma-separated config value into entries on one shared list, ClientIdMap_map looks an id up
 * through the two callbacks, and ClientIdMap_free empties and destroys the list, after which map
 * leaves ids unchanged.
 */
#include "protocol/client_id_map.h"

#include "runtime/config.h"
#include "runtime/config_keys.h"
#include "runtime/log.h"
#include "runtime/sync_list.h"
#include "runtime/util.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {
// Null until load and again after free; ClientIdMap_map skips the lookup while it is null.
SyncList *clientIds = nullptr;
}

int ClientIdMap_fromMatchesCb(const void *entry, const void *clientId)
{
    return strcasecmp(static_cast<const ClientIdMapEntry *>(entry)->from, static_cast<const char *>(clientId)) == 0;
}

void ClientIdMap_copyMappedIdCb(void *entry, void *out)
{
    // The 64 matches the size of the id buffer that ClientIdMap_map passes as out.
    Util_copyText(static_cast<char *>(out), 64, static_cast<ClientIdMapEntry *>(entry)->to);
}

void ClientIdMap_load(void)
{
    if (!clientIds)
        clientIds = SyncList_create();
    char *value = ConfigKey_getString(&CONFIG_CLIENT_ID_MAP);
    if (!value)
        return;
    char buffer[4096];
    Util_copyText(buffer, sizeof buffer, value);
    free(value);
    char *save = nullptr;
    for (char *from = strtok_r(buffer, ",", &save); from; from = strtok_r(nullptr, ",", &save)) {
        // Tokens pair up in order. For alpha,beta,gamma, alpha maps to beta, but gamma has no
        // partner, so the format is logged and parsing stops.
        char *to = strtok_r(nullptr, ",", &save);
        if (!to) {
            Log_print(3, "Invalid format for %s", "ClientIdMap");
            break;
        }
        auto *entry = static_cast<ClientIdMapEntry *>(calloc(1, sizeof(ClientIdMapEntry)));
        if (!entry)
            break;
        Util_copyText(entry->from, sizeof entry->from, from);
        Util_copyText(entry->to, sizeof entry->to, to);
        SyncList_append(clientIds, entry);
    }
}

void ClientIdMap_free(void)
{
    if (!clientIds)
        return;
    SyncList_clear(clientIds, SyncList_freeElementCb, nullptr);
    SyncList_destroy(clientIds);
    clientIds = nullptr;
}

void ClientIdMap_map(char id[64])
{
    if (clientIds)
        SyncList_forEach(clientIds, ClientIdMap_fromMatchesCb, ClientIdMap_copyMappedIdCb, id, id, 1);
}
