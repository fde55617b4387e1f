// The instance's preset library: the list behind the options of "preset_selection" ("(No Preset)",
// the two built-in presets, then the user's presets in store order), loaded through a cache shared
// by every instance of the process. Preset problems reach the user as host warnings.

#include <exception>
#include <system_error>

#include "diagnostics/DiagnosticLog.h"
#include "install/PlatformDirectories.h"
#include "plugin/PresetLibraryCacheInternal.h"
#include "plugin/VelmoraPluginInternal.h"
#include "presets/PresetStore.h"

namespace {

constexpr const char* kPresetMessageId = "com.orrenby.Velmora.preset";

}  // namespace

// The record is created on first use, once even if several threads arrive together, and is never
// deleted, so its mutex and presets stay usable for code that still runs while the process shuts
// down.
PresetLibraryCacheRecord& PresetLibraryCache() {
    static PresetLibraryCacheRecord* record = new PresetLibraryCacheRecord();
    return *record;
}

// The cached copy is keyed on whether the file exists, its size and its write time. If a cached
// load failed, the caller's vector is left as it was passed in. The optional flag tells whether
// the answer came through the shared record or from a direct read.
velmora::Status LoadUserPresetLibrary(std::vector<velmora::VelmoraPreset>& presets, bool* fromSharedCache) {
    if (fromSharedCache != nullptr) *fromSharedCache = false;
    const std::filesystem::path path = velmora::UserPresetFile();

    std::error_code statusError;
    const std::filesystem::file_status fileStatus = std::filesystem::status(path, statusError);
    // An absent file can also set the error code, so it is recognised by its type and counts as
    // readable. Its size stays 0 and its time stays at the default, a stable stamp that lets "no
    // file" be cached like any other state.
    const bool missing = fileStatus.type() == std::filesystem::file_type::not_found;
    bool readable = !statusError || missing;
    uint64_t size = 0;
    std::filesystem::file_time_type time{};
    if (readable && !missing) {
        std::error_code sizeError;
        std::error_code timeError;
        size = std::filesystem::file_size(path, sizeError);
        time = std::filesystem::last_write_time(path, timeError);
        readable = !sizeError && !timeError;
    }
    if (!readable) {
        // Without a reliable stamp the cache cannot tell whether the file changed: read it directly.
        return velmora::PresetStore(path, {}).Load(presets);
    }

    if (fromSharedCache != nullptr) *fromSharedCache = true;
    PresetLibraryCacheRecord& cache = PresetLibraryCache();
    // The lock is held across the disk read, so instances that load at the same moment wait for
    // one read and then share its result.
    std::lock_guard<std::mutex> lock(cache.mutex);
    // With a cached size of 2048 and time T, a file of 2048 bytes written at T+1 is loaded again,
    // while an equal size and time reuse the copy. A rewrite that keeps both equal needs
    // InvalidateUserPresetLibrary to be noticed.
    if (!cache.loaded || cache.fileExists != !missing || cache.fileSize != size || cache.fileTime != time) {
        std::vector<velmora::VelmoraPreset> loaded;
        cache.status = velmora::PresetStore(path, {}).Load(loaded);
        // A failure is cached too, with no presets, so a broken file is not parsed again until its
        // stamp changes or the cache is invalidated.
        cache.presets = cache.status.ok() ? std::move(loaded) : std::vector<velmora::VelmoraPreset>();
        cache.loaded = true;
        cache.fileExists = !missing;
        cache.fileSize = size;
        cache.fileTime = time;
        cache.warningReported = false;
    }
    if (cache.status.ok()) presets = cache.presets;
    return cache.status;
}

void InvalidateUserPresetLibrary() {
    PresetLibraryCacheRecord& cache = PresetLibraryCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Dropping this one flag is enough: the next load with a reliable stamp reads the file again,
    // whatever size and time are recorded.
    cache.loaded = false;
}

// Fills the library without touching the host's parameters or showing a message; an error is kept
// in pendingPresetError_. The fallback is the built-in presets, then an empty library, which
// RefreshPresetOptions later takes as a cue to offer the built-ins even if the user's file cannot
// be loaded.
void VelmoraPlugin::InitializePresetLibraryData() {
    try {
        std::vector<velmora::VelmoraPreset> userPresets;
        bool fromSharedCache = false;
        const velmora::Status loaded = LoadUserPresetLibrary(userPresets, &fromSharedCache);
        if (!loaded.ok()) {
            pendingPresetError_ = "Cannot load Velmora presets: " + loaded.message;
            pendingPresetErrorFromSharedCache_ = fromSharedCache;
            // Keeps anything a failed load may have left in the vector out of the library.
            userPresets.clear();
        }
        std::vector<velmora::VelmoraPreset> library = velmora::BuiltInVelmoraPresets();
        library.insert(library.end(), userPresets.begin(), userPresets.end());
        presetLibrary_ = std::move(library);
        velmora::WriteDiagnosticLogLine(
            "preset library initialized data_only=true count=" + std::to_string(presetLibrary_.size()) +
            " user_store_valid=" + (loaded.ok() ? "true" : "false"));
    } catch (const std::exception& error) {
        pendingPresetError_ = std::string("Cannot initialize Velmora presets: ") + error.what();
        try {
            presetLibrary_ = velmora::BuiltInVelmoraPresets();
        } catch (...) {
            presetLibrary_.clear();
        }
        velmora::WriteDiagnosticLogLine("preset library initialized data_only=true error=true");
    } catch (...) {
        pendingPresetError_ = "Cannot initialize Velmora presets.";
        try {
            presetLibrary_ = velmora::BuiltInVelmoraPresets();
        } catch (...) {
            presetLibrary_.clear();
        }
        velmora::WriteDiagnosticLogLine("preset library initialized data_only=true error=true");
    }
}

