// config.ini: reading a file of any content, `${NAME}` expansion from the environment, and
// a value set and written back being read again as it was stored.
#include "fuzz/fuzz_support.h"
#include "runtime/config.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string configPath;

// The names the file's lines would define, found the simple way: the text before the
// first "=" of each line.
std::vector<std::string> namesIn(const std::string &text)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (start < text.size() && names.size() < 8) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t equals = text.find('=', start);
        if (equals < end)
            names.push_back(text.substr(start, equals - start));
        start = end + 1;
    }
    return names;
}

// A byte no configuration holds: the C0 controls other than tab, CR and LF, and DEL.
bool isForeign(unsigned char c)
{
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

bool holdsForeign(const std::string &text)
{
    for (char c : text)
        if (isForeign(static_cast<unsigned char>(c)))
            return true;
    return false;
}

// Whether the store is to keep a value under this name: a name the file can hold and show
// (not empty, no control character, no "="), that no later read takes for a comment, the
// file's byte-order mark or a PEM block.
bool nameIsStorable(const std::string &name)
{
    if (name.empty() || name.size() >= CONFIG_NAME_SIZE || name[0] == '#' || name.find('=') != std::string::npos ||
        name.compare(0, 3, "\xEF\xBB\xBF") == 0 || name.compare(0, 10, "-----BEGIN") == 0)
        return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Expansion may build a megabyte per read: a few reads of each kind are enough.
void readEveryWay(const char *name, bool expanded, bool asNumbers)
{
    for (bool expand : {false, expanded}) {
        char *value = Config_getString(name, nullptr, expand);
        if (value) {
            // A stored value is one line within its field; expansion is bounded.
            if (!expand)
                FUZZ_CHECK(strlen(value) < CONFIG_VALUE_SIZE && !strpbrk(value, "\r\n\t") && !holdsForeign(value));
            FUZZ_CHECK(strlen(value) <= (1u << 20));
            free(value);
        }
    }
    if (asNumbers) {
        Config_getInt(name, nullptr);
        Config_getBool(name, nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport_quietLog();
    configPath = FuzzSupport_scratchDirectory() + "/config.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Variables the values may refer to, some of them referring on.
    std::string first = input.ConsumeRandomLengthString(128);
    std::string second = input.ConsumeRandomLengthString(128);
    setenv("FUZZ_A", first.c_str(), 1);
    setenv("FUZZ_B", second.c_str(), 1);
    std::string setName = input.ConsumeRandomLengthString(80);
    std::string setValue = input.ConsumeRandomLengthString(5000);
    std::string file = input.ConsumeRemainingBytesAsString();

    FILE *out = fopen(configPath.c_str(), "w");
    if (!out)
        abort();
    fwrite(file.data(), 1, file.size(), out);
    fclose(out);
    // A file holding a PEM block (a certificate or a key given in its place) or a byte no
    // configuration holds (a binary) is refused whole; any other file loads.
    if (Config_load(configPath.c_str(), false) != 1) {
        FUZZ_CHECK(errno == EINVAL && (strstr(Config_loadFailure(), "PEM block") ||
                                       (holdsForeign(file) && strstr(Config_loadFailure(), "control byte"))));
        return 0;
    }
    FUZZ_CHECK(!holdsForeign(file));
    std::vector<std::string> names = namesIn(file);
    for (size_t i = 0; i < names.size(); i++)
        readEveryWay(names[i].c_str(), i < 3, i == 0);

    // A value set is read back cut at its first line break or tab, and so is it after the
    // file was written and read again.
    Config_setString(setName.c_str(), setValue.c_str());
    std::string expected = setValue.substr(0, strcspn(setValue.c_str(), "\r\n\t"));
    bool storable = nameIsStorable(setName.c_str()) && expected.size() < CONFIG_VALUE_SIZE && !holdsForeign(expected);
    for (int pass = 0; pass < 2; pass++) {
        char *value = Config_getString(setName.c_str(), nullptr, false);
        if (storable) {
            FUZZ_CHECK(value && expected == value);
        }
        free(value);
        if (pass == 0) {
            Config_flush();
            // Whatever was set, the file written loads again (a name that would begin a PEM
            // block, or a control byte, which the load refuses, is never stored).
            FUZZ_CHECK(Config_load(configPath.c_str(), false) == 1);
        }
    }
    Config_shutdown();
    // The first rewrite of a file with text it drops keeps that file; each run starts anew.
    unlink((configPath + ".bak").c_str());
    return 0;
}
