// The keyframe generations of the render attempt: a frame's face seen in its own 512 crop with its
// neutral and edited reference decodes (kept in the renderer's reference caches for later renders),
// one generation per keyframe share with its association, appearance and motion checks, and the
// worker threads that add each accepted generation's edit flow and registration displacement.

#include <cmath>
#include <thread>

#include "detail/AutomaticRegistration.h"
#include "detail/DetailConsistency.h"
#include "detail/UhdEditMotion.h"
#include "detail/UhdFeatureRegions.h"
#include "detail/UhdModes.h"
#include "image/CropTransform.h"
#include "image/WorkingCrop.h"
#include "motion/KeyframeGenerationMaps.h"
#include "motion/KeyframePlacement.h"
#include "render/RenderAttemptInternal.h"
#include "render/caches/ReferenceRejectionInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "tracking/FaceAlignment.h"

namespace velmora::native {
namespace {

// Whether neighbour acquisition marked the offset as rendered with other face controls, which keeps
// its edited references frame-local. The render frame itself is never marked.
bool MarkedFrameLocal(const std::map<int32_t, bool>& marks, int32_t offset) {
    if (offset == 0) return false;
    // A missing entry counts as unmarked. The lookup goes through find because the map is const
    // and a frame without a mark must not gain one.
    const auto mark = marks.find(offset);
    return mark != marks.end() && mark->second;
}

// The prepared source the renderer keeps for exactly this reference key, or null.
std::shared_ptr<const inference::PreparedSource> FindPrepared(ProductionRenderer::ReferenceSources& sources,
                                                              const inference::DecodedResultCacheKey& key) {
    // FindLocked expects its caller to hold the sources' mutex, so the lock is taken first. The
    // returned shared pointer keeps the prepared source alive after the lock is released, even if
    // its entry is dropped meanwhile.
    std::lock_guard<std::mutex> lock(sources.mutex);
    return sources.FindLocked(key);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The integer division truncates, so 1,999,999 ns reads as 1 ms. This form goes into the
// diagnostics text, while MillisecondsSince keeps the fraction for the build times.
int64_t WholeMillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000000;
}

// The descriptor test of stored decodes: the two leading integers, both dimensions and both
// identities.
bool PassesDecoderDescriptorTest(const inference::LivePortraitDecodeResult& decode,
                                 const inference::LivePortraitDecoderDescriptor& d) noexcept {
    return decode.tier == d.tier && decode.kind == d.kind && decode.nativeDimension == d.nativeDimension &&
           decode.rgbDimension == d.outputDimension && decode.graphIdentity == d.graphIdentity &&
           decode.runtimeSetIdentity == d.runtimeSetIdentity;
}

}  // namespace

// ---- Reference caches and the canonical detail crop ---------------------------------------------

inference::DecodedResultCache& ProductionRenderer::Attempt::References() const {
    // Without a reference cache of its own the renderer keeps references among its decoded
    // results. The isReference mark and the reference kind that CanonicalReferenceKeys sets are
    // then what tells the two sorts of entry apart.
    return renderer.referenceResults ? *renderer.referenceResults : *renderer.decodedResults;
}

// This choice matters for edited decodes and what is derived from them. Neutral decodes go through
// References() directly, as they do not depend on the face controls. Without a frame-local cache,
// marked frames share the common one.
inference::DecodedResultCache& ProductionRenderer::Attempt::ReferencesFor(bool controlsDiffer) const {
    if (controlsDiffer && renderer.frameLocalReferences) return *renderer.frameLocalReferences;
    return References();
}

// The detail crop is sampled on the first call and kept in the keyframe state for later ones. It
// is sampled into a local matrix and stored only on success, so a failed conversion or sampling
// leaves the member empty and the next call tries again.
Status ProductionRenderer::Attempt::CanonicalSourceDetailCrop(cv::Mat& out) {
    if (keyframes.canonicalDetailCrop.empty()) {
        const Status converted = ConvertHostFrameToSrgb(*sourceImage, convertedSource, true);
        if (!converted.ok()) return converted;
        cv::Mat made;
        const Status sampled = SampleNeighbourCrop(true, value->crop, convertedSource, made);
        if (!sampled.ok()) return sampled;
        keyframes.canonicalDetailCrop = made;
    }
    // Assigning a cv::Mat shares its pixels, so the caller gets a clone and can write to it
    // without changing the kept crop.
    out = keyframes.canonicalDetailCrop.clone();
    return Status::Success();
}

// ---- Canonical feature inputs ---------------------------------------------------------------------

Status ProductionRenderer::Attempt::CanonicalReferenceKeys(const cv::Mat& crop, const cv::Mat& crop256,
                                                           std::span<const Point2d> cropLandmarks,
                                                           const std::array<float, 3>& ratios, double frameTime,
                                                           inference::DecodedResultCacheKey& rawKey,
                                                           inference::DecodedResultCacheKey& liveKey) const {
    // The live key is this render's decode key re-aimed at the crop; the raw key differs only in
    // its neutral controls.
    liveKey = MakeRenderDecodedResultKey(descriptor);
    // This content identity and the fields below replace what ties the render's key to its own
    // source, so a reference entry cannot be taken for the render's finished decode.
    liveKey.source.contentIdentity = "spatial-raw-v2";
    liveKey.source.preparedSourceFingerprint =
        PreparedSourceFingerprint(DenseFloatFingerprint(crop256), ratios[0], ratios[1], ratios[2]);
    // The time is the seen frame's, not the render's. A render at time 10 that looks at offset 2
    // writes 12 here, the same value that a render at 12 writes for itself with offset 0, and this
    // is how neighbouring renders find each other's references.
    liveKey.source.renderTime = frameTime;
    liveKey.completed = inference::CompletedResultIdentity{};
    liveKey.completed.isReference = true;
    liveKey.completed.referenceKind = kSpatialReferenceKind;
    // The fingerprint above covers the 256 model input, but the stored alignment and refined
    // landmarks also depend on the 512 crop and its landmarks. The digest covers both, so two
    // crops that shrink to the same model input still get separate entries.
    liveKey.completed.completionDigest = CanonicalCropContentHash(DenseFloatFingerprint(crop), cropLandmarks);
    rawKey = liveKey;
    // The neutral controls go through the same key maker as other controls and so take its
    // canonical form. Just the controls are copied from the result; every other field of the raw
    // key stays equal to the live key.
    inference::DecodedResultCacheKey neutralControls;
    const Status canonical =
        inference::MakeDecodedResultCacheKey(liveKey.source, inference::VelmoraParameters{}, neutralControls);
    if (!canonical.ok()) return canonical;
    rawKey.controls = neutralControls.controls;
    return Status::Success();
}

// Works out, once per attempt, the keys under which other renders would look for this frame's
// references. The looked flag is set before the work, so a failure is remembered too: later
// callers get the same record back and do not sample the crop again.
ProductionRenderer::Attempt::OwnReferences& ProductionRenderer::Attempt::OwnReferenceKeys() {
    OwnReferences& own = ownReferences;
    if (own.looked) return own;
    own.looked = true;
    if (!value || !ConvertHostFrameToSrgb(*sourceImage, convertedSource, true).ok()) return own;
    CanonicalCrops crops;
    if (!SampleCanonicalCrops(convertedSource, value->crop, value->edgeFillPlan, CanonicalUse::DetailConsistency, crops)
             .ok()) {
        return own;
    }
    std::vector<Point2d> cropLandmarks;
    cropLandmarks.reserve(value->landmarks.size());
    for (const Point2d& p : value->landmarks) cropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, p));
    // The stored openness values are used in place of the ratios that
    // CanonicalFeatureInputFromCrops measures from landmarks. They enter the fingerprint, so a
    // neighbour finds these entries only if its measured ratios are exactly equal. Without a full
    // landmark set they are zero.
    std::array<float, 3> ratios{0.0f, 0.0f, 0.0f};
    if (value->landmarks.size() == static_cast<size_t>(kLandmarkCount)) {
        ratios = {value->firstEyeOpenness, value->secondEyeOpenness, value->mouthOpenness};
    }
    cv::Mat crop256 = ModelInputOfWorkingCrop(crops.crop);
    if (!CanonicalReferenceKeys(crops.crop, crop256, cropLandmarks, ratios, args.time, own.raw, own.live).ok()) {
        return own;
    }
    // Only a crop that prepares into this frame's own source decodes into this frame's decodes.
    own.matches = own.raw.source.preparedSourceFingerprint == value->preparedSourceFingerprint;
    // The pixels are kept only on a match, because ShareOwnReferences, which needs them, returns
    // early without one.
    if (own.matches) {
        own.crop = std::move(crops.crop);
        own.crop256 = std::move(crop256);
    }
    return own;
}

