// Identifiers, uuids, address texts and small string and file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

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
// The items of a comma-separated setting, as written (nothing trimmed), empty items left
// out; none for NULL.
std::vector<std::string> Util_listItems(const char *value);

// Moves up to length bytes between a stream and the buffer: the count moved, 0 when the
// stream ended, or -1 with errno.
typedef ssize_t (*UtilIo)(void *stream, void *buffer, size_t length);
// The one loop that moves a whole buffer, as OpenSSH's atomicio6: io is called on what is
// left until length bytes moved, EINTR and EAGAIN are retried, and the bytes moved are
// returned. Fewer than length: io failed (its errno is kept) or the stream ended (errno
// EPIPE).
size_t Util_transferAll(UtilIo io, void *stream, void *buffer, size_t length);
// The loop on a descriptor with read(2) or write(2); EAGAIN waits until it is ready.
size_t Util_readAll(int fd, void *buffer, size_t length);
size_t Util_writeAll(int fd, const void *buffer, size_t length);
