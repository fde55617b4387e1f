#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/Status.h"
#include "presets/VelmoraPreset.h"

namespace velmora {

// The user's own presets in one JSON file. Every change reads the file, applies the change in
// memory, validates the whole result and replaces the file atomically; nothing is cached between
// calls. All stores of the process share one mutex, whatever their paths, and every change also
// holds an exclusive lock on the companion file "<store>.lock" against other processes.
class PresetStore {
public:
    // Moves a finished temporary file over the target. When empty, the store renames it itself.
    using ReplaceFunction =
        std::function<Status(const std::filesystem::path& temporary, const std::filesystem::path& target)>;

    PresetStore(std::filesystem::path path, ReplaceFunction replace);

    // The stored presets sorted by name; a missing file is an empty library.
    Status Load(std::vector<VelmoraPreset>& presets) const;

    // Adds the preset, or replaces the stored preset of the same name.
    Status Upsert(const VelmoraPreset& preset);

    // Removes the stored preset of that name; removing a name that is not stored succeeds without
    // writing. `removed`, when given, is true only when a preset was removed and the file rewritten.
    Status Remove(std::string_view name, bool* removed = nullptr);

private:
    std::filesystem::path path;
    ReplaceFunction replace;
};

}  // namespace velmora
