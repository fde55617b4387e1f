// The preset controls of the instance's page: naming the preset to save after the selection,
// saving the current settings into the per-user store, recalling a preset into the host parameters
// as one undoable edit, deleting a user preset and rebuilding the selection's options. They run for
// user edits only (the parameter change dispatch filters the rest) and report every problem to the
// user as a host warning.

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "inference/DecodedResultCache.h"
#include "install/PlatformDirectories.h"
#include "plugin/PresetLibraryCacheInternal.h"
#include "plugin/VelmoraPluginInternal.h"
#include "presets/PresetRecall.h"
#include "presets/PresetStore.h"

namespace {

// Recall and delete share both texts. They are views, so the call sites build a std::string for
// the report.
constexpr std::string_view kSelectPresetFirst = "Select a Velmora preset before using this action.";
constexpr std::string_view kPresetNoLongerExists = "The selected Velmora preset no longer exists.";

bool IsPresetNameBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only space, tab, line feed and carriage return count as blanks; vertical tab and form feed stay.
std::string TrimPresetName(std::string_view name) {
    // The range [first, last) shrinks from both ends and inner blanks stay. For "  Soft look\t"
    // (12 characters) first stops at 2 and last at 11, so substr(2, 9) gives "Soft look". An
    // all-blank name moves first up to last, the second loop does not run, and the result is
    // empty.
    std::size_t first = 0;
    std::size_t last = name.size();
    while (first < last && IsPresetNameBlank(name[first])) ++first;
    while (last > first && IsPresetNameBlank(name[last - 1])) --last;
    return std::string(name.substr(first, last - first));
}

// Holds the settings mutex while a command reads or writes the parameter set as a whole, and names
// the holding thread so that its own parameter reads skip the mutex.
class ScopedPresetSettingsWrite {
public:
    // lock_ is declared before writer_ and the id is stored in the body, so the mutex is already
    // held when this thread is named as the writer. The constructor blocks until the mutex is
    // free, and std::mutex is not recursive, so a thread must not nest two of these scopes on one
    // mutex.
    ScopedPresetSettingsWrite(std::mutex& mutex, std::atomic<std::thread::id>& writer) : lock_(mutex), writer_(writer) {
        writer_.store(std::this_thread::get_id());
    }
    // The body runs before lock_ is destroyed, so the id is cleared while the mutex is still held.
    // Clearing it after the unlock could wipe the id of the next holder. A default-constructed id
    // equals that of no running thread.
    ~ScopedPresetSettingsWrite() { writer_.store(std::thread::id()); }
    ScopedPresetSettingsWrite(const ScopedPresetSettingsWrite&) = delete;
    ScopedPresetSettingsWrite& operator=(const ScopedPresetSettingsWrite&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    std::atomic<std::thread::id>& writer_;
};

// Closes the recall's host edit block on every exit; a failure to close it is not the user's
// problem and is dropped.
class RecallEditBlock {
public:
    explicit RecallEditBlock(std::function<void()> end) : end_(std::move(end)) {}
    // Destructors are noexcept by default, so an exception leaving this one would end the process,
    // also while another exception is unwinding the recall. Hence the catch-all.
    ~RecallEditBlock() {
        try {
            end_();
        } catch (...) {
        }
    }
    RecallEditBlock(const RecallEditBlock&) = delete;
    RecallEditBlock& operator=(const RecallEditBlock&) = delete;

private:
    std::function<void()> end_;
};

// Sets a flag for a scope and puts its previous value back on every exit.
class ScopedFlag {
public:
    // saved_ copies the flag before the body raises it, which makes nesting work: an inner scope
    // saves true and puts true back, and only the outermost one returns the flag to false.
    explicit ScopedFlag(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
    ~ScopedFlag() { flag_ = saved_; }
    ScopedFlag(const ScopedFlag&) = delete;
    ScopedFlag& operator=(const ScopedFlag&) = delete;

private:
    // A reference, so the flag has to outlive the scope.
    bool& flag_;
    bool saved_;
};

// ---- Recall adapters over the instance's parameters ---------------------------------------------
// Each callback keeps the parameter pointer; the parameters outlive every recall.

velmora::PresetRecallDoubleAdapter MakePresetRecallDoubleAdapter(OFX::DoubleParam* param) {
    // Wraps one host parameter in callbacks, so that the recall can read, write and undo it
    // without knowing its OFX type. The lambdas copy the raw pointer and own nothing.
    velmora::PresetRecallDoubleAdapter adapter;
    adapter.valueAtTime = [param](double time) {
        double value = 0.0;
        param->getValueAtTime(time, value);
        return value;
    };
    adapter.isAnimating = [param] { return param->getIsAnimating(); };
    adapter.isAutoKeying = [param] { return param->getIsAutoKeying(); };
    // Finds out whether a key exists at the given time. A negative index means there is none, and
    // keyTime is then left untouched. On success keyTime gets the key's own time as the host
    // stores it, which the caller should use instead of assuming it equals the requested one.
    adapter.keyAtTime = [param](double time, double& keyTime) {
        const int index = param->getKeyIndex(time, OFX::eKeySearchNear);
        if (index < 0) return false;
        keyTime = param->getKeyTime(index);
        return true;
    };
    adapter.setValue = [param](double value) { param->setValue(value); };
    adapter.setValueAtTime = [param](double time, double value) { param->setValueAtTime(time, value); };
    adapter.deleteKeyAtTime = [param](double time) { param->deleteKeyAtTime(time); };
    return adapter;
}

// Overload resolution prefers this non-template function for check boxes. The template below would
// pass an int to getValue(bool&), which does not compile. Values become exactly 0 or 1 on reading,
// and any non-zero integer writes true.
velmora::PresetRecallIntegerAdapter MakePresetRecallIntegerAdapter(OFX::BooleanParam* param) {
    velmora::PresetRecallIntegerAdapter adapter;
    adapter.getValue = [param] {
        bool value = false;
        param->getValue(value);
        return static_cast<int32_t>(value ? 1 : 0);
    };
    adapter.setValue = [param](int32_t value) { param->setValue(value != 0); };
    return adapter;
}

// Serves the parameter types whose getValue fills an int. For a choice parameter that integer is
// the option's index, so recalling it relies on the order of the options.
template <class Param>
velmora::PresetRecallIntegerAdapter MakePresetRecallIntegerAdapter(Param* param) {
    velmora::PresetRecallIntegerAdapter adapter;
    adapter.getValue = [param] {
        int value = 0;
        param->getValue(value);
        return static_cast<int32_t>(value);
    };
    adapter.setValue = [param](int32_t value) { param->setValue(static_cast<int>(value)); };
    return adapter;
}

// Compares names exactly, case included, and returns the first match or null. The pointer refers
// into the caller's vector and is valid only until that vector changes or dies, which is why the
// recall copies the preset at once.
const velmora::VelmoraPreset* FindPresetByName(const std::vector<velmora::VelmoraPreset>& presets,
                                               const std::string& name) {
    for (const velmora::VelmoraPreset& preset : presets) {
        if (preset.name == name) return &preset;
    }
    return nullptr;
}

// The user presets changed on disk: the next load of any instance reads the store again. Without a
// cache there is nothing to mark.
void MarkUserPresetLibraryStale() noexcept {
    // When this runs the store has already been asked to change, so a failure to mark the cache
    // must not replace the command's own result. The function is noexcept, so an escaping
    // exception would also terminate.
    try {
        InvalidateUserPresetLibrary();
    } catch (...) {
    }
}

}  // namespace

// Option 0 stands for no preset, and the presets follow in presetLibrary_ order from 1. With five
// presets, index 3 yields presetLibrary_[2], while 0, 6 or a negative index yields an empty
// string, which the callers treat as no selection. The options and presetLibrary_ must therefore
// stay in step.
std::string VelmoraPlugin::SelectedPresetName() const {
    const int index = presetSelection_->getValue();
    if (index >= 1 && static_cast<std::size_t>(index) <= presetLibrary_.size()) {
        return presetLibrary_[static_cast<std::size_t>(index) - 1].name;
    }
    return {};
}

// Copies the selected preset's name into the name field, so that a following save targets that
// preset. No setting is applied here; that takes the recall command. With no preset selected, the
// text already typed is kept.
void VelmoraPlugin::ApplyPresetSelection() {
    const std::string name = SelectedPresetName();
    if (!name.empty()) {
        // While the flag is up, changedParam returns before it classifies a change, so this write
        // is not handled as an edit.
        ScopedFlag updating(presetUiUpdating_);
        presetName_->setValue(name);
    }
    velmora::WriteDiagnosticLogLine(std::string("preset selection changed selected=") +
                                    (name.empty() ? "false" : "true"));
}

// Maps the control to its command and is the last stop for exceptions, which become a user
// warning. The scope guards inside the commands have unwound by the time a handler runs, so the
// mutex is free, the edit block closed and the flag restored when the warning is shown. An
// unlisted name does nothing.
void VelmoraPlugin::RunPresetCommand(const std::string& paramName, double time) {
    try {
        if (paramName == "preset_save") {
            SavePresetCommand(time);
        } else if (paramName == "preset_recall") {
            RecallPresetCommand(time);
        } else if (paramName == "preset_delete") {
            DeletePresetCommand();
        } else if (paramName == "preset_refresh") {
            // The argument is evaluated first, so the index is still resolved against the library
            // the user chose from, before the options are rebuilt.
            RefreshPresetOptions(SelectedPresetName());
        }
    } catch (const std::exception& error) {
        ReportPresetError(std::string("Velmora preset action failed: ") + error.what());
    } catch (...) {
        ReportPresetError("Velmora preset action failed.");
    }
}

// Builds a preset from the values at the given time, validates it, writes it to the store and then
// rebuilds the options. An animated control is saved as its single value at that time, not as a
// curve.
void VelmoraPlugin::SavePresetCommand(double time) {
    velmora::PresetStore store(velmora::UserPresetFile(), {});
    const std::string name = TrimPresetName(presetName_->getValue());

    // Starting from the defaults gives a defined value to any field the block below does not set.
    velmora::VelmoraPreset preset = velmora::DefaultVelmoraPreset(name);
    {
        // The lock covers the reads alone, so the values form one consistent set. It ends with the
        // braces, before the validation, the file write and any warning.
        ScopedPresetSettingsWrite settings(settingsMutex, presetWriterThread_);
        for (std::size_t i = 0; i < kFaceControlCount; ++i) {
            // faceParams_ and kFaceControlMembers are matched by index alone. Reordering one
            // without the other would still compile and would save each moved control's value
            // under another control's field.
            preset.face.*velmora::inference::kFaceControlMembers[i] = faceParams_[i]->getValueAtTime(time);
        }
        const OperationalParams& p = params_;
        preset.input_encoding = p.inputEncoding->getValue();
        preset.inference_backend = p.inferenceBackend->getValue();
        preset.gpu_device = p.gpuDevice->getValue();
        preset.cuda_failure_policy = p.cudaFailurePolicy->getValue();
        preset.mix = p.mix->getValueAtTime(time);
        preset.no_face_behavior = p.noFaceBehavior->getValue();
        preset.temporal_consistency = p.temporalConsistency->getValue();
        preset.uhd_detail_reprojection = p.uhdDetailReprojection->getValue();
        preset.generated_feature_detail = p.generatedFeatureDetail->getValue();
        preset.uhd_mouth_pixels = p.uhdMouthPixels->getValue();
        preset.automatic_mouth_source = p.automaticMouthSource->getValue();
        preset.frame_edge_fill = p.frameEdgeFill->getValue();
        preset.plate_grain_mix = p.plateGrainMix->getValue();
        preset.automatic_placement_softness = p.automaticPlacementSoftness->getValue();
        preset.uhd_eye_pixels = p.uhdEyePixels->getValue();
        preset.uhd_detail_temporal_denoise = p.uhdDetailTemporalDenoise->getValue();
        preset.uhd_detail_reprojection_blend = p.uhdDetailReprojectionBlend->getValueAtTime(time);
        preset.decoded_pixel_cache_mb = p.decodedPixelCacheMb->getValue();
        preset.face_selection = p.faceSelection->getValue();
        preset.face_detection_crop_left = p.faceDetectionCropLeft->getValueAtTime(time);
        preset.face_detection_crop_right = p.faceDetectionCropRight->getValueAtTime(time);
        preset.face_detection_crop_top = p.faceDetectionCropTop->getValueAtTime(time);
        preset.face_detection_crop_bottom = p.faceDetectionCropBottom->getValueAtTime(time);
        // Check boxes are stored as the integers 0 and 1, the same form the recall's integer
        // adapters exchange.
        preset.show_face_detectable_region = p.showFaceDetectableRegion->getValue() ? 1 : 0;
        preset.preview_policy = p.previewPolicy->getValue();
        preset.manual_preview_tier = p.manualPreviewTier->getValue();
        preset.detail_consistency = p.detailConsistency->getValue();
        preset.mouth_motion_smoothing = p.mouthMotionSmoothing->getValueAtTime(time);
        preset.eye_motion_smoothing = p.eyeMotionSmoothing->getValueAtTime(time);
        preset.mask = ReadMaskSettings(time);
        preset.motion_blur = p.motionBlur->getValue();
        preset.motion_blur_shutter_angle = p.motionBlurShutterAngle->getValueAtTime(time);
        preset.keyframe_stabilizer = p.keyframeStabilizer->getValueAtTime(time);
        preset.keyframe_interval = p.keyframeInterval->getValue();
        preset.keyframe_offset = p.keyframeOffset->getValue();
        preset.keyframe_small_faces = p.keyframeSmallFaces->getValue() ? 1 : 0;
        preset.keyframe_placement = p.keyframePlacement->getValue();
        preset.keyframe_region = p.keyframeRegion->getValue();
        preset.keyframe_region_expand = p.keyframeRegionExpand->getValueAtTime(time);
        preset.keyframe_region_softness = p.keyframeRegionSoftness->getValueAtTime(time);
    }

    // Validation comes before the store is touched, so a rejected preset leaves the saved library
    // as it was.
    const velmora::Status valid = velmora::ValidateVelmoraPreset(preset);
    if (!valid.ok()) {
        ReportPresetError("Cannot save Velmora preset: " + valid.message);
        return;
    }
    const velmora::Status stored = store.Upsert(preset);
    // Marked before the status is looked at, so that even after a failed write the next load reads
    // the file instead of relying on the cached list. It also has to precede the options refresh,
    // which could otherwise show the library from before the save.
    MarkUserPresetLibraryStale();
    if (!stored.ok()) {
        ReportPresetError("Cannot save Velmora preset: " + stored.message);
        return;
    }
    RefreshPresetOptions(name);
    velmora::WriteDiagnosticLogLine("preset saved name_bytes=" + std::to_string(name.size()));
}

// Works in three stages. The preset is found, copied and checked while nothing has been changed
// yet; then all parameters are written as one transaction inside a host edit block; finally the
// controls and caches that changedParam would have handled are brought up to date. A failure in
// the first stage leaves no undo entry.
void VelmoraPlugin::RecallPresetCommand(double time) {
    velmora::PresetStore store(velmora::UserPresetFile(), {});
    const std::string name = SelectedPresetName();
    if (name.empty()) {
        ReportPresetError(std::string(kSelectPresetFirst));
        return;
    }

    velmora::VelmoraPreset preset;
    // Built-in presets come from the library in memory. User presets are loaded again, because
    // another instance may have changed or deleted them since this instance's options were built.
    if (velmora::IsBuiltInVelmoraPresetName(name)) {
        const velmora::VelmoraPreset* found = FindPresetByName(presetLibrary_, name);
        if (found == nullptr) {
            ReportPresetError("The selected built-in Velmora preset is unavailable.");
            return;
        }
        preset = *found;
    } else {
        std::vector<velmora::VelmoraPreset> userPresets;
        const velmora::Status loaded = LoadUserPresetLibrary(userPresets);
        if (!loaded.ok()) {
            ReportPresetError("Cannot recall Velmora preset: " + loaded.message);
            return;
        }
        const velmora::VelmoraPreset* found = FindPresetByName(userPresets, name);
        if (found == nullptr) {
            ReportPresetError(std::string(kPresetNoLongerExists));
            return;
        }
        // The copy is needed because userPresets ends with this branch and the pointer with it.
        preset = *found;
    }

    const velmora::Status valid = velmora::ValidateVelmoraPreset(preset);
    if (!valid.ok()) {
        ReportPresetError("Cannot recall Velmora preset: " + valid.message);
        return;
    }
    // Converting the cache size here turns an out-of-range value into a plain refusal. Found
    // inside the transaction, it would call for a rollback.
    uint64_t budgetBytes = 0;
    const velmora::Status budget =
        velmora::inference::DecodedResultCacheBytesForMegabytes(preset.decoded_pixel_cache_mb, budgetBytes);
    if (!budget.ok()) {
        ReportPresetError("Cannot apply preset cache size: " + budget.message);
        return;
    }

    // These outlive the block below because the comparison with the recalled values happens after
    // the mutex and the edit block are released. The insets are kept in the order left, right,
    // top, bottom.
    int previousFaceSelection = 0;
    std::array<double, 4> previousInsets{};
    velmora::PresetRecallOutcome outcome;
    {
        // Destroyed in reverse: the settings mutex is released, then the edit block closes, then
        // the flag is restored.
        ScopedFlag updating(presetUiUpdating_);
        // Called before the guard exists: if the host throws here, no endEditBlock is sent for a
        // block that never opened.
        beginEditBlock(std::string(velmora::kPresetRecallEditBlockName));
        RecallEditBlock editBlock([this] { endEditBlock(); });
        // Taken last and so released first, which means endEditBlock runs without the mutex. A
        // host that calls back into the instance while closing the block then does not meet a
        // mutex held by its own thread.
        ScopedPresetSettingsWrite settings(settingsMutex, presetWriterThread_);

        OperationalParams& p = params_;
        // Must be read before the transaction, which overwrites these parameters.
        previousFaceSelection = p.faceSelection->getValue();
        previousInsets = {p.faceDetectionCropLeft->getValueAtTime(time), p.faceDetectionCropRight->getValueAtTime(time),
                          p.faceDetectionCropTop->getValueAtTime(time),
                          p.faceDetectionCropBottom->getValueAtTime(time)};

        // Slots are matched to preset fields by position, as the adapters built here carry no
        // parameter name. The face controls fill the first kFaceControlCount slots and
        // doubleParams the rest, so p.mix sits at kFaceControlCount + 0 and
        // p.automaticPlacementSoftness, the sixteenth entry, at kFaceControlCount + 15.
        std::array<velmora::PresetRecallDoubleAdapter, velmora::kPresetRecallDoubleSlots> doubles;
        for (std::size_t i = 0; i < kFaceControlCount; ++i) doubles[i] = MakePresetRecallDoubleAdapter(faceParams_[i]);
        OFX::DoubleParam* const doubleParams[] = {
            p.mix,
            p.uhdDetailReprojectionBlend,
            p.faceDetectionCropLeft,
            p.faceDetectionCropRight,
            p.faceDetectionCropTop,
            p.faceDetectionCropBottom,
            p.maskExpand,
            p.maskFeather,
            p.mouthMotionSmoothing,
            p.eyeMotionSmoothing,
            p.motionBlurShutterAngle,
            p.keyframeStabilizer,
            p.keyframeRegionExpand,
            p.keyframeRegionSoftness,
            p.plateGrainMix,
            p.automaticPlacementSoftness,
        };
        // Catches a missing or extra entry at compile time, but not two swapped ones: the order
        // must be kept by hand in line with the recall's slots.
        static_assert(kFaceControlCount + std::size(doubleParams) == velmora::kPresetRecallDoubleSlots);
        for (std::size_t i = 0; i < std::size(doubleParams); ++i) {
            doubles[kFaceControlCount + i] = MakePresetRecallDoubleAdapter(doubleParams[i]);
        }

        // Position matters here too: counted from 0, the eight mask regions take slots 15 to 22
        // and the overlay slot 23. Too many entries fail to compile, but too few are accepted and
        // leave the last adapters without callbacks, so a new slot needs its entry here at the
        // same time.
        const std::array<velmora::PresetRecallIntegerAdapter, velmora::kPresetRecallIntegerSlots> integers = {
            MakePresetRecallIntegerAdapter(p.inputEncoding),
            MakePresetRecallIntegerAdapter(p.inferenceBackend),
            MakePresetRecallIntegerAdapter(p.gpuDevice),
            MakePresetRecallIntegerAdapter(p.cudaFailurePolicy),
            MakePresetRecallIntegerAdapter(p.noFaceBehavior),
            MakePresetRecallIntegerAdapter(p.temporalConsistency),
            MakePresetRecallIntegerAdapter(p.uhdDetailReprojection),
            MakePresetRecallIntegerAdapter(p.uhdDetailTemporalDenoise),
            MakePresetRecallIntegerAdapter(p.decodedPixelCacheMb),
            MakePresetRecallIntegerAdapter(p.faceSelection),
            MakePresetRecallIntegerAdapter(p.showFaceDetectableRegion),
            MakePresetRecallIntegerAdapter(p.previewPolicy),
            MakePresetRecallIntegerAdapter(p.manualPreviewTier),
            MakePresetRecallIntegerAdapter(p.detailConsistency),
            MakePresetRecallIntegerAdapter(p.maskMode),
            MakePresetRecallIntegerAdapter(maskRegions_[0]),
            MakePresetRecallIntegerAdapter(maskRegions_[1]),
            MakePresetRecallIntegerAdapter(maskRegions_[2]),
            MakePresetRecallIntegerAdapter(maskRegions_[3]),
            MakePresetRecallIntegerAdapter(maskRegions_[4]),
            MakePresetRecallIntegerAdapter(maskRegions_[5]),
            MakePresetRecallIntegerAdapter(maskRegions_[6]),
            MakePresetRecallIntegerAdapter(maskRegions_[7]),
            MakePresetRecallIntegerAdapter(maskOverlay_),
            MakePresetRecallIntegerAdapter(p.generatedFeatureDetail),
            MakePresetRecallIntegerAdapter(p.uhdMouthPixels),
            MakePresetRecallIntegerAdapter(p.uhdEyePixels),
            MakePresetRecallIntegerAdapter(p.maskOutput),
            MakePresetRecallIntegerAdapter(p.motionBlur),
            MakePresetRecallIntegerAdapter(p.keyframeInterval),
            MakePresetRecallIntegerAdapter(p.keyframeOffset),
            MakePresetRecallIntegerAdapter(p.keyframePlacement),
            MakePresetRecallIntegerAdapter(p.keyframeRegion),
            MakePresetRecallIntegerAdapter(p.automaticMouthSource),
            MakePresetRecallIntegerAdapter(p.keyframeSmallFaces),
            MakePresetRecallIntegerAdapter(p.frameEdgeFill),
        };

        // Taken before any write and copied into the callback below, which needs the old values to
        // tell whether the hardware choice really changed.
        const int hardwareBefore[3] = {p.inferenceBackend->getValue(), p.gpuDevice->getValue(),
                                       p.cudaFailurePolicy->getValue()};

        velmora::PresetRecallCallbacks callbacks;
        // The instance's own edit block encloses the whole recall.
        callbacks.beginEditBlock = [](std::string_view) {};
        // Empty as well, since RecallEditBlock sends the one endEditBlock that matches the begin
        // above.
        callbacks.endEditBlock = [] {};
        // The budget has to be applied through this callback: with presetUiUpdating_ set,
        // changedParam returns before its decoded_pixel_cache_mb branch.
        callbacks.applyDecodedResultBudget = [this](uint64_t bytes) { SetDecodedResultBudget(bytes); };
        // The fallback state is cleared whenever this runs, but a hardware change is noted only if
        // one of the three values differs. It compares what the host holds at the time of the
        // call, not what the preset asks for, so values already put back count as unchanged.
        callbacks.reconcileHardwareSettings = [this, &p, hardwareBefore] {
            hardwareFallback.Clear();
            if (p.inferenceBackend->getValue() != hardwareBefore[0] || p.gpuDevice->getValue() != hardwareBefore[1] ||
                p.cudaFailurePolicy->getValue() != hardwareBefore[2]) {
                NoteHardwareParameterChange();
            }
        };
        // Stands in for the announcements per parameter that the flag suppresses, so the recall is
        // reported to the edit tracker as one change instead of one for each parameter written.
        callbacks.notifyParameterChange = [this, time] {
            return editTracker.NotifyUserParameterChange(false, false, time, false);
        };

        outcome = velmora::ApplyPresetRecallTransaction(preset, time, budgetBytes, doubles, integers, callbacks);
    }

    // Handled only after the block above has ended, so the warning appears with the mutex free and
    // the edit block closed. The return skips the synchronisation and cache clearing that belong
    // to a successful recall.
    if (outcome.error) {
        std::string message = "Preset recall failed";
        try {
            // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach its
            // text.
            std::rethrow_exception(outcome.error);
        } catch (const std::exception& error) {
            message += std::string(": ") + error.what();
        } catch (...) {
            message += " with an unknown host error";
        }
        // Each ending starts with a full stop and the last append closes the sentence: an error
        // text of "bad value" gives "Preset recall failed: bad value. The previous settings were
        // restored."
        message += outcome.rollbackIncomplete
                       ? ". The host also rejected part of the automatic rollback; use Undo to restore the single "
                         "preset edit block"
                       : ". The previous settings were restored";
        message += ".";
        ReportPresetError(message);
        return;
    }

    // changedParam normally makes these calls for single parameters, but it returned early during
    // the recall. They run once here, when all values are in place and the flag has its previous
    // value back.
    SynchronizeMaskUi();
    SynchronizeGeneratedDetailPackUi();
    SynchronizeKeyframeStatusUi();
    // Either store may be absent, hence the null checks.
    if (lastVisible) lastVisible->Clear();
    if (maskPreviews) maskPreviews->Clear();
    RefreshPresetOptions(name);

    // Exact comparison is enough, since the only question is whether any inset moved. If just the
    // left one goes from 0.0 to 0.1, the result is true.
    const bool insetsChanged =
        preset.face_detection_crop_left != previousInsets[0] || preset.face_detection_crop_right != previousInsets[1] ||
        preset.face_detection_crop_top != previousInsets[2] || preset.face_detection_crop_bottom != previousInsets[3];
    // New insets drop the tracking solutions, a new face selection only the selections; the
    // renderer invalidates the rest of the face analysis either way.
    if (insetsChanged) {
        // One inset's name stands for all four. When the face selection changed as well, this call
        // alone is made, as it covers more than the selection's.
        InvalidateForParameterChange("face_detection_crop_left");
    } else if (preset.face_selection != previousFaceSelection) {
        InvalidateForParameterChange("face_selection");
    }

    ResetAdaptivePreviewFull();
    // Cleared a second time so that anything stored since the first clear, for instance by a
    // render that was still running, does not outlast the invalidation and the preview reset.
    if (lastVisible) lastVisible->Clear();
    if (maskPreviews) maskPreviews->Clear();

    velmora::WriteDiagnosticLogLine("preset recalled generation=" + std::to_string(outcome.changeGeneration) +
                                    " backend=" + std::to_string(preset.inference_backend) +
                                    " device=" + std::to_string(preset.gpu_device) +
                                    " decoded_cache_mb=" + std::to_string(preset.decoded_pixel_cache_mb));
}

// Removes the selected user preset from the store. The host parameters that hold settings are not
// touched, so the picture keeps its look even if the preset had been recalled.
void VelmoraPlugin::DeletePresetCommand() {
    velmora::PresetStore store(velmora::UserPresetFile(), {});
    const std::string name = SelectedPresetName();
    if (name.empty()) {
        ReportPresetError(std::string(kSelectPresetFirst));
        return;
    }
    // The selection lists built-in presets too, so a built-in name can arrive here and is refused
    // before the store is asked.
    if (velmora::IsBuiltInVelmoraPresetName(name)) {
        ReportPresetError("Built-in Velmora presets cannot be deleted.");
        return;
    }

    // Tells two successful outcomes apart: the preset was removed, or the store had none of that
    // name, for example because another instance deleted it first.
    bool removed = false;
    const velmora::Status status = store.Remove(name, &removed);
    MarkUserPresetLibraryStale();
    if (!status.ok()) {
        ReportPresetError("Cannot delete Velmora preset: " + status.message);
        return;
    }
    if (removed) {
        RefreshPresetOptions(std::string());
        {
            // The name field is emptied under the flag, so that changedParam does not treat the
            // write as an edit.
            ScopedFlag updating(presetUiUpdating_);
            presetName_->setValue(std::string());
        }
        velmora::WriteDiagnosticLogLine("preset deleted name_bytes=" + std::to_string(name.size()));
        return;
    }
    // The options are rebuilt before the warning, so the vanished preset is no longer offered when
    // the user reads it. The name field keeps its text in this case.
    RefreshPresetOptions(std::string());
    ReportPresetError(std::string(kPresetNoLongerExists));
}