bool ProductionRenderer::Attempt::OwnDecodesShared() const {
    // The detail consistency reads every neighbour in its reach, so in a sequence each frame is
    // first a later neighbour's reference, then the render frame, then an earlier one's reference.
    return detailConsistencyActive;
}

std::shared_ptr<const inference::ReferenceDecodeResult> ProductionRenderer::Attempt::OwnReferenceDecode(
    bool neutralDecode) {
    // A reduced decoder is left out because references are decoded at the full tier and would not
    // share its descriptor.
    if (!OwnDecodesShared() || IsReducedTier(descriptor)) return nullptr;
    OwnReferences& own = OwnReferenceKeys();
    if (!own.matches) return nullptr;
    std::shared_ptr<const inference::ReferenceDecodeResult> found =
        neutralDecode ? References().LookupReference(own.raw) : ReferencesFor(false).LookupReference(own.live);
    // Besides the decoder, the pixel count is tested: 512 x 512 x 3 is 786,432 floats. A null
    // result means that no usable decode was found, for whichever of the reasons above.
    if (!found || found->rgbDimension != 512 || !SameDecoderDescriptor(DescriptorOf(*found), descriptor) ||
        found->rgb.size() != static_cast<size_t>(512) * 512 * 3) {
        return nullptr;
    }
    (neutralDecode ? own.rawFound : own.liveFound) = true;
    return found;
}

// Publishes this render's neutral and edited decodes as references by running them through the
// ordinary reference path at offset 0. The input that path returns is dropped; the entries
// DecodeSpatialReference leaves in the caches are the result that counts.
void ProductionRenderer::Attempt::ShareOwnReferences() {
    if (!OwnDecodesShared() || IsReducedTier(descriptor) || !neutral || !edited || decodeSize != 512) return;
    OwnReferences& own = OwnReferenceKeys();
    // When OwnReferenceDecode has already found both entries there is nothing to add, and even the
    // two cache lookups below are saved.
    if (!own.matches || (own.rawFound && own.liveFound)) return;
    const auto present = [&](inference::DecodedResultCache& cache, const inference::DecodedResultCacheKey& key) {
        const std::shared_ptr<const inference::ReferenceDecodeResult> found = cache.LookupReference(key);
        return found && ReferenceDecodeMatchesDecoder(*found, descriptor);
    };
    if (present(References(), own.raw) && present(ReferencesFor(false), own.live)) {
        own.rawFound = own.liveFound = true;
        return;
    }
    // The frame seen in its own crop at its own time, as its later neighbours will see it: its
    // references are this render's own decodes.
    CanonicalCrops crops;
    // This shares the pixels of own.crop and copies none. The path below just reads them. The
    // detail crop stays empty, as this use does not need one.
    crops.crop = own.crop;
    CanonicalFeatureInput made;
    const Status shared = CanonicalFeatureInputFromCrops(std::move(crops), value->landmarks, value->crop, 0, made,
                                                         CanonicalUse::DetailConsistency, &own);
    // Both flags follow the combined outcome, so a failure also clears one that a lookup had set
    // earlier. Failing to share does not fail the render: it is logged, except when the cause is
    // cancellation.
    own.rawFound = own.liveFound = shared.ok();
    if (!shared.ok() && shared.code != StatusCode::Cancelled) {
        Log("render own_references shared=0 status=" + shared.message);
    }
}

Status ProductionRenderer::Attempt::SampleCanonicalCrops(const cv::Mat& image, const CropTransform& crop,
                                                         const std::shared_ptr<const FrameEdgeFillPlan>& plan,
                                                         CanonicalUse use, CanonicalCrops& out) {
    // The edge-filled sampler needs the fill reference frames, which neighbour acquisition brings;
    // until a plan carries them the crop is the plain bilinear one, black outside the frame.
    static_cast<void>(plan);
    Status sampled = SampleNeighbourCrop(false, crop, image, out.crop);
    if (!sampled.ok()) return sampled;
    // A matrix with gaps between its rows is cloned into one block, so that users of the crop can
    // read it as a single run of floats.
    if (!out.crop.isContinuous()) out.crop = out.crop.clone();
    if (use == CanonicalUse::FeatureDetail) return SampleNeighbourCrop(true, crop, image, out.detailCrop);
    return Status::Success();
}

Status ProductionRenderer::Attempt::CanonicalFeatureInputFromFrame(const cv::Mat& image,
                                                                   std::span<const Point2d> landmarks,
                                                                   const CropTransform& crop, int32_t offset,
                                                                   CanonicalFeatureInput& out, CanonicalUse use) {
    // BuildKeyframeGeneration stores the frame's fill plan under its offset before it calls here.
    // An offset without an entry gets a null plan, the same as one whose plan is null.
    if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Reference preparation canceled");
    const auto planEntry = keyframes.edgeFillPlans.find(offset);
    const std::shared_ptr<const FrameEdgeFillPlan> plan =
        planEntry == keyframes.edgeFillPlans.end() ? nullptr : planEntry->second;
    CanonicalCrops crops;
    const Status sampled = SampleCanonicalCrops(image, crop, plan, use, crops);
    if (!sampled.ok()) return sampled;
    return CanonicalFeatureInputFromCrops(std::move(crops), landmarks, crop, offset, out, use);
}

