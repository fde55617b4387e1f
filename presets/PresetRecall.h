#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

#include "presets/VelmoraPreset.h"

namespace velmora {

// Reads and writes one floating-point host parameter, keyframe-aware. Every member is required.
struct PresetRecallDoubleAdapter {
    std::function<double(double time)> valueAtTime;
    std::function<bool()> isAnimating;
    std::function<bool()> isAutoKeying;
    // True, with the key's time in keyTime, when a key lies exactly at the time.
    std::function<bool(double time, double& keyTime)> keyAtTime;
    std::function<void(double value)> setValue;
    std::function<void(double time, double value)> setValueAtTime;
    std::function<void(double time)> deleteKeyAtTime;
};

// Reads and writes one choice, integer or boolean host parameter.
struct PresetRecallIntegerAdapter {
    std::function<int32_t()> getValue;
    std::function<void(int32_t value)> setValue;
};

struct PresetRecallCallbacks {
    std::function<void(std::string_view name)> beginEditBlock;
    std::function<void()> endEditBlock;
    std::function<void(uint64_t bytes)> applyDecodedResultBudget;
    std::function<void()> reconcileHardwareSettings;
    // Returns the change generation of the recall.
    std::function<uint64_t()> notifyParameterChange;
};

struct PresetRecallOutcome {
    std::exception_ptr error;         // the first write's exception; empty on success
    bool rollbackIncomplete = false;  // a restoring write failed too
    uint64_t changeGeneration = 0;    // 0 when notifyParameterChange was not called
};

inline constexpr std::size_t kPresetRecallDoubleSlots = 41;
inline constexpr std::size_t kPresetRecallIntegerSlots = 36;
inline constexpr std::string_view kPresetRecallEditBlockName = "Recall Velmora Preset";

// Slot values of a preset. Double slots: the 25 face controls, then "mix",
// "uhd_detail_reprojection_blend", the four detection crops, "mask_expand", "mask_feather", the two
// motion smoothings, "motion_blur_shutter_angle", "keyframe_stabilizer", "keyframe_region_expand",
// "keyframe_region_softness", "plate_grain_mix", "automatic_placement_softness".
std::array<double, kPresetRecallDoubleSlots> PresetRecallDoubleValues(const VelmoraPreset& preset);

// Integer slots in recall order; slot 23 is "mask_overlay", always 0, so a recall hides the overlay.
std::array<int32_t, kPresetRecallIntegerSlots> PresetRecallIntegerValues(const VelmoraPreset& preset);

// Writes a valid preset into the host parameters at `time` as one edit: either every slot is
// written or, after the first failing write, every written slot is restored in reverse order.
// Throws std::invalid_argument for an incomplete adapter or callback record before any host call;
// host failures while taking the snapshot, opening the edit block or running the follow-up
// callbacks propagate. A failing write is returned in the outcome, not thrown.
PresetRecallOutcome ApplyPresetRecallTransaction(
    const VelmoraPreset& preset, double time, uint64_t decodedResultBudgetBytes,
    const std::array<PresetRecallDoubleAdapter, kPresetRecallDoubleSlots>& doubles,
    const std::array<PresetRecallIntegerAdapter, kPresetRecallIntegerSlots>& integers,
    const PresetRecallCallbacks& callbacks);

}  // namespace velmora
