// Placeholder substitution of the administrator's command templates. The property checked
// here: a value that a client chose never becomes command text. The text must not change
// when the client values change, and each value must reach the command, unchanged, in its
// HOOK_ variable.
#include "fuzz/fuzz_support.h"
#include "runtime/command.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every placeholder the daemon's commands use, client and trusted ones.
const char *const kPlaceholders[] = {
    "$ADDRESS$",  "$CLIENT_ID$",  "$CLIENT_IP$",    "$DEVPATH$",        "$HOSTNAME$",         "$KICKER_ID$",
    "$NEW_NAME$", "$NICKNAME$",   "$NEW_NICKNAME$", "$NUM_BINDINGS$",   "$PASSWORD$",         "$PRODUCT_ID$",
    "$PRODUCT_SERIAL$", "$SURPRISE_UNBOUND$", "$VENDOR_ID$",
};
constexpr size_t kPlaceholderCount = sizeof kPlaceholders / sizeof kPlaceholders[0];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // A subset of the placeholders in an order the input picks (the first match wins).
    size_t count = input.ConsumeIntegralInRange<size_t>(0, kPlaceholderCount);
    std::vector<std::string> values;
    std::vector<std::string> others;
    std::vector<const char *> names;
    for (size_t i = 0; i < count; i++) {
        names.push_back(kPlaceholders[input.ConsumeIntegralInRange<size_t>(0, kPlaceholderCount - 1)]);
        values.push_back(input.ConsumeRandomLengthString(64));
    }
    std::string templateText = input.ConsumeRemainingBytesAsString();
    templateText.resize(strlen(templateText.c_str()));

    std::vector<CommandValue> chosen(count), replaced(count);
    for (size_t i = 0; i < count; i++) {
        chosen[i] = {names[i], values[i].c_str()};
        // Another value of the same placeholder, for the client ones only.
        others.push_back(Command_isClientPlaceholder(names[i]) ? "<other " + values[i] + ">" : values[i]);
    }
    for (size_t i = 0; i < count; i++)
        replaced[i] = {names[i], others[i].c_str()};

    CommandText first = Command_substitute(templateText.c_str(), chosen.data(), count);
    CommandText second = Command_substitute(templateText.c_str(), replaced.data(), count);
    FUZZ_CHECK(first.text == second.text);
    FUZZ_CHECK(first.environment.size() == second.environment.size());

    // Each environment entry is one client placeholder's variable with its first value.
    for (const std::string &entry : first.environment) {
        bool found = false;
        for (size_t i = 0; i < count && !found; i++) {
            if (!Command_isClientPlaceholder(names[i]))
                continue;
            std::string variable = Command_variableName(names[i]);
            if (entry.compare(0, variable.size() + 1, variable + "=") != 0)
                continue;
            size_t j = 0;
            while (strcmp(names[j], names[i]) != 0)
                j++;
            FUZZ_CHECK(entry == variable + "=" + values[j].c_str());
            found = true;
        }
        FUZZ_CHECK(found);
    }
    return 0;
}
