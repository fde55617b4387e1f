#pragma once

#include <string>
#include <string_view>

namespace velmora::inference {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits. Safe on any thread. Throws
// std::runtime_error only when libsodium cannot be initialised.
std::string Sha256Hex(std::string_view bytes);

}  // namespace velmora::inference