Status ProductionRenderer::Attempt::CanonicalFeatureInputFromCrops(CanonicalCrops crops,
                                                                   std::span<const Point2d> landmarks,
                                                                   const CropTransform& crop, int32_t offset,
                                                                   CanonicalFeatureInput& out, CanonicalUse use,
                                                                   const OwnReferences* own) {
    // Both references are first looked up, then whatever is missing is decoded or completed, and
    // the pair is checked again before use. The result is built in a local object and moved to the
    // caller at the end, so any earlier return leaves the caller's input untouched.
    if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Reference preparation canceled");
    FeatureReferenceCounters& counters = keyframes.counters;
    // This has to stay the same condition as refine in DecodeSpatialReference. If it held here but
    // not there, a fresh decode would come back without refined landmarks and be refused by the
    // final check below.
    const bool geometryWanted = uhdPreservation > 0.0 || (nonDefaultControls && motionSmoothingActive &&
                                                          !rapidSuppressed && !IsReducedTier(descriptor));

    CanonicalFeatureInput made;
    made.crop = crop;
    made.detailCrop = crops.detailCrop;
    made.cropLandmarks.reserve(landmarks.size());
    for (const Point2d& p : landmarks) made.cropLandmarks.push_back(TransformPoint(crop.imageToCrop, p));
    made.frameTime = args.time + static_cast<double>(offset);
    made.controlsDiffer = MarkedFrameLocal(neighbours.controlsDiffer, offset);
    if (landmarks.size() == static_cast<size_t>(kLandmarkCount)) {
        const std::vector<Point2d> points(landmarks.begin(), landmarks.end());
        // The order is first eye, second eye, mouth, as in OwnReferenceKeys, because the
        // fingerprint takes the three by position. The landmark indices reach 102, so the count is
        // checked before they are used.
        made.ratios = {static_cast<float>(DistanceRatio(points, 6, 18, 0, 12)),
                       static_cast<float>(DistanceRatio(points, 30, 42, 24, 36)),
                       static_cast<float>(DistanceRatio(points, 90, 102, 48, 66))};
    }

    cv::Mat crop256;
    inference::DecodedResultCacheKey rawKey;
    inference::DecodedResultCacheKey liveKey;
    if (own != nullptr) {
        // Taking the keys ready-made saves a second hashing of the crop and guarantees that the
        // entries written are the ones ShareOwnReferences has just looked for.
        crop256 = own->crop256;
        rawKey = own->raw;
        liveKey = own->live;
    } else {
        crop256 = ModelInputOfWorkingCrop(crops.crop);
        const Status keyed = CanonicalReferenceKeys(crops.crop, crop256, made.cropLandmarks, made.ratios,
                                                    made.frameTime, rawKey, liveKey);
        if (!keyed.ok()) return keyed;
    }

    inference::DecodedResultCache& rawCache = References();
    inference::DecodedResultCache& liveCache = ReferencesFor(made.controlsDiffer);
    std::shared_ptr<const inference::ReferenceDecodeResult> raw = rawCache.LookupReference(rawKey);
    std::shared_ptr<const inference::ReferenceDecodeResult> live = liveCache.LookupReference(liveKey);
    // A cached decode that lacks the wanted landmarks does not count as a hit, yet its pointer is
    // kept. DecodeSpatialReference then adds the landmarks to it without decoding the face again.
    const auto counts = [&](const std::shared_ptr<const inference::ReferenceDecodeResult>& r) {
        return r && (!geometryWanted || r->refinedLandmarks.size() == static_cast<size_t>(kLandmarkCount));
    };
    // The cache is recognised by address because ReferencesFor falls back to the common cache when
    // there is no frame-local one, even for a marked frame.
    if (live && &liveCache == renderer.frameLocalReferences.get()) memory.frameLocalHits += 1;
    counters.rawCacheHits += (counts(raw) ? 1u : 0u) + (counts(live) ? 1u : 0u);

    if (!(counts(raw) && counts(live))) {
        if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Spatial decode canceled");
        // The render's own decodes can serve as the references only when the crop prepares into
        // the very source they were decoded from, with the same decoder. Without the fingerprint
        // test, pixels of another source could be published under this key.
        const bool liveReuse = offset == 0 && made.frameTime == args.time &&
                               rawKey.source.preparedSourceFingerprint == value->preparedSourceFingerprint && edited &&
                               neutral && PassesDecoderDescriptorTest(neutral->decode, descriptor);
        std::shared_ptr<const inference::PreparedSource> prepared;
        // A prepared source is needed only where a decode is missing altogether. If both decodes
        // exist and just lack landmarks, or if the render's own are reused, prepared stays null.
        if (!(raw && live) && !liveReuse) {
            // Both decodes start from the same source and differ in their controls, so the
            // prepared source is kept once, under the raw key.
            prepared = FindPrepared(*renderer.referenceSources, rawKey);
            if (!prepared) {
                RuntimeLease lease = AcquireAttemptRuntimeLease();
                // The lookup is repeated under the lease, because another render may have prepared
                // the same source while this one waited. The lease ends with this block, before
                // DecodeSpatialReference takes its own.
                prepared = FindPrepared(*renderer.referenceSources, rawKey);
                if (!prepared) {
                    auto source = std::make_shared<inference::PreparedSource>();
                    const Status preparedStatus = runtimeState->runtime.PrepareSource(
                        crop256.ptr<float>(), *source, [this] { return AttemptCancelled(); }, nullptr);
                    if (!preparedStatus.ok()) return preparedStatus;
                    prepared = source;
                    // For detail consistency the source is not put in the renderer's store. It
                    // lives in this shared pointer for the two decodes below and is then released.
                    if (use != CanonicalUse::DetailConsistency) {
                        renderer.referenceSources->Insert(rawKey, prepared);
                    }
                    ++counters.sourcePrepares;
                }
            }
        }
        // The request borrows everything it points at: keys, controls, prepared source, crop and
        // landmarks are locals of this call, and must stay unchanged until both decodes have
        // returned.
        SpatialReferenceRequest request;
        request.key = &rawKey;
        const inference::VelmoraParameters neutralControls{};
        request.controls = &neutralControls;
        request.neutral = true;
        request.cache = &rawCache;
        request.ownDecode = liveReuse;
        request.prepared = prepared.get();
        request.cropLandmarks = made.cropLandmarks;
        request.photographed = &crops.crop;
        if (!counts(raw)) {
            const Status decoded = DecodeSpatialReference(request, raw);
            if (!decoded.ok()) return decoded;
        }
        if (!counts(live)) {
            // Key, controls, neutral mark and cache are switched together for the edited decode.
            // Changing one without the others would file an edited face under the neutral key, or
            // in the wrong cache. The prepared source and landmarks serve both decodes.
            request.key = &liveKey;
            request.controls = &params;
            request.neutral = false;
            request.cache = &liveCache;
            const Status decoded = DecodeSpatialReference(request, live);
            if (!decoded.ok()) return decoded;
        }
    }

    if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Reference preparation canceled");
    const auto geometryHolds = [&](const std::shared_ptr<const inference::ReferenceDecodeResult>& r) {
        return !geometryWanted || r->refinedLandmarks.size() == static_cast<size_t>(kLandmarkCount);
    };
    // References that came straight from a cache have skipped the checks in
    // DecodeSpatialReference, so the pair is tested here whatever its origin. A null returned by
    // the publication ends here too.
    if (!raw || !live || !SameDecoderDescriptor(DescriptorOf(*raw), descriptor) ||
        !PassesDecoderDescriptorTest(*live, descriptor) || !geometryHolds(raw) || !geometryHolds(live) ||
        (geometryWanted && made.cropLandmarks.size() != static_cast<size_t>(kLandmarkCount))) {
        return Status::Error(StatusCode::OptionalUnavailable, "Reference decoder or landmarks changed");
    }
    // The alignment is copied before raw is moved away below. It comes from the neutral reference,
    // which is the one measured against the photographed crop.
    const NeutralAlignmentResult alignment = raw->alignment;
    made.alignedLandmarks = made.cropLandmarks;
    if (alignment.accepted) {
        for (Point2d& p : made.alignedLandmarks) {
            // The measured shift is taken off the photographed landmarks: with dx = 1.5 a landmark
            // at x = 200 goes to 198.5. An unaccepted alignment leaves them where the crop has
            // them. RunKeyframeFlows uses these points as the source geometry of the registration.
            p.x -= alignment.dx;
            p.y -= alignment.dy;
        }
    }
    made.raw = std::move(raw);
    made.live = std::move(live);
    // The live key also serves as the base for the edit-flow and registration entries, which
    // replace its reference kind.
    made.key = liveKey;
    out = std::move(made);
    return Status::Success();
}

