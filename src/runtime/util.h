// Identifiers, uuids, address texts and small string and file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

uint16_t Util_nextId(void);
// Draws the next identifier that inUse(id, arg) does not report as taken, so that after
// the 16-bit counter wraps an id held by a live connection or binding is not handed out
// again. Returns 0 only when every id is in use.
uint16_t Util_nextIdExcept(int (*inUse)(uint16_t id, void *arg), void *arg);
void Util_generateUuid(uint8_t out[16]);
const char *Util_addressToString(const struct sockaddr_storage *address, char *buf, size_t size);
char *Util_replaceAll(const char *src, const char *pattern, const char *replacement);
int Util_exePath(char *buf, size_t size);
// The path made absolute against the working directory; a relative path comes back
// unchanged (errno set) when the working directory cannot be read.
std::string Util_absolutePath(const char *path);

void Util_replaceChar(char *s, char from, char to);
void Util_replaceCharChecked(char *s, char from, char to);
void Util_truncateAtControl(char *s);
char *Util_stripNewline(char *s);
char *Util_toUpper(char *s);
bool Util_endsWith(const char *s, const char *suffix);
const char *Util_baseName(const char *path);
bool Util_fileExists(const char *path);
bool Util_dirExists(const char *path);
bool Util_isRoot(void);

// Copies at most size-1 bytes of src and always terminates dst (size > 0).
void Util_copyText(char *dst, size_t size, const char *src);
