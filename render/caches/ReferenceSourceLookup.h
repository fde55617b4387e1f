#pragma once

// Finding and keeping the prepared sources of reference crops in the renderer's short list. Both
// take the list's mutex; a hit becomes the most recent entry.

#include <memory>

#include "inference/DecodedResultCacheKey.h"
#include "render/ProductionRenderer.h"

namespace velmora::native {

// The prepared source kept under exactly this key, or null.
std::shared_ptr<const inference::PreparedSource> FindReferenceSource(ProductionRenderer::ReferenceSources& sources,
                                                                    const inference::DecodedResultCacheKey& key);

// Keeps the source first under its key (replacing an older one) and drops the oldest entries beyond
// the list's limit. Does nothing while the list is disabled or its limit is 0.
void KeepReferenceSource(ProductionRenderer::ReferenceSources& sources, const inference::DecodedResultCacheKey& key,
                         std::shared_ptr<const inference::PreparedSource> source);

}  // namespace velmora::native
