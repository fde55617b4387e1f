/*
 * Looks up and stores prepared sources in a list ordered from most to least recently used, with
 * the list's own mutex held throughout each call.
 */
#include "render/caches/ReferenceSourceLookup.h"

#include <mutex>

namespace velmora::native {

std::shared_ptr<const inference::PreparedSource> FindReferenceSource(ProductionRenderer::ReferenceSources& sources,
                                                                    const inference::DecodedResultCacheKey& key) {
    std::lock_guard<std::mutex> lock(sources.mutex);
    for (auto it = sources.entries.begin(); it != sources.entries.end(); ++it) {
        if (!(it->key == key)) continue;
        // Relinks the node at the front, so entries that are used stay away from the end where
        // KeepReferenceSource drops.
        sources.entries.splice(sources.entries.begin(), sources.entries, it);
        return sources.entries.front().source;
    }
    return nullptr;
}

void KeepReferenceSource(ProductionRenderer::ReferenceSources& sources, const inference::DecodedResultCacheKey& key,
                         std::shared_ptr<const inference::PreparedSource> source) {
    std::lock_guard<std::mutex> lock(sources.mutex);
    if (!sources.enabled || sources.limit == 0) return;
    // Removing the old entry first keeps each key in the list once and stops duplicates from using
    // up the limit.
    sources.entries.remove_if([&](const ProductionRenderer::ReferenceSources::Entry& e) { return e.key == key; });
    sources.entries.push_front({key, std::move(source)});
    while (sources.entries.size() > sources.limit) sources.entries.pop_back();
}

}  // namespace velmora::native
