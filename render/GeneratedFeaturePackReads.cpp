/*
 * Answers pack reads from a short list of recent results, keyed by path text and detail, and calls
 * the injected reader on a miss. The mutex covers the search and the later update but not the read
 * between them, so a slow read does not hold up callers whose entry is ready. A process-wide
 * instance uses the real reader and the steady clock, and the once-per-attempt helper goes through
 * it.
 */
#include "render/GeneratedFeaturePackReadsInternal.h"

#include <algorithm>
#include <utility>

namespace velmora::native {

GeneratedFeaturePackReadCache::GeneratedFeaturePackReadCache(Reader reader, Clock clock)
    : reader_(std::move(reader)), clock_(std::move(clock)) {}

Status GeneratedFeaturePackReadCache::Read(const std::filesystem::path& path, int detail,
                                           inference::GeneratedFeaturePack& pack) {
    // Taken once, before the read, so an entry's age includes the time its own read took.
    const auto now = clock_();
    const std::string key = path.string();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& entry : entries_) {
            if (entry.path == key && entry.detail == detail && now - entry.readAt <= kReuseWindow) {
                pack = entry.pack;
                // Failed reads are stored like successful ones, so an error is also repeated until
                // the entry expires.
                return entry.status;
            }
        }
    }
    Entry fresh;
    fresh.path = key;
    fresh.detail = detail;
    fresh.readAt = now;
    fresh.status = reader_(path, detail, fresh.pack);
    pack = fresh.pack;
    // Copied out now because fresh is moved into the list below.
    Status status = fresh.status;
    std::lock_guard<std::mutex> lock(mutex_);
    // Also drops expired entries of other paths, so the list does not keep growing as paths
    // change.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) {
                                      return (entry.path == key && entry.detail == detail) ||
                                             now - entry.readAt > kReuseWindow;
                                  }),
                   entries_.end());
    entries_.push_back(std::move(fresh));
    return status;
}

size_t GeneratedFeaturePackReadCache::EntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

Status ReadAvailableGeneratedFeaturePackCached(const std::filesystem::path& path, int detail,
                                               inference::GeneratedFeaturePack& pack) {
    // Never destroyed, so a render running while the process exits still finds it.
    static auto* const cache = new GeneratedFeaturePackReadCache(
        [](const std::filesystem::path& configured, int mode, inference::GeneratedFeaturePack& out) {
            return inference::ReadAvailableGeneratedFeaturePack(configured, mode, out);
        },
        [] { return std::chrono::steady_clock::now(); });
    return cache->Read(path, detail, pack);
}

void ReadGeneratedFeaturePackOnce(bool& done, bool generatedFeatureDetail, int uhdDetailReprojection, Status& status,
                                  const std::filesystem::path& path, inference::GeneratedFeaturePack& pack) {
    if (done || !generatedFeatureDetail || uhdDetailReprojection == 0) return;
    // Set before the read, so a failure is not retried while the caller keeps the same flag.
    done = true;
    status = ReadAvailableGeneratedFeaturePackCached(path, 1, pack);
}

}  // namespace velmora::native
