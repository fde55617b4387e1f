// Localizing the frames around the render frame: a neighbour's landmarks for the detail stages, a
// stored neighbour's crop geometry for the keyframe stabilizer, and the localization values the
// reliability hold reads at offsets -2 to +2. All go through the shared temporal localization, so
// a frame another render already localized is not analysed again.

#include <algorithm>
#include <cmath>

#include "image/CropTransform.h"
#include "image/HostPixels.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {}  // namespace

// Turns the frames beside the render frame into landmarks, crops and edge-fill plans, with a
// reason string that is empty on success. Detail and keyframe callers meet in
// LocalizeNeighbourGeometry, which takes the tracker's geometry when temporal consistency is on
// and localizes the single frame when it is off. Either way a success records the offset's fill
// plan in keyframes.edgeFillPlans, where EdgeFillPlanForOffset looks it up and gives null for an
// offset without one. The two hold functions return a temporal value instead, or null for an empty
// slot, and raise the caller's cancelled flag without ever lowering it.
std::shared_ptr<const FrameEdgeFillPlan> ProductionRenderer::Attempt::EdgeFillPlanForOffset(int32_t offset) const {
    const auto found = keyframes.edgeFillPlans.find(offset);
    return found == keyframes.edgeFillPlans.end() ? nullptr : found->second;
}

// Cancellation is tested ahead of the other failures, so a stopped render is not reported as a
// missing face. With stored set, the crop and its edge fill are wanted too and bridged geometry is
// accepted.
std::string ProductionRenderer::Attempt::LocalizeNeighbourGeometry(const DetailNeighborStorage& storage, bool stored,
                                                                   FrameGeometry& out) {
    out = FrameGeometry{};
    out.crop.size = 512;
    const double time = NeighborFrameTime(storage.offset);
    if (temporalMode != TemporalConsistencyMode::Off) {
        FrameGeometry g;
        g.crop.size = 512;
        g.track = -1;
        const Status tracked = TrackGeometryAtTime(time, !drag, g);
        if (tracked.code == StatusCode::Cancelled || AttemptCancelled()) return "cancelled";
        if (!tracked.ok()) return "localization";
        // The negated comparison refuses a NaN strength along with zero and negative ones.
        if (!g.tracked || !g.chain || !g.cropValid || !(g.strength > 0.0)) return "face-unavailable";
        // The detail stages want landmarks measured at this very frame, not bridged between two.
        if (!stored && !g.measured) return "face-bridged";
        if (g.landmarks.size() < 106) return "landmarks";
        // Only a stored neighbour pays for edge fill here, because LocalizeNeighbor takes the
        // landmarks and drops the rest of the geometry.
        if (stored && NeedsFrameEdgeFill(g)) {
            const Status filled = FillEdgeFromLandmarks(time, storage.frame, g);
            if (filled.code == StatusCode::Cancelled || AttemptCancelled()) return "cancelled";
            // Any other failure leaves the crop without frame-edge fill, as for a frame clear of it.
            if (!filled.ok()) g.edgeFillPlan.reset();
        }
        out.crop = g.crop;
        out.landmarks = std::move(g.landmarks);
        out.edgeFillPlan = std::move(g.edgeFillPlan);
        // Written even when the plan is null, so that a plan from an earlier localization of this
        // offset does not survive. It reads from out because g gave its plan up in the move above.
        keyframes.edgeFillPlans[storage.offset] = out.edgeFillPlan;
        return std::string();
    }
    TemporalValuePointer localized;
    cv::Mat frame = storage.frame;  // a header: the analysis never writes a frame it was given
    const RenderRect bounds{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2};
    const Status status =
        LocalizeFrame(time, nullptr, frame, false, storage.identity, bounds, sourceImage->pixelAspectRatio, localized);
    const bool found = localized && localized->localized;
    // Named so that the reference below has a living vector to bind to when nothing was localized;
    // its size of 0 then fails the landmark count.
    const std::vector<Point2d> none;
    const std::vector<Point2d>& landmarks = found ? localized->landmarks : none;
    std::string reason;
    if (stored) {
        reason = LocalizedNeighbourReason(AttemptCancelled(), status, found, landmarks, out.crop);
    } else if (status.code == StatusCode::Cancelled || AttemptCancelled()) {
        reason = "cancelled";
    } else if (!status.ok()) {
        reason = "localization";
    } else if (!found) {
        reason = "face-unavailable";
    } else if (landmarks.size() < 106) {
        reason = "landmarks";
    }
    if (!reason.empty()) return reason;
    out.landmarks = landmarks;
    out.edgeFillPlan = localized->edgeFillPlan;
    keyframes.edgeFillPlans[storage.offset] = out.edgeFillPlan;
    return std::string();
}

