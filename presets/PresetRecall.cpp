/*
 * Writes one preset into the host's parameters as a single edit that either completes or is rolled
 * back. The preset is flattened into an array of doubles and an array of integers, and each slot
 * index pairs a value with the host adapter at the same index. The transaction checks the
 * adapters, snapshots each slot, opens the edit block and writes in the sequence WriteOrder gives.
 * A throwing write stops the loop, and the snapshots then drive the restore backwards through the
 * same sequence. The follow-up callbacks run after the edit block has been closed.
 */
#include "presets/PresetRecall.h"

#include <stdexcept>
#include <vector>

namespace velmora {
namespace {

// State of one double slot taken before the first write. It decides both how the recall writes the
// slot and how a rollback undoes it.
struct DoubleSnapshot {
    double previousValue = 0.0;
    bool wasAnimating = false;  // isAnimating itself, before auto-keying is considered
    bool animated = false;      // animating or auto-keying: the recall writes a key
    // When true, keyTime holds the existing key's own time and previousValue is that key's value,
    // so write and restore both address that key. When false, an animated slot gains a new key
    // that a rollback must delete.
    bool keyAtRecallTime = false;
    double keyTime = 0.0;
    bool applied = false;
};

struct IntegerSnapshot {
    // Integer slots have no keyframe handling: one plain value is read before the recall and
    // written back on rollback.
    int32_t previousValue = 0;
    bool applied = false;
};

// One step of the write order: a double or an integer slot.
struct Step {
    bool isDouble;
    std::size_t slot;
};

// Doubles and integers interleave: face controls, hardware choices, "mix", the next choices, the
// blend, the cache size, the remaining doubles, then the remaining integers.
std::vector<Step> WriteOrder() {
    // The order holds 77 steps, 41 doubles and 36 integers. A slot left out would never be
    // written, and one listed twice would be written twice, so new slots need both a larger count
    // and a place here.
    std::vector<Step> order;
    order.reserve(kPresetRecallDoubleSlots + kPresetRecallIntegerSlots);
    // Both bounds are inclusive: doubles(25, 25) adds exactly one step.
    auto doubles = [&](std::size_t first, std::size_t last) {
        for (std::size_t s = first; s <= last; ++s) order.push_back({true, s});
    };
    auto integers = [&](std::size_t first, std::size_t last) {
        for (std::size_t s = first; s <= last; ++s) order.push_back({false, s});
    };
    doubles(0, 24);
    integers(0, 3);
    doubles(25, 25);
    integers(4, 7);
    doubles(26, 26);
    // Integer slot 8 is decoded_pixel_cache_mb. It follows 25 + 4 + 1 + 4 + 1 = 35 earlier steps,
    // so it sits at index 35 of the order.
    integers(8, 8);
    doubles(27, 40);
    integers(9, 35);
    return order;
}

// An empty std::function throws when called, so a missing member has to be found before the host
// is touched, not halfway through the writes.
bool Complete(const PresetRecallDoubleAdapter& a) {
    return a.valueAtTime && a.isAnimating && a.isAutoKeying && a.keyAtTime && a.setValue && a.setValueAtTime &&
           a.deleteKeyAtTime;
}

// Closes the edit block when it leaves scope while armed; a failure to close is ignored.
class EditBlockGuard {
public:
    explicit EditBlockGuard(const PresetRecallCallbacks& callbacks) : callbacks_(callbacks) {}
    ~EditBlockGuard() { Close(); }
    EditBlockGuard(const EditBlockGuard&) = delete;
    EditBlockGuard& operator=(const EditBlockGuard&) = delete;
    void Arm() { armed_ = true; }
    void Close() noexcept {
        if (!armed_) return;
        // Disarming comes before the call, so the destructor does nothing after an explicit Close
        // and the block is not ended twice.
        armed_ = false;
        try {
            callbacks_.endEditBlock();
        } catch (...) {
        }
    }

private:
    // Held by reference: the callbacks must outlive the guard.
    const PresetRecallCallbacks& callbacks_;
    bool armed_ = false;
};

}  // namespace

std::array<double, kPresetRecallDoubleSlots> PresetRecallDoubleValues(const VelmoraPreset& p) {
    std::array<double, kPresetRecallDoubleSlots> v{};
    // The face controls fill the slots from 0 in the order of kFaceControlMembers. With 25 of them
    // the last is slot 24, directly before "mix" at 25.
    for (std::size_t i = 0; i < inference::kFaceControlCount; ++i) v[i] = p.face.*inference::kFaceControlMembers[i];
    v[25] = p.mix;
    v[26] = p.uhd_detail_reprojection_blend;
    v[27] = p.face_detection_crop_left;
    v[28] = p.face_detection_crop_right;
    v[29] = p.face_detection_crop_top;
    v[30] = p.face_detection_crop_bottom;
    v[31] = p.mask.expand;
    v[32] = p.mask.feather;
    v[33] = p.mouth_motion_smoothing;
    v[34] = p.eye_motion_smoothing;
    v[35] = p.motion_blur_shutter_angle;
    v[36] = p.keyframe_stabilizer;
    v[37] = p.keyframe_region_expand;
    v[38] = p.keyframe_region_softness;
    v[39] = p.plate_grain_mix;
    v[40] = p.automatic_placement_softness;
    return v;
}

std::array<int32_t, kPresetRecallIntegerSlots> PresetRecallIntegerValues(const VelmoraPreset& p) {
    // The position in this list is the slot number and must match the caller's adapter array.
    // Inserting or dropping an entry shifts every later slot, and a list that is too short still
    // compiles, with zeros at its end.
    return {
        p.input_encoding,
        p.inference_backend,
        p.gpu_device,
        p.cuda_failure_policy,
        p.no_face_behavior,
        p.temporal_consistency,
        p.uhd_detail_reprojection,
        p.uhd_detail_temporal_denoise,
        p.decoded_pixel_cache_mb,
        p.face_selection,
        p.show_face_detectable_region,
        p.preview_policy,
        p.manual_preview_tier,
        p.detail_consistency,
        p.mask.mode,
        p.mask.eyeLeft,
        p.mask.eyeRight,
        p.mask.brows,
        p.mask.nose,
        p.mask.mouth,
        p.mask.cheeks,
        p.mask.jaw,
        p.mask.forehead,
        0,  // "mask_overlay"
        p.generated_feature_detail,
        p.uhd_mouth_pixels,
        p.uhd_eye_pixels,
        p.mask.output,
        p.motion_blur,
        p.keyframe_interval,
        p.keyframe_offset,
        p.keyframe_placement,
        p.keyframe_region,
        p.automatic_mouth_source,
        p.keyframe_small_faces,
        p.frame_edge_fill,
    };
}

PresetRecallOutcome ApplyPresetRecallTransaction(
    const VelmoraPreset& preset, double time, uint64_t decodedResultBudgetBytes,
    const std::array<PresetRecallDoubleAdapter, kPresetRecallDoubleSlots>& doubles,
    const std::array<PresetRecallIntegerAdapter, kPresetRecallIntegerSlots>& integers,
    const PresetRecallCallbacks& callbacks) {
    for (const PresetRecallDoubleAdapter& a : doubles) {
        if (!Complete(a)) throw std::invalid_argument("Preset recall double adapter is incomplete");
    }
    for (const PresetRecallIntegerAdapter& a : integers) {
        if (!a.getValue || !a.setValue) throw std::invalid_argument("Preset recall integer adapter is incomplete");
    }
    if (!callbacks.beginEditBlock || !callbacks.endEditBlock || !callbacks.applyDecodedResultBudget ||
        !callbacks.reconcileHardwareSettings || !callbacks.notifyParameterChange) {
        throw std::invalid_argument("Preset recall callbacks are incomplete");
    }

    // Both value arrays are built before the snapshot, so the write loop only has to look up a
    // slot.
    const std::array<double, kPresetRecallDoubleSlots> doubleValues = PresetRecallDoubleValues(preset);
    const std::array<int32_t, kPresetRecallIntegerSlots> integerValues = PresetRecallIntegerValues(preset);

    // Snapshot before any write; a host failure here propagates with nothing written.
    std::array<DoubleSnapshot, kPresetRecallDoubleSlots> doubleSnapshots{};
    for (std::size_t s = 0; s < kPresetRecallDoubleSlots; ++s) {
        DoubleSnapshot& snap = doubleSnapshots[s];
        const PresetRecallDoubleAdapter& a = doubles[s];
        snap.previousValue = a.valueAtTime(time);
        snap.wasAnimating = a.isAnimating();
        snap.animated = snap.wasAnimating || a.isAutoKeying();
        if (snap.animated) {
            snap.keyAtRecallTime = a.keyAtTime(time, snap.keyTime);
            // The key may report a time slightly different from the requested one. The value is
            // read again at the key's own time because a rollback writes it back there.
            if (snap.keyAtRecallTime) snap.previousValue = a.valueAtTime(snap.keyTime);
        }
    }
    std::array<IntegerSnapshot, kPresetRecallIntegerSlots> integerSnapshots{};
    for (std::size_t s = 0; s < kPresetRecallIntegerSlots; ++s)
        integerSnapshots[s].previousValue = integers[s].getValue();

    PresetRecallOutcome outcome;
    // This call is outside the try block: if it throws, no write has happened and there is no
    // opened block to close.
    callbacks.beginEditBlock(kPresetRecallEditBlockName);

    const std::vector<Step> order = WriteOrder();
    std::size_t attempted = 0;
    try {
        for (const Step& step : order) {
            // Counted before the write, so a step that throws is part of the rollback. If the
            // third write fails, attempted is 3 and the restore visits steps 2, 1 and 0.
            ++attempted;
            if (step.isDouble) {
                DoubleSnapshot& snap = doubleSnapshots[step.slot];
                // Set before the host call because a setter that throws may already have changed
                // the parameter.
                snap.applied = true;
                const double value = doubleValues[step.slot];
                // An animated slot gets a key, replacing the existing one at its own time or
                // adding one at the recall time. Other slots get a plain value, which leaves them
                // without keys.
                if (snap.animated) {
                    doubles[step.slot].setValueAtTime(snap.keyAtRecallTime ? snap.keyTime : time, value);
                } else {
                    doubles[step.slot].setValue(value);
                }
            } else {
                integerSnapshots[step.slot].applied = true;
                integers[step.slot].setValue(integerValues[step.slot]);
            }
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }

    if (outcome.error) {
        EditBlockGuard guard(callbacks);
        guard.Arm();
        // Each restoring write has its own try block, so one failure is recorded and the remaining
        // slots are still restored.
        auto restore = [&](auto&& write) {
            try {
                write();
            } catch (...) {
                outcome.rollbackIncomplete = true;
            }
        };
        for (std::size_t k = attempted; k-- > 0;) {
            const Step& step = order[k];
            if (step.isDouble) {
                const DoubleSnapshot& snap = doubleSnapshots[step.slot];
                if (!snap.applied) continue;
                const PresetRecallDoubleAdapter& a = doubles[step.slot];
                if (!snap.animated) {
                    restore([&] { a.setValue(snap.previousValue); });
                } else if (snap.keyAtRecallTime) {
                    restore([&] { a.setValueAtTime(snap.keyTime, snap.previousValue); });
                } else {
                    // No key existed here before, so removing the new one hands the value back to
                    // the parameter's other keys.
                    restore([&] { a.deleteKeyAtTime(time); });
                    // The key that was deleted may have been the parameter's only one (auto-keying
                    // created it); put the previous static value back as well.
                    if (!snap.wasAnimating) restore([&] { a.setValue(snap.previousValue); });
                }
            } else {
                const IntegerSnapshot& snap = integerSnapshots[step.slot];
                if (!snap.applied) continue;
                restore([&] { integers[step.slot].setValue(snap.previousValue); });
            }
        }
        // Closed explicitly so that the edit block has ended before notifyParameterChange runs
        // below.
        guard.Close();
    } else {
        try {
            callbacks.endEditBlock();
        } catch (...) {
        }
    }

    if (!outcome.error) {
        // The budget and the hardware settings are brought up to date before the change is
        // announced. After a failed write neither is touched.
        callbacks.applyDecodedResultBudget(decodedResultBudgetBytes);
        callbacks.reconcileHardwareSettings();
        outcome.changeGeneration = callbacks.notifyParameterChange();
    } else if (attempted > 0) {
        // The parameters were written and then restored, so the change is still announced and the
        // outcome carries a generation next to the error.
        outcome.changeGeneration = callbacks.notifyParameterChange();
    }
    return outcome;
}

}  // namespace velmora
