/*
 * Loads and changes the user's preset file. A change takes the process mutex, then the lock file
 * shared with other processes, reads the current file, edits the sorted list in memory and hands
 * it to SaveUnlocked. That function validates the list, writes a temporary file, reads it back and
 * only then replaces the store, so an earlier failure leaves the store as it was. Loading takes
 * the mutex alone. The public methods turn exceptions into an Internal status.
 */
#include "presets/PresetStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/DurableFileWrite.h"
#include "platform/ExclusiveFileLock.h"
#include "presets/PresetFormatInternal.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using preset_format::kMaxStoreBytes;
using preset_format::kMaxStoredPresets;

Status Invalid(std::string message) { return Status::Error(StatusCode::InvalidArgument, std::move(message)); }
Status Internal(std::string message) { return Status::Error(StatusCode::Internal, std::move(message)); }

// The mutex is not recursive. Code already holding it must use the Unlocked helpers, and a
// ReplaceFunction must not call back into a PresetStore, since it runs while the mutex is held.
std::mutex& StoreMutex() {
    static std::mutex* mutex = new std::mutex();  // never destroyed: usable until the process ends
    return *mutex;
}

// Used for cleanup after a failure; a second error here must not hide the one being reported.
void RemoveQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// On success either text holds the whole file, or missing is true and text is empty. On failure
// text is left as it was.
Status ReadFile(const fs::path& path, std::string& text, bool& missing) {
    missing = false;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Absence is tested before errors because a store that does not exist yet is a normal, empty
    // library. fs::status follows symbolic links, so a link to a missing target counts as missing
    // too.
    if (status.type() == fs::file_type::not_found || (status.type() == fs::file_type::none && !ec)) {
        missing = true;
        text.clear();
        return Status::Success();
    }
    if (status.type() == fs::file_type::none) return Internal("Cannot inspect the preset store");
    std::error_code regularError;
    if (!fs::is_regular_file(path, regularError) || regularError) return Invalid("Preset store is not a regular file");

    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(path, sizeError);
    if (sizeError) return Internal("Cannot read the preset store size");
    // Checking the size first refuses a huge file without reading it.
    if (size > kMaxStoreBytes) return Invalid("Preset store exceeds the 1 MiB safety limit");

    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return Internal("Cannot open the preset store");
    // One byte more than the limit is requested so that growth can be noticed. A file of exactly
    // 1048576 bytes returns that count and passes, while 1048577 bytes fill the buffer and are
    // refused.
    std::string bytes(kMaxStoreBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::streamsize count = in.gcount();
    // A file shorter than the buffer sets both the fail and the eof bit, which is the normal case
    // here. Fail without eof is a real read error.
    if (in.bad() || (in.fail() && !in.eof())) return Internal("Cannot read the preset store");
    if (static_cast<std::size_t>(count) == kMaxStoreBytes + 1) {
        return Invalid("Preset store exceeds the 1 MiB safety limit");  // the file grew after the size check
    }
    bytes.resize(static_cast<std::size_t>(count));
    text = std::move(bytes);
    return Status::Success();
}

// The caller must hold StoreMutex. To change the store it must also hold the file lock, or another
// process could write between this read and the save.
Status LoadUnlocked(const fs::path& path, std::vector<VelmoraPreset>& presets) {
    std::string text;
    bool missing = false;
    Status status = ReadFile(path, text, missing);
    if (!status.ok()) return status;
    if (missing) {
        presets.clear();
        return Status::Success();
    }
    return preset_format::ParseStore(text, presets);
}

Status ReplaceAtomically(const fs::path& temporary, const fs::path& target) {
    // On POSIX systems rename replaces an existing target in one step, provided both paths are on
    // the same file system. That is why the temporary file is made beside the store.
    if (std::rename(temporary.c_str(), target.c_str()) != 0)
        return Internal("Cannot atomically replace the preset store");
    return Status::Success();
}

// Takes the list by value because it sorts its own copy; callers move theirs in. Each preset is
// checked again here, including those that came from the file.
Status SaveUnlocked(const fs::path& path, std::vector<VelmoraPreset> presets,
                    const PresetStore::ReplaceFunction& replace) {
    if (presets.size() > kMaxStoredPresets) return Invalid("Preset store exceeds the 128-preset limit");
    for (const VelmoraPreset& preset : presets) {
        if (IsBuiltInVelmoraPresetName(preset.name)) return Invalid("Built-in presets are not stored on disk");
        Status valid = ValidateVelmoraPreset(preset);
        if (!valid.ok()) return valid;
    }
    std::stable_sort(presets.begin(), presets.end(), [](const VelmoraPreset& a, const VelmoraPreset& b) {
        return preset_format::PresetNameLess(a.name, b.name);
    });
    // After sorting, equal names are neighbours, so comparing each entry with the one before it
    // finds every duplicate.
    for (std::size_t i = 1; i < presets.size(); ++i) {
        if (presets[i - 1].name == presets[i].name) return Invalid("Preset store contains a duplicate preset name");
    }

    std::string text;
    try {
        text = preset_format::SerializeStore(presets);
    } catch (...) {
        return Internal("Cannot serialize the preset store");
    }
    if (text.size() > kMaxStoreBytes) return Invalid("Preset store exceeds the 1 MiB safety limit");
    {
        // The text must pass the same strict reader that a later load uses. Otherwise a mismatch
        // between writer and reader would surface only after the old store was gone.
        std::vector<VelmoraPreset> scratch;
        if (!preset_format::ParseStore(text, scratch).ok())
            return Internal("Serialized preset store failed validation");
    }

    const fs::path temporary = platform::TemporaryPathBeside(path);
    if (!platform::WriteNewFileDurably(temporary, text).ok()) {
        return Internal("Cannot write and flush the temporary preset store");
    }

    {
        // This second parse covers the bytes as they came back from disk, where the first covered
        // only the text in memory.
        std::string readBack;
        bool missing = false;
        std::vector<VelmoraPreset> scratch;
        if (!ReadFile(temporary, readBack, missing).ok() || missing ||
            !preset_format::ParseStore(readBack, scratch).ok()) {
            RemoveQuietly(temporary);
            return Internal("Temporary preset store failed read-back validation");
        }
    }

    // Up to this point only the temporary file has been written. If the replacement reports
    // failure, that file is removed and the status is passed on.
    Status status = replace ? replace(temporary, path) : ReplaceAtomically(temporary, path);
    if (!status.ok()) RemoveQuietly(temporary);
    return status;
}

Status CreatePresetDirectory(const fs::path& path) {
    // A bare file name has no parent part, so there is no directory to create.
    if (!path.has_parent_path()) return Status::Success();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Internal("Cannot create the preset directory");
    return Status::Success();
}

// Other processes change the same store: each change runs under the exclusive lock on the store's
// ".lock" companion, reads the store afresh under it and applies its one change to what is there.
Status LockStoreForChange(const fs::path& path, platform::ExclusiveFileLock& lock) {
    // The caller supplies the lock object, so it outlives this function and can cover the read and
    // the save that follow.
    switch (lock.Acquire(platform::CompanionLockPath(path), platform::FileLockTiming{})) {
        case platform::FileLockResult::Acquired: return Status::Success();
        case platform::FileLockResult::TimedOut: return Internal("Another process kept the preset store locked");
        case platform::FileLockResult::Failed:
        case platform::FileLockResult::Cancelled: break;
    }
    return Internal("Cannot lock the preset store");
}

// First stored preset whose name is not less than `name`.
std::vector<VelmoraPreset>::iterator LowerBoundByName(std::vector<VelmoraPreset>& presets, std::string_view name) {
    // The search needs a list sorted by PresetNameLess, which ParseStore delivers. With "A" and
    // "C" stored, "B" yields the position of "C", and inserting there keeps the order.
    return std::lower_bound(presets.begin(), presets.end(), name, [](const VelmoraPreset& p, std::string_view n) {
        return preset_format::PresetNameLess(p.name, n);
    });
}

}  // namespace