// The landmarks are emptied first, so a caller that gets a reason back never reads the points of
// an earlier neighbour.
std::string ProductionRenderer::Attempt::LocalizeNeighbor(const DetailNeighborStorage& storage,
                                                          std::vector<Point2d>& landmarks) {
    landmarks.clear();
    FrameGeometry geometry;
    std::string reason = LocalizeNeighbourGeometry(storage, false, geometry);
    if (reason.empty()) landmarks = std::move(geometry.landmarks);
    return reason;
}

std::string ProductionRenderer::Attempt::LocalizeStoredNeighbor(const DetailNeighborStorage& storage,
                                                                FrameGeometry& geometry) {
    return LocalizeNeighbourGeometry(storage, true, geometry);
}

void ProductionRenderer::Attempt::StoreKeyframeNeighborDetail(int32_t offset, const cv::Mat& frame,
                                                              const std::string& identity) {
    // A repeated offset updates its existing entry in place. When localization fails only the
    // failure text changes, so readers must look at it before they use the other fields.
    auto [entry, created] = keyframes.storedNeighbours.try_emplace(offset);
    StoredNeighbourGeometry& stored = entry->second;
    if (created) stored.failure = "unavailable";
    FrameGeometry geometry;
    stored.failure = LocalizeStoredNeighbor(DetailNeighborStorage{offset, frame, identity}, geometry);
    if (stored.failure.empty()) {
        // The generation samples its crops from the frame, so the stored geometry keeps it.
        stored.frame = frame;
        stored.crop = geometry.crop;
        stored.landmarks = std::move(geometry.landmarks);
        stored.edgeFillPlan = std::move(geometry.edgeFillPlan);
    }
    // Sampled now so that the detail crop outlives the frame the eager conversion releases.
    cv::Mat scratch;
    static_cast<void>(NeighborDetailCrop(offset, &frame, scratch));  // only the cached crop is wanted
}

// ---- The reliability hold's neighbours ---------------------------------------------------------

