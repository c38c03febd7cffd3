#include "runtime/server_id.h"

#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/platform.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Fixed application key: the identifier is a keyed hash of the machine id, so the id that
// the network sees cannot be turned back into the machine id, nor matched with the plain
// hash another program might publish.
const unsigned char kApplicationKey[] = "twusbd server identifier v1 / 6f1c0b7e-93d2-4a55-b8e1-2f7d54c0a913";
constexpr size_t kMaxMachineIdLength = 128;

// The first line of a machine-id file, without surrounding blanks; empty when the file is
// missing, unreadable, not yet initialised, or holds anything but printable text.
std::string readIdentity(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[kMaxMachineIdLength + 1];
    ssize_t length = read(fd, buffer, kMaxMachineIdLength);
    close(fd);
    if (length <= 0)
        return {};
    std::string text(buffer, static_cast<size_t>(length));
    text = text.substr(0, text.find('\n'));
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    text = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    for (char c : text)
        if (c < 0x21 || c > 0x7e)
            return {};
    if (text == "uninitialized")
        return {};
    return text;
}

std::string fallbackPath(void)
{
    std::string config = Config_getPath();
    size_t slash = config.rfind('/');
    std::string directory = slash == std::string::npos ? "." : config.substr(0, slash);
    return (directory.empty() ? std::string() : directory) + "/" SERVER_ID_FALLBACK_FILE;
}

// Creates the random identity once; a file made meanwhile by someone else wins.
std::string createFallbackIdentity(const std::string &path)
{
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
        Log_print(3, "Error obtaining random bytes for the server identifier");
        return {};
    }
    char text[2 * sizeof random + 2];
    for (size_t i = 0; i < sizeof random; i++)
        snprintf(text + 2 * i, 3, "%02x", random[i]);
    strcat(text, "\n");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST)
            return readIdentity(path);
        Log_print(3, "Error %d creating %s, %s", err, path.c_str(), strerror(err));
        return {};
    }
    size_t length = strlen(text);
    bool ok = write(fd, text, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (!ok) {
        Log_print(3, "Error %d writing %s, %s", err, path.c_str(), strerror(err));
        unlink(path.c_str());
        return {};
    }
    return readIdentity(path);
}

} // namespace

bool ServerId_derive(const char *machineId, char *out, size_t size)
{
    if (size < SERVER_ID_LENGTH + 1 || !machineId || !*machineId)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!HMAC(EVP_sha256(), kApplicationKey, sizeof kApplicationKey - 1,
              reinterpret_cast<const unsigned char *>(machineId), strlen(machineId), digest, &digestLength) ||
        digestLength < 16)
        return false;
    // A well-formed uuid text: version 8 (application-defined), RFC 4122 variant.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x80);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
    char *p = out;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *p++ = '-';
        snprintf(p, 3, "%02x", digest[i]);
        p += 2;
    }
    *p = '\0';
    return true;
}

bool ServerId_obtain(char *out, size_t size)
{
    std::string identity = readIdentity(Platform_path("/etc/machine-id"));
    if (identity.empty())
        identity = readIdentity(Platform_path("/var/lib/dbus/machine-id"));
    if (identity.empty()) {
        std::string path = fallbackPath();
        identity = readIdentity(path);
        if (identity.empty())
            identity = createFallbackIdentity(path);
    }
    if (identity.empty() || !ServerId_derive(identity.c_str(), out, size)) {
        Log_startError("Error, cannot obtain a server identifier");
        return false;
    }
    return true;
}
