/*
 * Keeps finished flow pairs in a list ordered by use, with a map from key to list position beside
 * it, both guarded by one mutex. Publish clones the matrices into a new front entry and drops
 * entries from the back until the byte total fits the budget. Lookup moves its entry to the front
 * and hands out matrix headers that share the stored pixels. OpenCV counts references to those
 * pixels, so a pair that a caller still holds outlives its eviction or a Clear.
 */
#include "motion/FlowPairCache.h"

#include <cmath>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace velmora {
namespace {

// A pair of 512 x 512 two-channel float flows takes 2 x 2 MiB, so 24 such pairs fit.
constexpr uint64_t kProcessBudgetBytes = 96ull * 1024 * 1024;

// Ties references, so a comparison copies no strings. Equality and order both come from this one
// list; a key field left out of it would let two different pairs share an entry.
auto Fields(const DenseFlowPairKey& key) {
    return std::tie(key.firstIdentity, key.secondIdentity, key.crop, key.cropSize, key.variant, key.revision,
                    key.backend, key.gpuDevice);
}

uint64_t DataBytes(const cv::Mat& m) { return static_cast<uint64_t>(m.total()) * m.elemSize(); }

// A crop holding a NaN would compare neither below nor above any other key, which breaks the
// ordering of the index and could hand one frame's flows to another; such keys are never stored.
bool FiniteCrop(const DenseFlowPairKey& key) {
    for (double value : key.crop)
        if (!std::isfinite(value)) return false;
    return true;
}

}  // namespace

bool operator==(const DenseFlowPairKey& a, const DenseFlowPairKey& b) { return Fields(a) == Fields(b); }
bool operator<(const DenseFlowPairKey& a, const DenseFlowPairKey& b) { return Fields(a) < Fields(b); }

struct DenseFlowPairCache::State {
    struct Entry {
        DenseFlowPairKey key;
        cv::Mat forward;
        cv::Mat backward;
        uint64_t bytes = 0;
    };

    std::mutex mutex;
    uint64_t budgetBytes = 0;
    uint64_t usedBytes = 0;
    std::list<Entry> entries;  // most recently used first
    // List iterators survive splices and the removal of other entries, so the index changes only
    // when an entry is added or dropped.
    std::map<DenseFlowPairKey, std::list<Entry>::iterator> index;
};

DenseFlowPairCache::DenseFlowPairCache(uint64_t budgetBytes) : state_(std::make_unique<State>()) {
    state_->budgetBytes = budgetBytes;
}

DenseFlowPairCache::~DenseFlowPairCache() = default;

bool DenseFlowPairCache::Lookup(const DenseFlowPairKey& key, DenseFlowPairValue& value) {
    if (!FiniteCrop(key)) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto found = state_->index.find(key);
    if (found == state_->index.end()) return false;
    // Relinks the node without copying it; the iterator in the index stays valid and is read just
    // below.
    state_->entries.splice(state_->entries.begin(), state_->entries, found->second);
    value.forward = found->second->forward;
    value.backward = found->second->backward;
    return true;
}

bool DenseFlowPairCache::Publish(const DenseFlowPairKey& key, const cv::Mat& forward, const cv::Mat& backward) {
    if (forward.empty() || backward.empty() || key.firstIdentity.empty() || key.secondIdentity.empty()) return false;
    if (!FiniteCrop(key)) return false;
    const uint64_t bytes = DataBytes(forward) + DataBytes(backward);
    try {
        std::lock_guard<std::mutex> lock(state_->mutex);
        State& s = *state_;
        // Refused before any pixel is cloned. A duplicate leaves the stored pair and its place in
        // the order as they were.
        if (bytes > s.budgetBytes || s.index.count(key) != 0) return false;
        State::Entry entry{key, forward.clone(), backward.clone(), bytes};
        s.entries.push_front(std::move(entry));
        try {
            s.index.emplace(key, s.entries.begin());
        } catch (...) {
            // Takes the entry out again so that list and index keep matching; its bytes have not
            // been counted yet.
            s.entries.pop_front();
            throw;
        }
        s.usedBytes += bytes;
        // Ends before it reaches the new front entry, which fits the budget alone. With a budget
        // of 10, two entries of 4 and a new one of 4, the total of 12 drops to 8 after one
        // eviction.
        while (s.usedBytes > s.budgetBytes) {
            const State::Entry& last = s.entries.back();
            // Must come before pop_back, since `last` refers into the node that is about to go.
            s.index.erase(last.key);
            s.usedBytes -= last.bytes;
            s.entries.pop_back();
        }
        return true;
    } catch (const std::exception&) {
        // Out of memory for the copies: the pair is simply not kept.
        return false;
    }
}

void DenseFlowPairCache::Clear() {
    // Declared outside the locked block, so the pixel buffers are released after the mutex is free
    // again.
    std::list<State::Entry> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        dropped.swap(state_->entries);
        state_->index.clear();
        state_->usedBytes = 0;
    }
}

uint64_t DenseFlowPairCache::Bytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->usedBytes;
}

size_t DenseFlowPairCache::Count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->entries.size();
}

DenseFlowPairCache& ProcessDenseFlowPairCache() {
    static DenseFlowPairCache cache(kProcessBudgetBytes);
    return cache;
}

}  // namespace velmora
