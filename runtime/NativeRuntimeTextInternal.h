#pragma once

// Number formatting of the runtime registry's diagnostic lines (not part of its interface).

#include <charconv>
#include <string>

namespace velmora::native::runtime::detail {

// Fixed notation with six digits after the decimal point, whatever locale the host has set.
inline std::string FixedSix(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    if (result.ec != std::errc()) return "0.000000";
    return std::string(buffer, result.ptr);
}

}  // namespace velmora::native::runtime::detail