// ---- Spatial reference decode ---------------------------------------------------------------------

Status ProductionRenderer::Attempt::DecodeSpatialReference(
    const SpatialReferenceRequest& request, std::shared_ptr<const inference::ReferenceDecodeResult>& reference) {
    // A reference is made from the first source that applies: the incomplete one passed in, the
    // render's own decode, a cache entry, or the decoder. Whatever the source, missing landmarks
    // and, for the neutral face, the alignment are then added before the result is published.
    const bool refine = uhdPreservation > 0.0 ||
                        (nonDefaultControls && motionSmoothingActive && !rapidSuppressed && !IsReducedTier(descriptor));
    const auto complete = [&](const inference::ReferenceDecodeResult& r) {
        return !refine || r.refinedLandmarks.size() == static_cast<size_t>(kLandmarkCount);
    };
    if (reference && complete(*reference)) return Status::Success();
    FeatureReferenceCounters& counters = keyframes.counters;

    inference::ReferenceDecodeResult made;
    if (reference) {
        // Cached references are shared and const, so an incomplete one is copied, and the
        // completed copy is published under the same key.
        made = *reference;
    } else if (request.ownDecode) {
        ++counters.liveReuses;
        made.rgb = edited->rgb;
        made.occlusion = edited->occlusion;
        made.rgbDimension = edited->rgbDimension;
        made.nativeDimension = edited->nativeDimension;
        made.kind = edited->kind;
        made.tier = edited->tier;
        made.graphIdentity = edited->graphIdentity;
        made.runtimeSetIdentity = edited->runtimeSetIdentity;
        made.precision = edited->precision;
        made.preprocessingAbi = edited->preprocessingAbi;
        // The size, kind and identities are taken from the edited decode for both faces; for the
        // neutral one just the pixels and the occlusion are replaced. This holds because the
        // caller has checked that the neutral decode has this attempt's descriptor.
        if (request.neutral) {
            made.rgb = neutral->decode.rgb;
            made.occlusion = neutral->decode.occlusion;
        }
    } else {
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        // Another render may have finished this decode while this one waited for the lease, so the
        // cache is asked again. A complete hit is returned as it is and not published anew; an
        // incomplete one is copied and completed below.
        std::shared_ptr<const inference::ReferenceDecodeResult> hit = request.cache->LookupReference(*request.key);
        if (hit && request.cache == renderer.frameLocalReferences.get()) memory.frameLocalHits += 1;
        if (hit && complete(*hit)) {
            ++counters.rawCacheHits;
            reference = std::move(hit);
            return Status::Success();
        }
        if (hit) {
            made = *hit;
        } else {
            if (request.prepared == nullptr) {
                return Status::Error(StatusCode::Internal, "Spatial decode has no prepared source");
            }
            ++counters.rawDecodes;
            const Status decoded = runtimeState->runtime.ApplyControlsAndDecodeDetailed(
                *request.prepared, *request.controls, made, [this] { return AttemptCancelled(); }, nullptr, nullptr,
                inference::LivePortraitDecodeTier::Full, &operatingContext);
            if (!decoded.ok()) return decoded;
        }
    }

    // This test covers all the sources above. It also guards the views below, which take the
    // pixels as 512 x 512 whatever the decode says of itself.
    if (made.rgbDimension != 512 || !SameDecoderDescriptor(DescriptorOf(made), descriptor)) {
        return Status::Error(StatusCode::OptionalUnavailable, "Spatial decoder changed");
    }
    if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Spatial decode canceled");
    made.cropLandmarks.assign(request.cropLandmarks.begin(), request.cropLandmarks.end());
    if (refine) {
        // The landmarks are refined on the generated pixels, starting from the photographed ones.
        // The lease of the decode branch has ended by now, so the refiner takes a new one.
        RuntimeLease lease = AcquireAttemptRuntimeLease();
        const Status refined =
            runtimeState->refiner.RefineGeneratedCrop(made.rgb.data(), request.cropLandmarks, made.refinedLandmarks);
        if (!refined.ok()) return refined;
    }
    // Only the neutral face is compared with the photograph, since the edited one differs from it
    // by the edit itself.
    if (request.neutral) {
        const cv::Mat& photographed = *request.photographed;
        const FloatImageView photographedView{
            photographed.ptr<float>(), 512, 512, 3, static_cast<int64_t>(photographed.step1()), false};
        // The stride is counted in floats, not bytes: 512 pixels of 3 channels make 1536. The
        // photographed view uses step1(), which has the same unit and allows for padded rows.
        const FloatImageView generatedView{made.rgb.data(), 512, 512, 3, 1536, false};
        NeutralAlignmentResult alignment;
        const Status aligned = EstimateGeneratedFaceAlignment(photographedView, generatedView,
                                                              FaceAlignmentLandmarks(request.cropLandmarks), alignment);
        if (!aligned.ok()) return aligned;
        made.alignment = alignment;
    }
    if (AttemptCancelled()) return Status::Error(StatusCode::Cancelled, "Spatial decode canceled");
    // The epoch is read just before publication, so the cache is told whether the generation this
    // attempt began with is still the current one.
    const bool current = renderer.analysisCache->Epoch() == runtimeCacheGeneration;
    reference = request.cache->PublishReference(*request.key, std::move(made), {0, false, true, current});
    return Status::Success();
}