PresetStore::PresetStore(std::filesystem::path path, ReplaceFunction replace)
    : path(std::move(path)), replace(std::move(replace)) {}

Status PresetStore::Load(std::vector<VelmoraPreset>& presets) const {
    try {
        // No file lock is taken for reading. With the default rename, a reader opens either the
        // old file or the new one, not a half-written one.
        std::lock_guard<std::mutex> lock(StoreMutex());
        return LoadUnlocked(path, presets);
    } catch (...) {
        return Internal("Preset store load failed unexpectedly");
    }
}

Status PresetStore::Upsert(const VelmoraPreset& preset) {
    try {
        if (IsBuiltInVelmoraPresetName(preset.name)) return Invalid("Built-in presets cannot be replaced");
        Status valid = ValidateVelmoraPreset(preset);
        if (!valid.ok()) return valid;

        std::lock_guard<std::mutex> lock(StoreMutex());
        // The directory must exist before locking, because the lock's companion file lies next to
        // the store.
        Status status = CreatePresetDirectory(path);
        if (!status.ok()) return status;
        platform::ExclusiveFileLock storeLock;
        status = LockStoreForChange(path, storeLock);
        if (!status.ok()) return status;
        std::vector<VelmoraPreset> presets;
        status = LoadUnlocked(path, presets);
        if (!status.ok()) return status;
        auto it = LowerBoundByName(presets, preset.name);
        if (it != presets.end() && it->name == preset.name) {
            *it = preset;
        } else {
            // The limit applies only to new names: with 128 presets stored, replacing one of them
            // still works.
            if (presets.size() >= kMaxStoredPresets) return Invalid("Preset store already contains 128 presets");
            presets.insert(it, preset);
        }
        return SaveUnlocked(path, std::move(presets), replace);
    } catch (...) {
        return Internal("Preset store update failed unexpectedly");
    }
}

Status PresetStore::Remove(std::string_view name, bool* removed) {
    try {
        // Cleared before the first check, so that early returns and failures also report false.
        if (removed != nullptr) *removed = false;
        if (IsBuiltInVelmoraPresetName(name)) return Invalid("Built-in presets cannot be deleted");
        Status valid = preset_format::ValidateName(name);
        if (!valid.ok()) return valid;

        std::lock_guard<std::mutex> lock(StoreMutex());
        std::error_code ec;
        // If the folder cannot be examined, ec is set and the code goes on to the lock and read
        // steps, which report their own errors.
        if (path.has_parent_path() && !fs::exists(path.parent_path(), ec) && !ec) {
            return Status::Success();  // no folder, no store, nothing to remove
        }
        platform::ExclusiveFileLock storeLock;
        Status status = LockStoreForChange(path, storeLock);
        if (!status.ok()) return status;
        std::vector<VelmoraPreset> presets;
        status = LoadUnlocked(path, presets);
        if (!status.ok()) return status;
        auto it = LowerBoundByName(presets, name);
        if (it == presets.end() || it->name != name) return Status::Success();
        presets.erase(it);
        status = SaveUnlocked(path, std::move(presets), replace);
        // Set only once the save has succeeded; erasing from the list in memory is not yet a
        // removal.
        if (status.ok() && removed != nullptr) *removed = true;
        return status;
    } catch (...) {
        return Internal("Preset store deletion failed unexpectedly");
    }
}

}  // namespace velmora
