// The analysis cache's lookup for the decoded-result fast path: it finds the prepared value of a
// frame before the attempt knows its provider or has localized the face.

#include "inference/DecodedResultCacheKey.h"
#include "render/ProductionRenderer.h"

namespace velmora::native {

namespace {

// The probe and the stored keys go through this one mapping, so both sides are compared in the
// same form. Face selection and detection insets have no place in the identity, which is why the
// lookup checks them separately.
inference::PreparedResultFastLookupIdentity FastIdentityOf(const ProductionRenderer::Cache::Key& key) {
    inference::PreparedResultFastLookupIdentity identity;
    identity.cacheEpoch = key.epoch;
    identity.contentIdentity = key.sourceContentIdentity;
    identity.renderTime = key.time;
    identity.renderScaleX = key.renderScaleX;
    identity.renderScaleY = key.renderScaleY;
    identity.renderRect = {key.sourceBounds.x1, key.sourceBounds.y1, key.sourceBounds.x2, key.sourceBounds.y2};
    identity.components = key.sourceComponents;
    identity.inputEncoding = key.inputEncoding;
    identity.pixelAspectRatio = key.sourcePixelAspectRatio;
    identity.temporalConsistency = key.temporalConsistency;
    identity.temporalRadius = key.temporalAnalysisRadius;
    identity.temporalDigest = key.localizationIdentity;
    identity.runtimeIdentity = key.runtimeIdentity;
    return identity;
}

bool SameInsets(const NormalizedDetectionInsets& a, const NormalizedDetectionInsets& b) noexcept {
    return a.left == b.left && a.right == b.right && a.top == b.top && a.bottom == b.bottom;
}

}  // namespace

std::pair<ProductionRenderer::Cache::Key, std::shared_ptr<const ProductionRenderer::Cache::Value>>
ProductionRenderer::Cache::LookupFastCandidate(uint64_t epoch, double time, double renderScaleX, double renderScaleY,
                                               const RenderRect& sourceBounds, int32_t sourceComponents,
                                               double sourcePixelAspectRatio, const std::string& sourceContentIdentity,
                                               int32_t inputEncoding, uint64_t runtimeIdentity, int32_t faceSelection,
                                               const NormalizedDetectionInsets& detectionInsets) {
    // Only the fields known this early are set. temporalConsistency, temporalAnalysisRadius and
    // localizationIdentity keep the defaults of Key, and PreparedResultFastLookupMatches decides
    // how they count against a stored entry.
    Key probeKey;
    probeKey.epoch = epoch;
    probeKey.sourceContentIdentity = sourceContentIdentity;
    probeKey.time = time;
    probeKey.renderScaleX = renderScaleX;
    probeKey.renderScaleY = renderScaleY;
    probeKey.sourceBounds = sourceBounds;
    probeKey.sourceComponents = sourceComponents;
    probeKey.inputEncoding = inputEncoding;
    probeKey.sourcePixelAspectRatio = sourcePixelAspectRatio;
    probeKey.runtimeIdentity = runtimeIdentity;
    // Built before the lock is taken, so the mutex covers only the walk over the entries.
    const inference::PreparedResultFastLookupIdentity probe = FastIdentityOf(probeKey);

    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->key.faceSelection != faceSelection || !SameInsets(entry->key.detectionInsets, detectionInsets)) {
            continue;
        }
        // The stored identity goes first and the probe, the side with the defaulted fields,
        // second.
        if (!inference::PreparedResultFastLookupMatches(FastIdentityOf(entry->key), probe)) continue;
        // Moves the hit to the front without copying its node. The return must follow at once,
        // since entry now stands at the front and going on would walk the list again. Key and
        // value pointer are copied before the mutex is released, so the caller's value survives a
        // later removal of the entry.
        entries_.splice(entries_.begin(), entries_, entry);
        return {entries_.front().key, entries_.front().value};
    }
    return {Key{}, nullptr};
}

}  // namespace velmora::native