// ---- One keyframe generation --------------------------------------------------------------------

std::string ProductionRenderer::Attempt::BuildKeyframeGeneration(int32_t offset, double shareWeight,
                                                                 const cv::Mat& current, const cv::Mat& support,
                                                                 KeyframeGeneration& generation,
                                                                 std::string& diagnostics) {
    // An empty return string means that the generation was built; any other is the reason for its
    // rejection. The offset is set at once because the stage also reads it from rejected
    // generations when it writes the diagnostics.
    generation = KeyframeGeneration{};
    generation.offset = offset;
    double association = 0.0;
    double appearance = 0.0;
    double trustValue = 1.0;
    KeyframeMotionDiagnostics motion;
    // The lambda holds its values by reference, so it prints them as they stand at the call. A
    // keyframe rejected for its association, for example, shows an appearance of 0, as that has
    // not been measured yet.
    const auto summary = [&] {
        diagnostics += FormatKeyframeGenerationDiagnostics(association, appearance, motion, trustValue);
    };
    const auto reject = [&](std::string reason) {
        summary();
        return reason;
    };

    CropTransform keyframeCrop;
    std::vector<Point2d> keyframeLandmarks;
    const StoredNeighbourGeometry* stored = nullptr;
    if (offset != 0) {
        auto found = keyframes.storedNeighbours.find(offset);
        if (found == keyframes.storedNeighbours.end()) {
            // A keyframe whose frame the ledger still holds for on-demand crops is localized now.
            const auto& entries = neighbours.ledger.Entries();
            const auto held = std::find_if(entries.begin(), entries.end(), [offset](const DetailFrameLedger::Entry& e) {
                return e.frame.offset == offset && (e.stages & OnDemandDetailCrop) != 0 && !e.frame.frame.empty();
            });
            if (held != entries.end()) {
                const auto source = std::find_if(neighbours.hostSources.begin(), neighbours.hostSources.end(),
                                                 [offset](const DetailHostSource& h) { return h.offset == offset; });
                const std::string identity = source != neighbours.hostSources.end() ? source->identity : std::string();
                const cv::Mat frame = held->frame.frame;
                // Storing the detail also localizes the face, and a failed localization leaves its
                // reason in the stored entry. The lookup is then repeated, since the earlier
                // result is still the end of the map.
                StoreKeyframeNeighborDetail(offset, frame, identity);
                found = keyframes.storedNeighbours.find(offset);
            }
        }
        if (found == keyframes.storedNeighbours.end()) return reject("unavailable");
        stored = &found->second;
        if (!stored->failure.empty()) return reject(stored->failure);
        keyframeCrop = stored->crop;
        keyframeLandmarks = stored->landmarks;
        keyframes.edgeFillPlans[offset] = stored->edgeFillPlan;
        association = KeyframeCropAssociation(value->crop, keyframeCrop);
        // Each keyframe is put through the cheaper checks first. One whose crop does not belong to
        // the same face goes no further, and no flow is measured for one that fails here or on
        // appearance.
        if (association <= 0.0) return reject("face-association");
    } else {
        // The render frame is its own keyframe. Without temporal analysis it is localized afresh,
        // which finds the landmarks this attempt already localized.
        keyframeLandmarks = value->landmarks;
        keyframes.edgeFillPlans[0] = value->edgeFillPlan;
        if (temporalAnalysisNeeded) {
            keyframeCrop = value->crop;
        } else {
            const std::string reason = LocalizedNeighbourReason(
                AttemptCancelled(), Status::Success(), !keyframeLandmarks.empty(), keyframeLandmarks, keyframeCrop);
            if (!reason.empty()) return reject(reason);
        }
        association = 1.0;
    }

    const Clock::time_point carryStart = Clock::now();
    // The depth is passed by address, and the stage goes on even when it could not be built. The
    // callback lets a long measurement stop when the attempt is cancelled.
    const MeasureKeyframeMotion measure([this] { return AttemptCancelled(); }, &keyframes.depth);
    // This stays empty for the render frame, which has no motion to itself, and is passed to
    // KeyframeGenerationMap in that state.
    cv::Mat motionField;
    if (offset != 0) {
        // The keyframe's footage is seen through the render frame's crop, so that the motion from
        // the render crop to it is the face's whole motion between the frames, which the generation
        // map then carries through the two crops. Sampled through the keyframe's own crop, the
        // footage would show the face where the render crop shows it (a flow near zero), and the
        // map would move the keyframe's face by the crops' difference a second time.
        cv::Mat keyframeDetail;
        if (!NeighborDetailCrop(offset, &stored->frame, keyframeDetail)) return reject("detail-sampling");
        appearance = KeyframeAppearanceMembership(DetailSourceAgreement(current, keyframeDetail));
        if (appearance <= 0.0) return reject("appearance");
        const std::string reason =
            measure(current, keyframeDetail, support, motionField, generation.trust, motion, trustValue);
        if (!reason.empty()) return reject(reason);
    } else {
        appearance = 1.0;
        // An empty trust means that nothing was measured, and the stage later reads it as a full
        // trust of 1. Otherwise it is the mean of what the frames before and after say, so one or
        // both may be missing.
        generation.trust.release();
        int tried = 0;
        int kept = 0;
        cv::Mat sum = cv::Mat::zeros(512, 512, CV_32FC1);
        for (int32_t n : {-1, 1}) {
            // Adding 0.5 before floor rounds to the nearest frame: at time 10.25 the next
            // neighbour is floor(11.75) = 11. A neighbour outside the shot is passed over without
            // counting as tried.
            const int64_t frame = static_cast<int64_t>(std::floor(args.time + static_cast<double>(n) + 0.5));
            if (frame < keyframes.shotFirst || frame > keyframes.shotLast) continue;
            ++tried;
            // Seen through the render frame's crop, as a keyframe is above: the trust then measures
            // how well the face's own motion explains the neighbour. The neighbours beside a
            // keyframe are seldom keyframes themselves, so they have no stored geometry; their
            // detail crop is what neighbour conversion keeps for them.
            cv::Mat neighbourDetail;
            if (!NeighborDetailCrop(n, nullptr, neighbourDetail)) continue;
            cv::Mat flow;
            cv::Mat trust;
            KeyframeMotionDiagnostics scratch;
            double mean = 0.0;
            const std::string reason = measure(current, neighbourDetail, support, flow, trust, scratch, mean);
            // Cancellation is the one failure that ends the whole generation here. Any other
            // leaves this neighbour out of the mean.
            if (reason == "cancelled") return reject(reason);
            if (!reason.empty()) continue;
            sum += trust;
            ++kept;
        }
        // A neighbour that belongs to the shot but gave no trust makes this result depend on what
        // was at hand, so the completed-cache flag is cleared. At a shot's edge one neighbour is
        // tried and one kept, and the flag stays.
        if (kept < tried) completedCacheFlag = false;
        if (kept > 0) {
            // Dividing by the number kept, not by two, gives a true mean: 0.6 and 0.8 at a pixel
            // become 0.7, and a single 0.6 stays 0.6.
            generation.trust = sum * (1.0 / kept);
            trustValue = cv::mean(generation.trust)[0];
        }
    }

    // The summary is written once per generation, either here or inside reject. The failures below
    // therefore return their reason directly; going through reject would append it a second time.
    summary();
    diagnostics += ":carry_ms=" + std::to_string(WholeMillisecondsSince(carryStart));
    const Clock::time_point decodeStart = Clock::now();
    Status canonical;
    if (offset != 0) {
        CanonicalCrops crops;
        // The pixels for the decode come from the keyframe's own crop, unlike the footage used for
        // the motion above. KeyframeGenerationMap bridges the two crops afterwards.
        canonical =
            SampleCanonicalCrops(stored->frame, keyframeCrop, stored->edgeFillPlan, CanonicalUse::Keyframe, crops);
        if (canonical.ok()) {
            crops.detailCrop.release();
            canonical = CanonicalFeatureInputFromCrops(std::move(crops), keyframeLandmarks, keyframeCrop, offset,
                                                       *generation.input, CanonicalUse::Keyframe);
        }
    } else {
        // This relies on convertedSource already holding the render frame, which the stage
        // converts before it builds any generation.
        canonical = CanonicalFeatureInputFromFrame(convertedSource, keyframeLandmarks, keyframeCrop, 0,
                                                   *generation.input, CanonicalUse::Keyframe);
    }
    // Cancellation is tested before the general failure. The stage treats this one word specially,
    // and a stopped decode would otherwise pass for a fault of the decoder.
    if (canonical.code == StatusCode::Cancelled || AttemptCancelled()) return "cancelled";
    if (!canonical.ok()) return "decode-or-provider";
    diagnostics += ":decode_ms=" + std::to_string(WholeMillisecondsSince(decodeStart));
    if (!KeyframeGenerationMap(value->crop, keyframeCrop, motionField, generation.map, KeyframeExecutionOptions{})
             .ok()) {
        return "map";
    }
    // The factors multiply, so any weak one lowers the keyframe: a share of 0.5 with association
    // 0.8 and appearance 0.5 gives 0.2. For the render frame both checks are 1 and the share
    // stands. The trust is not in this weight; it stays in the generation as a plane.
    generation.weight = shareWeight * association * appearance;
    return std::string();
}

