// The characters an announced text keeps: what XML 1.0 allows, with broken UTF-8 replaced,
// and for the instance name no ASCII control at all.
#include "discovery/discovery_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(AnnouncedText, KeepsWhatXmlAllowsDropsControlsAndReplacesBrokenUtf8)
{
    const struct {
        const char *why;
        std::string text;
        std::string kept;
    } cases[] = {
        {"plain text", "Tarnwick USB Sharing", "Tarnwick USB Sharing"},
        {"tab stays", "Bench\tA", "Bench\tA"},
        {"C0 controls go", "a\x01" "b\x1b[31mc\nd\re\x1f", "ab[31mcde"},
        {"DEL and C1 controls are XML characters", "a\x7f" "b\xc2\x85", "a\x7f" "b\xc2\x85"},
        {"two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a byte that begins nothing", "a\xff" "b", "a" + kFffd + "b"},
        {"a lone continuation byte", "\x80", kFffd},
        {"a sequence cut by the end", "ab\xc3", "ab" + kFffd},
        {"a sequence cut by a character: one replacement", "\xe2\x82x", kFffd + "x"},
        {"four bytes cut after three", "\xf0\x9f\x98!", kFffd + "!"},
        {"an overlong form", "\xc0\xaf", kFffd + kFffd},
        {"an overlong three-byte form", "\xe0\x80\xaf", kFffd + kFffd + kFffd},
        {"a surrogate", "\xed\xa0\x80", kFffd + kFffd + kFffd},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"U+FFFE and U+FFFF are no XML characters", "\xef\xbf\xbe\xef\xbf\xbf", kFffd + kFffd},
        {"U+FFFD itself stays", kFffd, kFffd},
        {"empty", "", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Discovery_xmlSafeText(c.text.c_str()), c.kept) << c.why;
}

// DNS-SD forbids every ASCII control in an instance name; browsers refuse a name with one.
TEST(AnnouncedText, AnInstanceNameLosesTabAndDeleteToo)
{
    EXPECT_EQ(Discovery_instanceNameText("Lab\tA\x7f" "B\x01\xff\xc2\x85"), "LabAB" + kFffd + "\xc2\x85");
    EXPECT_EQ(Discovery_instanceNameText("Tarnwick USB Sharing (SSL)"), "Tarnwick USB Sharing (SSL)");
}

} // namespace
