// The configuration store's own state, shared by its three halves: the reader that loads
// the file (config_read.cpp), the entries' getters and setters (config_values.cpp) and the
// writer that rewrites the file (config_write.cpp). Nothing outside them includes it.
#pragma once

#include "runtime/config.h"
#include "runtime/sync_list.h"

#include <climits>
#include <optional>
#include <string>
#include <vector>

// The file's bytes as the server last read or wrote them: a file that differs from them
// was edited by hand while the server ran and is kept before a rewrite replaces it.
struct ConfigKnownText {
    std::optional<std::string> text; // none: the file was absent at load
    // Whether text, as read at load, holds something a rewrite from memory drops (comments,
    // lines without "=" or too long, text cut from a value, a byte-order mark): its first
    // rewrite keeps the file first. The reader says so; a rewrite clears it.
    bool rewriteDropsText = false;
};

struct ConfigStore {
    // The entries in file order, later changes at the end; the list's mutex is the store's
    // lock and every callback on the list runs under it.
    SyncList *entries = nullptr;
    char path[PATH_MAX] = "";
    // Read and written only under the entries' mutex.
    bool dirty = false;
    int lastFlushErrno = 0;
    ConfigKnownText known;
    // The bytes last kept as the backup: a file holding them again is not kept twice.
    std::optional<std::string> backedUpText;
    // Why the last Config_load failed, for the line start-up prints.
    std::string loadFailure;
    // The names changed since the file was last written, in the order of their first
    // change, each once (ASCII case ignored); under the entries' mutex. Named at the stop
    // when the file cannot be written then.
    std::vector<std::string> unwritten;
};

extern ConfigStore configStore;

// Bytes no configuration holds: the C0 controls other than tab, CR and LF, and DEL. A file
// holding one is a binary (a DER key or certificate, an archive) named by mistake and is
// not loaded; no name or value holding one is stored, so that no rewrite can make a file
// the next start refuses. Bytes from 0x80 on stay ordinary text: a file in Latin-1 is read
// as it stands.
constexpr bool ConfigStore_isForeignByte(unsigned char c)
{
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

// A file with a line that begins this is a PEM block (a certificate or a private key)
// named by mistake, and is not loaded; so no setting's name may begin it either.
constexpr char CONFIG_PEM_BLOCK_START[] = "-----BEGIN";

// The whole of the regular file at path. 0, or an errno with reason set: a directory is
// EISDIR, any other file that is not a regular one (a FIFO would block the read, a device
// never end it) EINVAL, a file above the size the reader takes EFBIG.
int ConfigStore_readFile(const std::string &path, std::string &text, std::string &reason);
// Marks the store changed, with name among the changes not yet written. Under the
// entries' mutex.
void ConfigStore_noteChange(const char *name);
// A zeroed entry holding name (cut to its field), or NULL when memory ran out.
ConfigEntry *ConfigStore_newEntry(const char *name);
