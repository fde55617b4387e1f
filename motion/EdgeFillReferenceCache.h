#pragma once

// The most recently used frame-edge fill reference images, shared and read-only, under an entry
// budget and a byte budget, so that frames resolving to the same reference reuse its image.
// Thread-safe: every operation holds the cache's mutex. A looked-up image stays valid for as long as
// its holder keeps the pointer, also after eviction or Clear.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

namespace velmora {

class EdgeFillReferenceCache {
public:
    struct Key {
        std::string frameKey;  // identity of the reference frame's host image
        int32_t variant = 0;   // tells differently prepared images of one frame apart
        int32_t width = 0;
        int32_t height = 0;
        bool operator==(const Key&) const = default;
    };

    // An entry budget of 0 keeps one entry.
    EdgeFillReferenceCache(size_t entryBudget, size_t byteBudget);

    EdgeFillReferenceCache(const EdgeFillReferenceCache&) = delete;
    EdgeFillReferenceCache& operator=(const EdgeFillReferenceCache&) = delete;

    // The cached image, made the most recently used; empty when absent.
    std::shared_ptr<const cv::Mat> Lookup(const Key& key);
    // Caches the image under the key and returns it; when the key is already present the cached image
    // is returned instead and the new one is dropped. Older entries give way to the budgets, the newest
    // entry never.
    std::shared_ptr<const cv::Mat> Insert(const Key& key, cv::Mat image);
    void Clear();
    size_t Entries() const;
    size_t Bytes() const;

private:
    struct Entry {
        Key key;
        std::shared_ptr<const cv::Mat> image;
        size_t bytes = 0;
    };
    using EntryList = std::list<Entry>;

    // Moves the entry of the key to the front; end() when absent. Called under the mutex.
    EntryList::iterator Touch(const Key& key);

    const size_t entryBudget_;
    const size_t byteBudget_;
    mutable std::mutex mutex_;
    EntryList entries_;
    size_t count_ = 0;
    size_t bytes_ = 0;
};

}  // namespace velmora
