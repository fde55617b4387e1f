#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora {

// One face control: an animated double shown under one of the five face groups.
// `defaultValue` is the row's default; the slider range is [min, max], typed values may go
// as far as [hardMin, hardMax].
struct FaceParameterSpec {
    const char* id;
    const char* label;
    const char* group;
    double min;
    double max;
    double defaultValue;
    double increment;
    double hardMin;
    double hardMax;
};

enum class OperationalParameterKind : int32_t {
    Choice = 0,
    Double = 1,
    Integer = 2,
    Boolean = 3,
};

// "choice", "double", "integer", "boolean"; "unknown" for a value outside the enumeration.
const char* OperationalParameterKindName(OperationalParameterKind kind) noexcept;

// One operational setting. For a choice min is 0 and max the last option index; the
// default of a choice is an option index and that of a boolean 0 or 1.
struct OperationalParameterSpec {
    const char* id;
    const char* label;
    OperationalParameterKind kind;
    double min;
    double max;
    double defaultValue;
    bool animates;
};

inline constexpr std::size_t kFaceParameterCount = 25;
inline constexpr std::size_t kOperationalParameterCount = 54;

using FaceParameterTable = std::array<FaceParameterSpec, kFaceParameterCount>;
using OperationalParameterTable = std::array<OperationalParameterSpec, kOperationalParameterCount>;

// The 25 face controls in the order of the members of inference::VelmoraParameters.
const FaceParameterTable& FaceParameterSchema() noexcept;

// The 54 operational settings. Row numbers are stable.
const OperationalParameterTable& OperationalParameterSchema() noexcept;

// Row lookups by identifier; nullptr when no row has that identifier.
const FaceParameterSpec* FindFaceParameter(std::string_view id) noexcept;
const OperationalParameterSpec* FindOperationalParameter(std::string_view id) noexcept;

}  // namespace velmora
