#pragma once

#include <string>
#include <string_view>

namespace velmora::inference {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits. Safe on any thread. Throws
// std::runtime_error only when libsodium cannot be initialised.
std::string Sha256Hex(std::string_view bytes);

// Whether the text is a digest as Sha256Hex writes it: exactly 64 lower-case hexadecimal digits.
inline bool IsLowercaseSha256Hex(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace velmora::inference
