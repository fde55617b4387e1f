/*
 * Turns a decoded face and its coverage into a generated detail delta, reusing whatever earlier
 * work the decoded-result cache holds. A call tries the exact detail key first and the model key
 * second, and runs the builder when both miss. A freshly built model result is composed before it
 * is published, so a cancelled or failed call publishes nothing. Both keys rest on a fingerprint
 * of the actual pixels, which is computed anew for each key.
 */
#include "inference/CachedGeneratedDetail.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "inference/ExactContentFingerprint.h"
#include "inference/internal/GeneratedFeatureEnhancement.h"
#include "inference/GeneratedFeatureRuntimeInternal.h"

namespace velmora::inference {

namespace {

constexpr int kSide = kGeneratedFeatureCoverageDimension;

Status InvalidKeyInputs() { return Status::Error(StatusCode::InvalidArgument, "Invalid enhancement cache inputs"); }
Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Enhancement canceled"); }

// Size and type are tested before the pixel scan. checkRange refuses NaN and infinity, so the
// fingerprint sees finite values.
bool IsImage(const cv::Mat& image, int type) {
    return image.rows == kSide && image.cols == kSide && image.type() == type && cv::checkRange(image);
}

// A cv::Mat may pad its rows, so bytes are taken one row at a time and padding stays out of the
// fingerprint. A CV_32FC3 row gives 512 * 12 = 6144 bytes. The span borrows the image's memory.
std::span<const std::byte> RowBytes(const cv::Mat& image, int row) {
    return {reinterpret_cast<const std::byte*>(image.ptr(row)), static_cast<std::size_t>(kSide) * image.elemSize()};
}

}  // namespace

Status MakeGeneratedFeatureCacheKey(DecodedResultCacheKey decodeKey, const GeneratedFeaturePack& pack, int mode,
                                    const cv::Mat& decodedFace, const cv::Mat& coverage, int outputSize, Point2d offset,
                                    DecodedResultCacheKey& key, const CancelCallback& cancel) {
    // Mode 0 is refused here too, so a caller has to handle it before asking for a key.
    if (mode != 1 || outputSize < kSide || outputSize > kGeneratedFeatureModelSpace || pack.identity.empty() ||
        !IsImage(decodedFace, CV_32FC3) || !IsImage(coverage, CV_32FC1) || !std::isfinite(offset.x) ||
        !std::isfinite(offset.y)) {
        return InvalidKeyInputs();
    }
    ExactContentFingerprint64 fingerprint(0);
    // Cancellation is polled once per row, so at most one more pair of rows is hashed after a
    // request.
    for (int row = 0; row < kSide; ++row) {
        if (CancelRequested(cancel)) return Status::Error(StatusCode::Cancelled, "Enhancement cache canceled");
        fingerprint.AddField(1, RowBytes(decodedFace, row));
        fingerprint.AddField(2, RowBytes(coverage, row));
    }
    // The offset enters by its bit pattern, so 0.0 and -0.0 give different keys. That costs a
    // recomputation, not a wrong result.
    fingerprint.AddUnsignedField(5, std::bit_cast<uint64_t>(offset.x));
    fingerprint.AddUnsignedField(6, std::bit_cast<uint64_t>(offset.y));

    // Time, scale, rectangle and temporal settings get fixed values because the fingerprint
    // already covers the pixels they led to: two frames with identical face and coverage share an
    // entry. Source fields not assigned here, such as the provider ones, keep the decode key's
    // values.
    DecodedResultSourceIdentity& source = decodeKey.source;
    source.contentIdentity = kGeneratedEnhancementContentIdentity;
    source.preparedSourceFingerprint = fingerprint.Finish();
    // With the time fixed at 0, the cache's focus protection treats these entries as belonging to
    // frame 0.
    source.renderTime = 0.0;
    source.renderScaleX = 1.0;
    source.renderScaleY = 1.0;
    source.renderRect = {0, 0, 0, 0};
    source.components = 0;
    source.inputEncoding = 0;
    source.pixelAspectRatio = 1.0;
    source.temporalConsistency = 0;
    source.temporalRadius = 0;
    source.temporalDigest = 0;
    // The cache refuses a generated delta whose dimension differs from this field.
    decodeKey.nativeDimension = outputSize;
    // Starting from a fresh identity drops the frame's own completed settings, so changing one of
    // those alone leaves this key as it was.
    CompletedResultIdentity completed;
    completed.generatedFeatureDetail = 1;
    completed.generatedDetailIdentity = pack.identity;
    completed.isGeneratedEnhancement = true;
    completed.temporalStabilize = 1;
    decodeKey.completed = std::move(completed);
    key = std::move(decodeKey);
    return Status::Success();
}

Status MakeGeneratedFeatureModelCacheKey(DecodedResultCacheKey decodeKey, const GeneratedFeaturePack& pack, int mode,
                                         const cv::Mat& decodedFace, const cv::Mat& coverage,
                                         DecodedResultCacheKey& key, const CancelCallback& cancel) {
    DecodedResultCacheKey built;
    // Constant size and offset make a request for 1024 at (3, 0) and one for 2048 at (0, 0) reach
    // the same model entry.
    Status status = MakeGeneratedFeatureCacheKey(std::move(decodeKey), pack, mode, decodedFace, coverage, kSide,
                                                 Point2d{0.0, 0.0}, built, cancel);
    if (!status.ok()) return status;
    // Without these changes the key would equal the detail key of a 512 output at offset (0, 0).
    built.source.contentIdentity = kGeneratedModelContentIdentity;
    built.completed.isGeneratedEnhancement = false;
    built.completed.isGeneratedModel = true;
    key = std::move(built);
    return Status::Success();
}

Status RunCachedGeneratedFeatureDetail(DecodedResultCache& cache, const DecodedResultCacheKey& decodeKey,
                                       const GeneratedFeaturePack& pack, int mode, const cv::Mat& decodedFace,
                                       const cv::Mat& coverage, int outputSize, Point2d offset,
                                       const GeneratedFeatureModelBuilder& builder, std::vector<float>& delta,
                                       const CancelCallback& cancel, bool* cacheHit) {
    delta.clear();
    if (cacheHit != nullptr) *cacheHit = false;
    if (CancelRequested(cancel)) return Cancelled();
    if (mode == 0) return Status::Success();

    DecodedResultCacheKey detailKey;
    Status status = MakeGeneratedFeatureCacheKey(decodeKey, pack, mode, decodedFace, coverage, outputSize, offset,
                                                 detailKey, cancel);
    if (!status.ok()) return status;
    // The payload is shared and const, so its pixels are copied out. A cached delta may be empty,
    // which is still a hit.
    if (const auto composed = cache.LookupGenerated(detailKey)) {
        delta = composed->pixels;
        if (cacheHit != nullptr) *cacheHit = true;
        if (CancelRequested(cancel)) {
            delta.clear();
            return Cancelled();
        }
        return Status::Success();
    }

    DecodedResultCacheKey modelKey;
    status = MakeGeneratedFeatureModelCacheKey(decodeKey, pack, mode, decodedFace, coverage, modelKey, cancel);
    if (!status.ok()) return status;
    // Holding the shared pointer keeps the model result alive during composition even if another
    // thread evicts the entry.
    std::shared_ptr<const GeneratedFeatureModelResult> cached = cache.LookupGeneratedModel(modelKey);
    GeneratedFeatureModelResult built;
    if (!cached) {
        if (!builder) return Status::Error(StatusCode::InvalidArgument, "Missing enhancement model builder");
        // No cache lock is held here, so two threads that miss the same key may both build; the
        // later publication replaces the earlier one.
        status = builder(built);
        if (!status.ok()) return status;
    }
    status = ComposeGeneratedFeatureDelta(cached ? *cached : built, decodedFace, coverage, outputSize, offset, delta,
                                          cancel);
    if (!status.ok()) return status;
    if (CancelRequested(cancel)) {
        delta.clear();
        return Cancelled();
    }
    if (cacheHit != nullptr) *cacheHit = static_cast<bool>(cached);
    // The result is moved into the cache, so this has to come after composition has read it.
    if (!cached) {
        DecodedResultPublicationContext context;
        context.status = 0;
        context.provisional = false;
        context.eligible = true;
        context.current = true;
        // A result the cache refuses (budget, payload check) still served this call.
        static_cast<void>(cache.PublishGeneratedModel(modelKey, std::move(built), context));
    }
    return Status::Success();
}

Status RunCachedGeneratedFeatureEnhancement(DecodedResultCache& cache, const DecodedResultCacheKey& decodeKey,
                                            const GeneratedFeaturePack& pack, int mode,
                                            const ProviderSelection& selection, const cv::Mat& decodedFace,
                                            const cv::Mat& coverage, int outputSize, Point2d offset,
                                            std::vector<float>& delta, const CancelCallback& cancel, bool* cacheHit) {
    // Results are keyed by the provider that really runs the model, so a switch of backend or
    // device does not pick up the other's entries.
    DecodedResultCacheKey key = decodeKey;
    key.source.providerBackend = static_cast<int32_t>(selection.backend);
    key.source.providerDevice = selection.device;
    // Captures by reference are enough because the builder runs within the call below.
    const GeneratedFeatureModelBuilder builder = [&](GeneratedFeatureModelResult& result) {
        return RunGeneratedFeatureModels(pack, mode, selection, decodedFace, coverage, result, cancel);
    };
    return RunCachedGeneratedFeatureDetail(cache, key, pack, mode, decodedFace, coverage, outputSize, offset, builder,
                                           delta, cancel, cacheHit);
}

}  // namespace velmora::inference