// Logging and the host message have separate try blocks, so a failure of one does not stop the
// other. Nothing is thrown from here, which lets callers use it inside their own catch handlers.
void VelmoraPlugin::ReportPresetError(const std::string& message) {
    try {
        velmora::WriteDiagnosticLogLine("preset error=" + message);
    } catch (...) {
    }
    try {
        sendMessage(OFX::Message::eMessageWarning, kPresetMessageId, message);
    } catch (...) {
    }
}

bool VelmoraPlugin::ApplyPresetOptions(std::vector<velmora::VelmoraPreset> presets, const std::string& selectedName) {
    // The index counts menu entries, and entry 0 is the "no preset" label. The preset at vector
    // position 2 is therefore option 3.
    const int index = velmora::VelmoraPresetSelectionIndex(presets, selectedName);
    // The old value is saved instead of assuming false, so a call made during another preset
    // update leaves that update's mark in place. While it is set, HandleRightsParameterChange
    // skips its user-edit step.
    const bool savedUpdating = presetUiUpdating_;
    presetUiUpdating_ = true;
    std::string failure;
    try {
        presetSelection_->resetOptions();
        presetSelection_->appendOption(std::string(velmora::kNoPresetSelectorLabel), "");
        for (const velmora::VelmoraPreset& preset : presets) {
            presetSelection_->appendOption(preset.name, "");
        }
        presetSelection_->setValue(index);
        // Without a match the name field is left alone, so text already in it survives a refresh.
        if (index > 0) presetName_->setValue(selectedName);
    } catch (const std::exception& error) {
        failure = std::string("Cannot refresh Velmora presets: ") + error.what();
    } catch (...) {
        failure = "Cannot refresh Velmora presets.";
    }
    if (!failure.empty()) {
        // Put the options of the unchanged library back with nothing selected.
        try {
            presetSelection_->resetOptions();
            presetSelection_->appendOption(std::string(velmora::kNoPresetSelectorLabel), "");
            for (const velmora::VelmoraPreset& preset : presetLibrary_) {
                presetSelection_->appendOption(preset.name, "");
            }
            presetSelection_->setValue(0);
        } catch (...) {
        }
        presetUiUpdating_ = savedUpdating;
        ReportPresetError(failure);
        return false;
    }
    try {
        // The library is replaced after the host has accepted the new options. Until then the old
        // one is intact and can refill the menu on failure.
        presetLibrary_ = std::move(presets);
        velmora::WriteDiagnosticLogLine("preset library refreshed count=" + std::to_string(presetLibrary_.size()) +
                                        " built_in_count=2 selected=" + (index > 0 ? "true" : "false"));
    } catch (const std::exception& error) {
        // Each exit restores the flag by hand. A new return must do the same, or later user edits
        // would be taken for the plug-in's own.
        presetUiUpdating_ = savedUpdating;
        ReportPresetError(std::string("Cannot refresh Velmora presets: ") + error.what());
        return false;
    } catch (...) {
        presetUiUpdating_ = savedUpdating;
        ReportPresetError("Cannot refresh Velmora presets.");
        return false;
    }
    presetUiUpdating_ = savedUpdating;
    return true;
}

bool VelmoraPlugin::RefreshPresetOptions(const std::string& selectedName) {
    try {
        std::vector<velmora::VelmoraPreset> userPresets;
        const velmora::Status loaded = LoadUserPresetLibrary(userPresets);
        if (!loaded.ok()) {
            ReportPresetError("Cannot load Velmora presets: " + loaded.message);
            // With an empty library there are no options worth keeping, so the built-in presets
            // are applied alone, and the call can still return true after the warning.
            if (!presetLibrary_.empty()) return false;  // the current options stay
            userPresets.clear();
        }
        std::vector<velmora::VelmoraPreset> library = velmora::BuiltInVelmoraPresets();
        library.insert(library.end(), userPresets.begin(), userPresets.end());
        return ApplyPresetOptions(std::move(library), selectedName);
    } catch (const std::exception& error) {
        ReportPresetError(std::string("Cannot refresh Velmora presets: ") + error.what());
    } catch (...) {
        ReportPresetError("Cannot refresh Velmora presets.");
    }
    return false;
}
