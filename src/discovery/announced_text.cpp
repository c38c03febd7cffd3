// The characters an announced text may hold. avahi-daemon refuses a whole service file
// that is not well-formed XML 1.0, without a word in our log, so every text the file carries
// holds only what XML 1.0 allows. The instance name (from config.ini, an environment
// variable or a client's custom event) is held to DNS-SD's stricter rule, which forbids
// every ASCII control: browsers refuse a name with a tab. The built-in responder announces
// the same name, so both ways show the server alike.
#include "discovery/discovery_internal.h"

#include <cstddef>

namespace {

// U+FFFD, in UTF-8: stands for every byte sequence that is not UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr unsigned char kTab = 0x09;
constexpr char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;

// Lead bytes whose second byte has a narrower range than any continuation byte: what
// lies outside would be an overlong form (E0, F0), a surrogate (ED) or beyond U+10FFFF (F4).
const struct {
    unsigned char lead;
    unsigned char low;
    unsigned char high;
} narrowSecondBytes[] = {{0xE0, 0xA0, 0xBF}, {0xED, 0x80, 0x9F}, {0xF0, 0x90, 0xBF}, {0xF4, 0x80, 0x8F}};

// The length of the sequence a lead byte begins; 0 for a byte that begins none.
size_t sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// How many bytes from the lead on form the start of a valid sequence (all of it when
// the sequence is whole; 0 when the lead begins none).
size_t validPrefix(const unsigned char *bytes, size_t length)
{
    if (length == 0)
        return 0;
    size_t valid = 1;
    for (; valid < length; valid++) {
        unsigned char low = kContinuationLow, high = kContinuationHigh;
        if (valid == 1)
            for (const auto &narrow : narrowSecondBytes)
                if (narrow.lead == bytes[0]) {
                    low = narrow.low;
                    high = narrow.high;
                }
        // The terminating zero is no continuation byte, so a cut sequence stops here.
        if (bytes[valid] < low || bytes[valid] > high)
            break;
    }
    return valid;
}

} // namespace

std::string Discovery_xmlSafeText(const char *text)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    size_t at = 0;
    while (bytes[at] != '\0') {
        unsigned char lead = bytes[at];
        size_t length = sequenceLength(lead);
        if (length == 1) {
            // XML 1.0 has no way to write the C0 controls but tab, line feed and carriage
            // return; the last two would break the name over lines, so only tab stays.
            if (lead >= kFirstPrintable || lead == kTab)
                out += static_cast<char>(lead);
            at++;
            continue;
        }
        size_t valid = validPrefix(bytes + at, length);
        // U+FFFE and U+FFFF are UTF-8 but no XML character.
        bool nonCharacter = valid == 3 && lead == 0xEF && bytes[at + 1] == 0xBF && bytes[at + 2] >= 0xBE;
        if (length != 0 && valid == length && !nonCharacter) {
            out.append(text + at, length);
            at += length;
            continue;
        }
        // The longest valid start of a broken sequence becomes one U+FFFD (the practice
        // Unicode recommends), and the byte that broke it starts what follows.
        out += kReplacement;
        at += valid == 0 ? 1 : valid;
    }
    return out;
}

std::string Discovery_instanceNameText(const char *text)
{
    std::string name = Discovery_xmlSafeText(text);
    std::erase_if(name, [](char c) { return c == '\t' || c == kDelete; });
    return name;
}