// ---- The edit-flow worker -----------------------------------------------------------------------

void ProductionRenderer::Attempt::KeyframeFlowWorker(size_t index) noexcept {
    // The worker runs on a thread of its own: nothing it meets may leave it, so every failure,
    // thrown or returned, becomes the outcome of its generation or a note in its diagnostics.
    std::string& outcome = keyframes.rejections[index];
    // A worker writes only to the elements at its own index, so workers need no lock among
    // themselves. The stage reads these elements after the threads have been joined.
    uint32_t& fallbacks = keyframes.fallbackCounts[index];
    try {
        // The flow options were read on the stage's thread and are put in force here for the
        // worker's. The scope also counts the transient fallbacks that occur under it.
        ScopedDenseFlowExecution scope(keyframes.flowOptions);
        const int32_t fallbacksAtStart = scope.transientFallbacks;
        // The count has to be read while the scope is alive. The inner try catches a failed run so
        // that finish still happens, and any fallback then clears the completed-cache flag in the
        // stage.
        const auto finish = [&] { fallbacks = static_cast<uint32_t>(scope.transientFallbacks); };
        try {
            const std::string failed = RunKeyframeFlows(index, scope, fallbacksAtStart);
            if (!failed.empty()) outcome = failed;
        } catch (...) {
            // A failure outside the estimates (a cache, a copy, a text) is the edit flow's too.
            outcome = "edit-flow";
        }
        finish();
    } catch (...) {
        outcome = "edit-flow";  // the flow scope itself could not be set up
    }
}

