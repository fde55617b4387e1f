/*
 * Checks that SanitizeLogText swaps control bytes for blanks, so that text from outside cannot
 * break a log line in two.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/LogTextInternal.h"

namespace velmora {
namespace {

// One blank replaces each byte, so CR LF gives two blanks and the length never changes.
TEST(SanitizeLogText, ControlBytesBecomeBlanks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DaVinci Resolve", "DaVinci Resolve"},
        {"host\nrender stage=fake", "host render stage=fake"},
        {"a\r\nb", "a  b"},
        {std::string("nul\0byte", 8), "nul byte"},
        {"tab\tbell\aescape\x1b[0m del\x7f", "tab bell escape [0m del "},
        {"Caf\xc3\xa9 \xe2\x80\xa8 kept", "Caf\xc3\xa9 \xe2\x80\xa8 kept"},  // UTF-8 stays intact
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(SanitizeLogText(input), expected);
    }
}

}  // namespace
}  // namespace velmora
