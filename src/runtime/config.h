// The configuration store: config.ini's name=value settings, read by every subsystem
// and written back by a writer thread after changes.
//
// The store's lock is a leaf lock: only the log lock is ever taken under it, so any
// caller may read or change settings while it holds a table lock of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A name holds at most 63 characters, a value at most 4095.
#define CONFIG_NAME_SIZE 64
#define CONFIG_VALUE_SIZE 4096

// Edits one value in place within its CONFIG_VALUE_SIZE-byte field. Runs under the
// store's lock and must not call the store.
typedef void (*ConfigTransform)(char *value, const void *arg);

struct ConfigEntry {
    char name[CONFIG_NAME_SIZE];
    char value[CONFIG_VALUE_SIZE];
    unsigned line; // its line in the file as loaded; 0 for an entry set since
};

// An entry's name and its line in the file as loaded (0: set while the server ran).
struct ConfigEntryName {
    std::string name;
    unsigned line;
};

// path NULL locates config.ini (executable's directory, then $HOME, then the working
// directory). The path in use is always made absolute, so writes after daemonising
// reach the file that was read. Each line is read whole; lines that cannot be settings
// (no "=", too long for the fields, a name set twice) are warned about with their line
// numbers, never with their text. Returns 1 when loaded or absent, 0 on a read error with
// errno telling why: a directory (EISDIR), any other file that is not a regular one, one
// with a line that begins a PEM block ("-----BEGIN", a certificate or a key named by
// mistake), or one holding a control byte other than tab, CR and LF (a binary: a DER key or
// certificate, an archive) (EINVAL), a file above 4 MiB (EFBIG). A UTF-8 byte-order mark
// that begins a line is skipped.
int Config_load(const char *path, bool verbose);
// Why the last Config_load returned 0, as one phrase ("Is a directory", "not a regular
// file (a FIFO)").
const char *Config_loadFailure(void);
const char *Config_getPath(void);
// A heap copy the caller frees; NULL when the key is missing and there is no default.
char *Config_getString(const char *name, const char *defaultValue, bool expand);
bool Config_getBool(const char *name, const char *defaultValue);
int Config_getInt(const char *name, const char *defaultValue);
// Values are cut at their first CR, LF or TAB; empty names, names holding "=" or a control
// character (DEL included), starting with "#", or too long, and values too long or holding
// another control character, are refused with an error line. True when the value was stored.
bool Config_setString(const char *name, const char *value);
void Config_modify(const char *name, ConfigTransform transform, const void *arg);
void Config_remove(const char *name);
// Rewrites the file when changed: a temporary file beside it, renamed over it. A failed
// rewrite leaves the old file untouched and the store dirty, so it is tried again. A file
// that is no longer what the store last read or wrote (edited by hand while the server
// ran), or one whose text as loaded the rewrite would drop in part (comments, lines
// without "=", text cut from a value; names the server does not read are written back),
// is first kept as "<file>.bak" with its owner and mode, and a warning names both. A copy
// holding the same text is used as it is; otherwise the next free "<file>.bak.N" takes
// it, and once .bak.999 is taken the oldest copy is replaced (with a warning).
void Config_flush(void);
int Config_startWriter(void);
// Stops the writer and writes the file a last time; when that fails, an error line names
// the settings whose changes are lost.
void Config_shutdown(void);

// The names of every entry, in the store's order, duplicates included.
std::vector<ConfigEntryName> Config_entryNames(void);
// Whether a warning may quote this name from the file: it reads as a setting's name
// (a letter, then letters, digits, ".", "_", "-" or blanks, at most 40 characters). Any
// other is named by its line: it may be a line of a key file.
bool Config_nameIsQuotable(const char *name);

// Whether changes wait to be written (tests and diagnostics).
bool Config_isDirty(void);