std::string ProductionRenderer::Attempt::RunKeyframeFlows(size_t index, const ScopedDenseFlowExecution& scope,
                                                          int32_t fallbacksAtStart) {
    // The edit flow comes first because the registration takes both of its directions as input.
    // Each step reuses a cached plane if there is one. A failed edit flow rejects the generation,
    // while a failed registration is just noted.
    const Clock::time_point start = Clock::now();
    KeyframeGeneration& g = keyframes.generations[index];
    std::string& text = keyframes.workerDiagnostics[index];
    const int32_t offset = g.offset;
    // This mirrors ReferencesFor, so the flows are kept in the same cache as the edited decode
    // they were measured on.
    const bool frameLocal =
        MarkedFrameLocal(neighbours.controlsDiffer, offset) && renderer.frameLocalReferences != nullptr;
    inference::DecodedResultCache& cache = frameLocal ? *renderer.frameLocalReferences : References();
    const uint8_t refined = detailConsistencyActive ? 1 : 0;  // refined detail flow with detail consistency
    const CancelCallback stop = [this] { return AttemptCancelled(); };
    const auto publish = [&](const inference::DecodedResultCacheKey& key, inference::ReferenceDecodeResult result) {
        // Fallbacks are counted from the worker's start, so one during the edit flow also keeps
        // the registration computed from it out of the cache. The planes are still used for this
        // render.
        if (scope.transientFallbacks != fallbacksAtStart) return;
        const bool current = renderer.analysisCache->Epoch() == runtimeCacheGeneration;
        static_cast<void>(cache.PublishReference(key, std::move(result), {0, false, true, current}));  // not kept
    };
    // A step's throw becomes its failure status, so that a failed registration stays a note.
    const auto contained = [](const auto& step) -> Status {
        // bad_alloc is itself a std::exception, so its handler must stand first, or running out of
        // memory would be reported as an internal error.
        try {
            return step();
        } catch (const std::bad_alloc&) {
            return Status::Error(StatusCode::OutOfMemory, "out of memory");
        } catch (const std::exception& error) {
            return Status::Error(StatusCode::Internal, error.what());
        } catch (...) {
            return Status::Error(StatusCode::Internal, "unknown failure");
        }
    };
    const CanonicalFeatureInput& input = *g.input;
    // These matrices wrap the cached pixels without copying. The const_cast is there because
    // cv::Mat takes a non-const pointer; nothing may write through them, as the references are
    // shared with other users of the cache.
    const cv::Mat editedRgb(512, 512, CV_32FC3, const_cast<float*>(input.live->rgb.data()));
    const cv::Mat neutralRgb(512, 512, CV_32FC3, const_cast<float*>(input.raw->rgb.data()));

    if (keyframes.editFlowWanted) {
        inference::DecodedResultCacheKey key = input.key;
        // Adding the refined mark to the kind gives plain and refined flows separate keys, so a
        // render with detail consistency does not pick up a flow measured without it, nor the
        // reverse.
        key.completed.referenceKind = kEditFlowReferenceKind + refined;
        std::shared_ptr<const inference::ReferenceDecodeResult> hit = cache.LookupReference(key);
        // The length is tested before the plane is wrapped, because the matrix trusts the pointer
        // it gets. An entry of another length is treated as a miss and measured again.
        if (hit && hit->editFlowPair.size() == kEditFlowPlaneFloats) {
            const cv::Mat plane(512, 512, CV_32FC4, const_cast<float*>(hit->editFlowPair.data()));
            // mixChannels does not allocate its outputs, and the array below holds headers that
            // share these pixels, so both directions must be created before the array is made.
            g.forwardEditFlow.create(512, 512, CV_32FC2);
            g.backwardEditFlow.create(512, 512, CV_32FC2);
            cv::Mat outputs[] = {g.forwardEditFlow, g.backwardEditFlow};
            // Channels are numbered through across the outputs: 0 and 1 of the plane become the
            // forward flow, and 2 and 3 go on to the backward one. The same pairs pack the plane
            // further down.
            const int pairs[] = {0, 0, 1, 1, 2, 2, 3, 3};
            cv::mixChannels(&plane, 1, outputs, 2, pairs, 4);
            text += ":edit_flow_reuse";
            if (frameLocal) ++keyframes.workerFrameLocalReuses[index];
        } else {
            const Status estimated = contained([&] {
                return keyframes.estimateEditFlow(editedRgb, neutralRgb, refined != 0, g.forwardEditFlow,
                                                  g.backwardEditFlow, stop);
            });
            // The stop is asked even after a successful estimate, so a flow that finishes just as
            // the attempt is cancelled is neither published nor accepted.
            if (estimated.code == StatusCode::Cancelled || stop()) return "cancelled";
            if (!estimated.ok()) return "edit-flow";
            cv::Mat plane(512, 512, CV_32FC4);
            const cv::Mat inputs[] = {g.forwardEditFlow, g.backwardEditFlow};
            const int pairs[] = {0, 0, 1, 1, 2, 2, 3, 3};
            cv::mixChannels(inputs, 2, &plane, 1, pairs, 4);
            inference::ReferenceDecodeResult result;
            result.rgb.clear();
            result.editFlowPair.assign(plane.ptr<float>(), plane.ptr<float>() + kEditFlowPlaneFloats);
            // This publication runs outside contained, so an exception here reaches
            // KeyframeFlowWorker and rejects the generation. The registration below publishes
            // inside it, where a throw becomes a note.
            publish(key, std::move(result));
        }
    }
    if (keyframes.registrationWanted) {
        inference::DecodedResultCacheKey key = input.key;
        key.completed.referenceKind = kRegistrationReferenceKind + refined;
        std::shared_ptr<const inference::ReferenceDecodeResult> hit = cache.LookupReference(key);
        if (hit && hit->registrationField.size() == kRegistrationPlaneFloats) {
            // The matrix wraps memory of the cache entry, which hit keeps alive only within this
            // block. The clone gives the generation a field of its own.
            g.displacement = cv::Mat(512, 512, CV_32FC2, const_cast<float*>(hit->registrationField.data())).clone();
            text += ":registration_reuse";
            if (frameLocal) ++keyframes.workerFrameLocalReuses[index];
        } else if (input.alignedLandmarks.size() == static_cast<size_t>(kLandmarkCount) &&
                   input.raw->refinedLandmarks.size() == static_cast<size_t>(kLandmarkCount) &&
                   input.live->refinedLandmarks.size() == static_cast<size_t>(kLandmarkCount)) {
            // When a landmark set is incomplete this branch is not entered: the displacement stays
            // empty and no note is written.
            const Status registered = contained([&] {
                UhdFeatureGeometry geometry;
                geometry.source = input.alignedLandmarks;
                geometry.neutral = input.raw->refinedLandmarks;
                geometry.edited = input.live->refinedLandmarks;
                const Status estimated = EstimateUhdAutomaticRegistration(
                    geometry, editedRgb, neutralRgb, g.forwardEditFlow, g.backwardEditFlow,
                    UhdDetailNativeDimension(input.crop.extent), g.displacement, stop);
                if (!estimated.ok()) return estimated;
                inference::ReferenceDecodeResult result;
                // The range copy below takes the field as one run of floats, so a field with gaps
                // between its rows is cloned first.
                const cv::Mat field = g.displacement.isContinuous() ? g.displacement : g.displacement.clone();
                result.registrationField.assign(field.ptr<float>(), field.ptr<float>() + kRegistrationPlaneFloats);
                publish(key, std::move(result));
                return Status::Success();
            });
            if (registered.code == StatusCode::Cancelled || stop()) return "cancelled";
            if (!registered.ok()) {
                // The step may have filled the field before it failed, so the field is emptied and
                // the generation goes on without a displacement.
                g.displacement.release();
                text += ":registration=" + registered.message;
            }
        }
    }
    text += ":flows_ms=" + std::to_string(WholeMillisecondsSince(start));
    return std::string();
}