ProductionRenderer::Attempt::TemporalValuePointer ProductionRenderer::Attempt::LocalizeHoldNeighbour(int32_t offset,
                                                                                                     bool& cancelled) {
    NeighbourWindow& n = neighbours;
    const RenderRect bounds{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2};
    const double aspect = sourceImage->pixelAspectRatio;
    const double time = offset == 0 ? args.time : args.time + offset;
    TemporalValuePointer localized;
    // The render frame brings its own image, conversion and identity, so it needs neither the
    // range test nor a fetch. A failure other than cancellation is logged and leaves the centre
    // slot empty.
    if (offset == 0) {
        const Status status =
            LocalizeFrame(time, sourceImage.get(), convertedSource, true, sourceIdentity, bounds, aspect, localized);
        if (status.code == StatusCode::Cancelled) cancelled = true;
        if (!status.ok()) {
            if (status.code != StatusCode::Cancelled) {
                Log("render reliability_hold offset=0 absent=analysis detail=" + status.message);
            }
            return nullptr;
        }
        return localized;
    }
    // A neighbour beyond either end of the source is simply absent: with a last frame of 100 and a
    // render time of 99, offset 2 asks for 101 and gets null, with nothing logged and cancelled
    // untouched.
    if (time < args.sourceFirstFrame || time > args.sourceLastFrame) return nullptr;

    const RenderImage* image = nullptr;
    std::string identity;
    std::unique_ptr<RenderImage> fetched;
    cv::Mat frame;
    // The cheapest source wins: a host image already held, then a conversion already held, then a
    // new fetch. An entry whose image has been released is passed over, so the search can still
    // end at its conversion.
    const auto listed = std::find_if(n.hostSources.begin(), n.hostSources.end(),
                                     [offset](const DetailHostSource& s) { return s.offset == offset && s.image; });
    if (listed != n.hostSources.end()) {
        image = listed->image.get();
        identity = listed->identity;
        const auto held = FindConvertedTemporalSource(n.convertedSources, time, identity, *image, sourceBounds);
        if (held != n.convertedSources.end()) frame = held->frame;
    } else if (const auto held = std::find_if(n.convertedSources.begin(), n.convertedSources.end(),
                                              [time](const ConvertedTemporalSource& s) { return s.time == time; });
               held != n.convertedSources.end()) {
        // Here image stays null and the analysis works from the converted frame alone. The match
        // is on exact time, which holds for entries kept below because both times come from the
        // same sum of args.time and offset.
        frame = held->frame;
        identity = held->identity;
    } else {
        n.holdFetches += 1;
        try {
            fetched = FetchNeighborSource(time);
        } catch (const RenderAcquisitionError&) {
            // A failed acquisition costs the hold one sample and not the whole render; other
            // exceptions still pass through.
            return nullptr;
        }
        // The fetched image must share the render frame's bounds and pixel aspect ratio, since
        // those are the values handed to LocalizeFrame for it. A fetch refused as undeclared
        // arrives here as null.
        if (!fetched || !fetched->floatPixels || !IsSupportedComponentCount(fetched->components) ||
            fetched->pixelAspectRatio != aspect || fetched->bounds != sourceBounds) {
            return nullptr;
        }
        // Held only while it is localized here.
        memory.AddHostFrame(*fetched);
        memory.ReleaseHostFrame(*fetched);
        memory.identities += 1;
        const Status identified = ImageContentIdentity(
            *fetched, fetched->components, [this] { return exchange.Cancelled(); }, identity);
        if (identified.code == StatusCode::Cancelled) cancelled = true;
        if (!identified.ok()) return nullptr;
        image = fetched.get();
    }
    const Status status = LocalizeFrame(time, image, frame, false, identity, bounds, aspect, localized);
    if (status.code == StatusCode::Cancelled) {
        cancelled = true;
        return nullptr;
    }
    if (!status.ok()) {
        Log("render reliability_hold offset=" + std::to_string(offset) + " absent=analysis detail=" + status.message);
        return nullptr;
    }
    // Kept for the UHD detail stages, which read the same neighbours of their denoise window.
    if (!frame.empty() && std::abs(offset) <= uhdTemporalRadius && image != nullptr &&
        FindConvertedTemporalSource(n.convertedSources, time, identity, *image, sourceBounds) ==
            n.convertedSources.end()) {
        ConvertedTemporalSource kept;
        kept.time = time;
        kept.bounds = sourceBounds;
        // Maps the count as UsableComponents does; a different mapping would keep
        // FindConvertedTemporalSource from ever matching this entry.
        kept.components = image->components == 3 || image->components == 4 ? image->components : 0;
        kept.pixelAspectRatio = image->pixelAspectRatio;
        kept.identity = identity;
        kept.frame = frame;
        n.convertedSources.push_back(std::move(kept));
    }
    return localized;
}

// Builds a hold sample from tracked geometry in place of a fresh analysis. Offset 0 works on a
// copy of the attempt's geometry, because the landmarks are moved out of g at the end and the
// original must stay whole.
ProductionRenderer::Attempt::TemporalValuePointer ProductionRenderer::Attempt::TrackHoldNeighbour(int32_t offset,
                                                                                                  bool& cancelled) {
    FrameGeometry g;
    if (offset == 0) {
        g = geometry;
    } else {
        const double time = args.time + offset;
        if (time < args.sourceFirstFrame || time > args.sourceLastFrame) return nullptr;
        g.crop.size = 512;
        g.track = -1;
        const Status tracked = TrackGeometryAtTime(time, !drag, g);
        if (tracked.code == StatusCode::Cancelled) cancelled = true;
        if (!tracked.ok()) return nullptr;
    }
    // A sample counts only if it was measured at its own frame and lies on the render frame's
    // track. Bridged values or another face would otherwise be averaged into the hold.
    if (!g.tracked || !g.cropValid || !g.measured || !(g.strength > 0.0) || g.track != geometry.track ||
        g.landmarks.size() < 106) {
        return nullptr;
    }
    auto made = std::make_shared<TemporalValue>();
    made->time = args.time + offset;
    made->bounds = RenderRect{sourceBounds.x1, sourceBounds.y1, sourceBounds.x2, sourceBounds.y2};
    made->localized = true;
    made->pixelAspectRatio = 1.0;
    made->selectedIndex = -1;
    made->landmarks = std::move(g.landmarks);
    made->crop = g.crop;
    made->selected.score = static_cast<float>(g.detectionScore);
    made->sourceFingerprint = g.identity;
    return made;
}

}  // namespace velmora::native
