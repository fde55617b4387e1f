#pragma once

// Internal to the preset code: name rules, the presets file's key table, and the reader and
// writer of "presets-v1.json". Callers outside presets/ use VelmoraPreset.h and PresetStore.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Status.h"
#include "presets/VelmoraPreset.h"

namespace velmora::preset_format {

inline constexpr std::string_view kStoreSchema = "com.orrenby.Velmora.presets";
inline constexpr int kCurrentStoreVersion = 18;
inline constexpr std::size_t kMaxStoredPresets = 128;
inline constexpr std::size_t kMaxStoreBytes = 1048576;
inline constexpr std::size_t kMaxPresetNameBytes = 64;
inline constexpr int kMaxJsonDepth = 64;

// The six name rules, first failure wins (status 7). Kept with the record (VelmoraPreset.cpp).
Status ValidateName(std::string_view name);

// Byte order of names: the first differing byte decides as an unsigned value; a prefix sorts first.
bool PresetNameLess(std::string_view a, std::string_view b) noexcept;

// One operational key of the file: an int32 or double member of the record, or of its mask.
struct OperationalField {
    const char* key;
    bool integer;
    int32_t VelmoraPreset::*intMember;
    double VelmoraPreset::*doubleMember;
    int32_t FaceRegionMaskSettings::*maskIntMember;
    double FaceRegionMaskSettings::*maskDoubleMember;
};

inline constexpr std::size_t kOperationalFieldCount = 51;

// The 51 operational keys in the order the file writes them (schema order without
// "mask_overlay", "keyframe_manual" and "temporal_stabilize").
const std::vector<OperationalField>& OperationalFields();

int32_t& IntField(VelmoraPreset& preset, const OperationalField& field) noexcept;
int32_t IntField(const VelmoraPreset& preset, const OperationalField& field) noexcept;
double& DoubleField(VelmoraPreset& preset, const OperationalField& field) noexcept;
double DoubleField(const VelmoraPreset& preset, const OperationalField& field) noexcept;

// The text in double quotes with JSON escapes for the quote, the backslash and control bytes;
// other bytes, UTF-8 included, are copied unchanged.
std::string EscapeJsonString(std::string_view text);

// The format-18 text of the presets in the given order. Numbers use the classic locale; doubles
// are written with 17 significant digits so they read back exactly. May throw (allocation).
std::string SerializeStore(const std::vector<VelmoraPreset>& presets);

// Strict reader of every format version 1 to 18. On success `presets` is replaced by the file's
// presets sorted by name; on failure it is left unchanged.
Status ParseStore(std::string_view text, std::vector<VelmoraPreset>& presets);

}  // namespace velmora::preset_format
