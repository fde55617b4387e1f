/*
 * Keeps shared images in a list ordered from most to least recently used, evicting from the back
 * when a budget is exceeded. Lookup and Insert both go through Touch, which does the reordering,
 * and the running count and byte total change together with the list under one mutex.
 */
#include "motion/EdgeFillReferenceCache.h"

#include <algorithm>
#include <utility>

namespace velmora {

EdgeFillReferenceCache::EdgeFillReferenceCache(size_t entryBudget, size_t byteBudget)
    : entryBudget_(std::max<size_t>(1, entryBudget)), byteBudget_(byteBudget) {}

// A linear search, then a splice that relinks the node without copying it, so the iterator stays
// valid.
EdgeFillReferenceCache::EntryList::iterator EdgeFillReferenceCache::Touch(const Key& key) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&key](const Entry& e) { return e.key == key; });
    if (it != entries_.end() && it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
    return it;
}

std::shared_ptr<const cv::Mat> EdgeFillReferenceCache::Lookup(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = Touch(key);
    return it == entries_.end() ? nullptr : it->image;
}

std::shared_ptr<const cv::Mat> EdgeFillReferenceCache::Insert(const Key& key, cv::Mat image) {
    // The shared image is made before the lock so that the allocation does not hold up other renders.
    auto shared = std::make_shared<const cv::Mat>(std::move(image));
    // Counts pixel data alone; keys and list nodes are not charged to the byte budget.
    const size_t bytes = shared->total() * shared->elemSize();
    EntryList evicted;
    std::shared_ptr<const cv::Mat> result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = Touch(key);
        // Two threads may miss the same key and both prepare an image; the first insert wins and
        // both end up sharing it.
        if (it != entries_.end()) return it->image;
        entries_.push_front(Entry{key, shared, bytes});
        ++count_;
        bytes_ += bytes;
        // Requiring two entries lets a single image larger than the byte budget stay.
        while (count_ >= 2 && (count_ > entryBudget_ || bytes_ > byteBudget_)) {
            count_ -= 1;
            bytes_ -= entries_.back().bytes;
            evicted.splice(evicted.begin(), entries_, std::prev(entries_.end()));
        }
        result = std::move(shared);
    }
    // Evicted images are released after the lock; callers holding them keep them alive.
    return result;
}

void EdgeFillReferenceCache::Clear() {
    // Declared before the lock, so it is destroyed after it and the images are freed with the
    // mutex already released.
    EntryList released;
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(entries_);
    count_ = 0;
    bytes_ = 0;
}

size_t EdgeFillReferenceCache::Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

size_t EdgeFillReferenceCache::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

}  // namespace velmora
