#pragma once

// Reads of the generated-detail model pack shared by every render of the process. Renders of
// neighbouring frames ask for the same pack many times a second; reading "pack.json" and checking
// the model file each time would cost more than the lookup it feeds, so a read is reused for just
// under one second and then read again (an edited pack is picked up within that second).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Status.h"
#include "inference/GeneratedFeaturePack.h"

namespace velmora::native {

class GeneratedFeaturePackReadCache {
public:
    using Reader = std::function<Status(const std::filesystem::path&, int, inference::GeneratedFeaturePack&)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // An entry at most this old is reused.
    static constexpr std::chrono::nanoseconds kReuseWindow{999999999};

    GeneratedFeaturePackReadCache(Reader reader, Clock clock);
    GeneratedFeaturePackReadCache(const GeneratedFeaturePackReadCache&) = delete;
    GeneratedFeaturePackReadCache& operator=(const GeneratedFeaturePackReadCache&) = delete;

    // The status and pack of a fresh enough read of (path, detail), else of a new read made outside
    // the lock. Two callers that miss together both read and both append; the older entry goes at
    // the next miss.
    Status Read(const std::filesystem::path& path, int detail, inference::GeneratedFeaturePack& pack);

    size_t EntryCount() const;

private:
    struct Entry {
        std::string path;
        int detail = 0;
        std::chrono::steady_clock::time_point readAt{};
        Status status;
        inference::GeneratedFeaturePack pack;
    };

    Reader reader_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The process-wide cache over ReadAvailableGeneratedFeaturePack, created on first use and never
// destroyed.
Status ReadAvailableGeneratedFeaturePackCached(const std::filesystem::path& path, int detail,
                                               inference::GeneratedFeaturePack& pack);

// Reads the pack once per attempt: nothing when `done` is already set or when generated feature
// detail or UHD detail reprojection is off; otherwise sets `done` and stores the read's status.
void ReadGeneratedFeaturePackOnce(bool& done, bool generatedFeatureDetail, int uhdDetailReprojection, Status& status,
                                  const std::filesystem::path& path, inference::GeneratedFeaturePack& pack);

}  // namespace velmora::native
