#pragma once

// The process-wide cache of the user preset store shared by every instance: the store file is read
// again only when its existence, size or modification time changed, or after an invalidation.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/Status.h"
#include "presets/VelmoraPreset.h"

struct PresetLibraryCacheRecord {
    std::mutex mutex;  // guards every field and is held while the store file is read
    bool loaded = false;
    bool fileExists = false;
    uint64_t fileSize = 0;
    std::filesystem::file_time_type fileTime{};
    velmora::Status status;
    std::vector<velmora::VelmoraPreset> presets;  // empty when the load failed
    bool warningReported = false;                 // some instance showed the failure of the current load
};

// Created on first use, never freed.
PresetLibraryCacheRecord& PresetLibraryCache();

// The user store's presets. On success `presets` holds them; on failure it is left as it was.
// `fromSharedCache`, when given, tells whether the answer came from the shared cache.
velmora::Status LoadUserPresetLibrary(std::vector<velmora::VelmoraPreset>& presets, bool* fromSharedCache = nullptr);

// Marks the cache not loaded so that the next load reads the file again (after a save or delete).
void InvalidateUserPresetLibrary();