// ---- Stage: keyframe generations ----------------------------------------------------------------

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::KeyframeGenerations() {
    if (exchange.Cancelled()) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    // This comes before the stabilizer's conditions because it has its own: it serves the detail
    // consistency, also on frames where no keyframe work follows.
    ShareOwnReferences();
    KeyframeStageState& k = keyframes;
    k.ran = false;  // the shares below decide whether the stage runs
    // The neighbour plan decides whether the stabilizer acts on this frame (a small face, a
    // preview or a reduced decoder leave it out); without it no keyframe was brought.
    if (!(keyframeStabilizer > 0.0) || !neighbours.keyframes.active || subFrameTime || decodeSize != 512 || !neutral ||
        !edited) {
        // The stabilizer test is written as a negated comparison, so a NaN value ends here as
        // well.
        return Flow::Continue;
    }
    KeyframePlacement placement;
    placement.manual = keyframePlacement == 1;
    placement.interval = static_cast<uint32_t>(keyframeInterval);
    placement.offset = keyframeOffset;
    placement.manualFrames = std::span<const int64_t>(manualKeyframes.data(), manualKeyframes.size());
    KeyframeShares& shares = k.shares;
    shares = KeyframeShares{};
    if (!KeyframeSharesForFrame(frameCenter, placement, shot, shares) || shares.count <= 0) return Flow::Continue;
    if (InteractiveQualityGate(admittedGeneration).movingAllowed) {
        // While the picture is moving interactively the stabilizer is skipped, and the flag is
        // cleared so that this frame does not count as the complete result.
        completedCacheFlag = false;
        return Flow::Continue;
    }

    k.ran = true;
    k.start = Clock::now();
    // The shot the shot index measured around the render frame; the frame alone without one.
    const bool measuredShot = neighbours.renderShot.first <= frameCenter && frameCenter <= neighbours.renderShot.last;
    // Without a measured shot the range is a single frame: for frame 40 it is 40 to 40, so 39 and
    // 41 are passed over, and the render frame's trust stays empty and counts as 1.
    k.shotFirst = measuredShot ? neighbours.renderShot.first : frameCenter;
    k.shotLast = measuredShot ? neighbours.renderShot.last : frameCenter;
    k.unknownBoundaries = 0;
    k.strength = KeyframeStabilizerSizeShare(value->crop.extent, keyframeSmallFaces != 0) * keyframeStabilizerFraction;
    k.status = Status::Success();
    const Status converted = ConvertHostFrameToSrgb(*sourceImage, convertedSource, true);
    if (converted.code == StatusCode::Cancelled) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    // A failure other than cancellation is kept in the stage's status and does not end the render.
    // It makes the count below zero, so the per-keyframe lists stay empty and the loops do
    // nothing.
    if (!converted.ok()) k.status = converted;
    cv::Mat current;
    if (k.status.ok()) k.status = CanonicalSourceDetailCrop(current);
    if (k.status.code == StatusCode::Cancelled) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }
    k.cropLandmarks.clear();
    for (const Point2d& p : value->landmarks) k.cropLandmarks.push_back(TransformPoint(value->crop.imageToCrop, p));
    std::vector<float> supportFloats;
    cv::Mat support;
    if (k.status.ok()) {
        k.status = GeneratedFaceRegistrationSupport(k.cropLandmarks, supportFloats);
        // This matrix wraps the vector's memory, so supportFloats must outlive it and not be
        // resized while generations are built.
        if (k.status.ok()) support = cv::Mat(512, 512, CV_32FC1, supportFloats.data());
    }
    if (k.status.ok()) {
        const Status depth = BuildCanonicalFaceDepth(k.cropLandmarks, k.depth);
        // A missing depth is logged and left out of the status, so the keyframes are still built
        // without it.
        if (!depth.ok()) Log("render keyframe_stabilizer depth skipped reason=" + depth.message);
    }
    k.editFlowWanted = uhdActive;
    k.registrationWanted =
        k.editFlowWanted && uhdMouthPixels == 0 && automaticMouthSource == 0 && uhdPreservation > 0.0;
    const bool flowsWanted = k.editFlowWanted || k.registrationWanted;
    const size_t count = k.status.ok() ? static_cast<size_t>(shares.count) : 0;
    // All lists get their final size before the first thread starts. Workers hold references to
    // their elements, so resizing a list while they run would leave those references dangling.
    k.generations.assign(count, KeyframeGeneration{});
    k.rejections.assign(count, std::string());
    k.generationDiagnostics.assign(count, std::string());
    k.workerDiagnostics.assign(count, std::string());
    k.buildMs.assign(count, 0.0);
    k.workerFrameLocalReuses.assign(count, 0);
    k.fallbackCounts.assign(count, 0);
    k.flowOptions = CurrentDenseFlowOptions();

    bool stopped = false;
    {
        std::vector<std::jthread> workers;  // joined when the list goes, before anything is read
        for (size_t i = 0; i < count; ++i) {
            const KeyframeShare& share = shares.shares[i];
            // Offsets are relative to the render frame: a keyframe at 118 seen from frame 120 has
            // offset -2.
            const int32_t offset = static_cast<int32_t>(share.frame - frameCenter);
            const Clock::time_point start = Clock::now();
            // Generations are built one after another on this thread, while workers may still be
            // measuring the flows of earlier ones. The reference counters are changed only on this
            // side and need no lock.
            k.rejections[i] = BuildKeyframeGeneration(offset, share.weight, current, support, k.generations[i],
                                                      k.generationDiagnostics[i]);
            k.buildMs[i] = MillisecondsSince(start);
            if (k.rejections[i] == "cancelled") {
                // A generation can report cancellation without the stage having to stop. It then
                // stays rejected with that reason, and the remaining shares are still built.
                if (StageStopRequested("keyframe-stabilizer")) {
                    // The break still leaves through the end of this block, where the workers
                    // already started are joined before the function returns.
                    stopped = true;
                    break;
                }
                continue;
            }
            if (flowsWanted && k.rejections[i].empty()) {
                workers.emplace_back([this, i] { KeyframeFlowWorker(i); });
            }
        }
    }
    if (stopped) {
        SetDisposition(RenderTerminalDisposition::Cancelled);
        return Flow::Leave;
    }

    // Workers count their frame-local hits in separate elements, and the sum is taken here after
    // the join, so the common counter is not written from several threads.
    for (uint32_t n : k.workerFrameLocalReuses) memory.frameLocalHits += n;
    for (uint32_t n : k.fallbackCounts) {
        if (n != 0) completedCacheFlag = false;
    }
    // The value -1 stays when the render frame is not among the accepted generations, which sets
    // that case apart from a measured trust of 0.
    k.frameTrust = -1.0;
    k.accepted.clear();
    k.rejected.clear();
    k.perKeyframe.clear();
    for (size_t i = 0; i < count; ++i) {
        const KeyframeShare& share = shares.shares[i];
        const int32_t offset = k.generations[i].offset;
        // Cancellation is asked again because a worker may have reported it after the building
        // loop had passed its share.
        if (k.rejections[i] == "cancelled" && StageStopRequested("keyframe-stabilizer")) {
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        k.perKeyframe += " k" + std::to_string(offset) + "=" + Fixed6(share.splineWeight) + ":" +
                         Fixed6(share.reachFade) + ":" + k.generationDiagnostics[i] + k.workerDiagnostics[i] +
                         ":ms=" + Fixed6(k.buildMs[i]);
        if (offset == 0 && k.rejections[i].empty()) {
            k.frameTrust = k.generations[i].trust.empty() ? 1.0 : cv::mean(k.generations[i].trust)[0];
        }
        if (!k.rejections[i].empty()) {
            k.rejected += " offset" + std::to_string(offset) + "=" + k.rejections[i];
            // A rejection that a later render might not repeat clears the flag, so this result is
            // not taken for complete. Other rejections leave the flag as it is.
            if (detail::IsRetryableReferenceRejection(k.rejections[i])) completedCacheFlag = false;
        } else {
            // The copy shares its matrices' pixels with the entry in generations, so a change made
            // in place through one shows in the other.
            k.accepted.push_back(k.generations[i]);
        }
    }
    return Flow::Continue;
}

}  // namespace velmora::native
