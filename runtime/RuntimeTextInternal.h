#pragma once

// Small text helpers shared by the runtime sources (not part of the runtime's interface).

#include <string>
#include <string_view>

namespace velmora::inference::detail {

// Byte-wise lower-case copy as tolower does in the "C" locale: only ASCII letters change, whatever
// locale the host process has set.
inline std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace velmora::inference::detail
