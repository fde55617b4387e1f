// The neighbour steps the stages from 11 on share: naming a neighbour's time, fetching it within
// the declared frame window, deciding which stages need it, finding its held conversion and
// sampling its detail crop.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "detail/RefinedDetailFlow.h"
#include "image/CropTransform.h"
#include "image/HostPixels.h"
#include "render/DeclaredFrameWindow.h"
#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"
#include "render/stages/02_SourceFramePlanningInternal.h"

namespace velmora::native {

// Decides when a neighbour is read, who needs it and whether the host may be asked for it, then
// supplies its pixels as a held conversion or a 512-pixel detail crop. The offset tests read the
// plan in neighbours, so that plan must be filled before they are called. FetchNeighborSource
// checks a time against the declared frames before it reaches the host, and NeighborDetailCrop
// keeps both its crops and its failures per offset.
int32_t UsableComponents(int32_t components) noexcept { return components == 3 || components == 4 ? components : 0; }

std::vector<ConvertedTemporalSource>::const_iterator FindConvertedTemporalSource(
    const std::vector<ConvertedTemporalSource>& sources, double time, const std::string& identity,
    const RenderImage& image, const PixelBounds& bounds) {
    // An unreadable count becomes 0 before the comparison, so a 2-component image can match only
    // an entry stored with 0. The returned iterator does not outlast a push_back on the vector.
    const int32_t components = UsableComponents(image.components);
    return std::find_if(sources.begin(), sources.end(), [&](const ConvertedTemporalSource& s) {
        return s.time == time && s.identity == identity && s.components == components &&
               s.pixelAspectRatio == image.pixelAspectRatio && s.bounds == bounds;
    });
}

// ---- Neighbour steps ------------------------------------------------------------------------------

bool ProductionRenderer::Attempt::IsCountingReference(int32_t offset) const {
    for (const EnhancedDetailReference& reference : neighbours.references) {
        // A reference of zero weight does not count, but the search goes on, so a later entry of
        // the same offset with a positive weight still does.
        if (reference.offset == offset && reference.weight > 0.0f) return true;
    }
    return false;
}

double ProductionRenderer::Attempt::NeighborFrameTime(int32_t offset) const {
    const NeighbourWindow& n = neighbours;
    const bool keyframeOffset = n.keyframes.active && std::find(n.keyframes.offsets.begin(), n.keyframes.offsets.end(),
                                                                offset) != n.keyframes.offsets.end();
    const bool besideKeyframe = std::abs(offset) == 1 && n.keyframes.active && n.keyframes.renderFrameIsKeyframe;
    // Far references and keyframes are read at whole frames, while near neighbours keep the
    // fraction of the render time. With frameCenter 100, args.time 100.25 and an acquisition
    // radius of 2, offset 2 gives 102.25 and a keyframe at offset 8 gives 108.
    if (offset != 0 && std::abs(offset) > n.acquisitionRadius &&
        (IsCountingReference(offset) || keyframeOffset || besideKeyframe)) {
        return static_cast<double>(frameCenter + offset);
    }
    return args.time + offset;
}

bool ProductionRenderer::Attempt::NeededForKeyframes(int32_t offset) const {
    const KeyframeNeighbourPlan& plan = neighbours.keyframes;
    if (offset == 0 || !plan.active) return false;
    if (std::find(plan.offsets.begin(), plan.offsets.end(), offset) != plan.offsets.end()) return true;
    // When the render frame is itself a keyframe, the frames directly beside it are needed
    // although the plan's offsets may not list them.
    return (offset == -1 || offset == 1) && plan.renderFrameIsKeyframe;
}

bool ProductionRenderer::Attempt::NeededForDetail(int32_t offset) const {
    // With radii of 1, 2 and 0 the reach is 2, so offset 5 is needed only as a counting reference
    // or for the keyframes.
    const int32_t reach = std::max({uhdTemporalRadius, neighbours.detailConsistencyRadius, neighbours.motionBlurNeed});
    return std::abs(offset) <= reach || IsCountingReference(offset) || NeededForKeyframes(offset);
}

// With a denoise radius of 1, a neighbour radius of 2 and localization wanted, offset 1 gets the
// denoise and consistency bits, and a counting reference at 5 gets consistency and anchors.
// Keyframe needs set no bit, so 0 does not mean that the frame is unneeded.
unsigned ProductionRenderer::Attempt::DetailStagesForOffset(int32_t offset) const {
    unsigned stages = 0;
    if (std::abs(offset) <= uhdTemporalRadius) stages |= UhdTemporalDenoise;
    if (neighbours.localizationWanted) {
        const bool counting = IsCountingReference(offset);
        if (std::abs(offset) <= neighbours.neighbourRadius || counting) stages |= DetailConsistencyNeighbors;
        if (counting) stages |= EnhancedDetailAnchors;
    }
    return stages;
}

std::unique_ptr<RenderImage> ProductionRenderer::Attempt::FetchNeighborSource(double time) {
    // The render frame's own time skips both checks. The negated equality sends a NaN time through
    // them.
    if (!(time == args.time)) {
        const char* head = nullptr;
        if (!DeclaredFrameWindowContains(declaredWindow, time)) {
            head = "render undeclared_fetch time=";
        } else if (args.optionalValues && !SourceFramePlanContains(*args.optionalValues, time)) {
            head = "render undeclared_neighbour time=";
        }
        if (head != nullptr) {
            // The host was told which frames this render reads; anything else is refused without
            // asking it, and the result may not be kept as a fully computed one.
            if (!neighbours.undeclaredFetch) {
                // Only the first refusal is logged; the flag set below silences the rest of the
                // attempt.
                const size_t planned = args.optionalValues ? args.optionalValues->size() : 0;
                Log(std::string(head) + Fixed6(time) + " declared_first=" + Fixed6(declaredWindow.first) +
                    " declared_last=" + Fixed6(declaredWindow.last) + " current=" + Fixed6(args.time) +
                    " declared=" + std::to_string(planned));
            }
            neighbours.undeclaredFetch = true;
            return nullptr;
        }
    }
    memory.fetches += 1;
    return exchange.Image(RenderRequestKind::SourceImage, time);
}

bool ProductionRenderer::Attempt::NeighborDetailCrop(int32_t offset, const cv::Mat* frame, cv::Mat& crop) {
    crop.release();
    NeighbourWindow& n = neighbours;
    // The cache is keyed by offset alone, so once a crop exists a different frame passed for that
    // offset is ignored.
    if (const auto cached = n.detailCrops.find(offset); cached != n.detailCrops.end()) {
        memory.cropsReused += 1;
        crop = cached->second;
        return true;
    }
    const cv::Mat* source = frame;
    if (source == nullptr) {
        // Without a frame from the caller, the ledger must hold a non-empty one marked for
        // on-demand crops; an entry kept for other stages does not qualify.
        const bool held = std::any_of(n.ledger.Entries().begin(), n.ledger.Entries().end(), [offset](const auto& e) {
            return e.frame.offset == offset && (e.stages & OnDemandDetailCrop) != 0 && !e.frame.frame.empty();
        });
        if (!held) return false;
        const DetailFrameLedger::Entry* entry = n.ledger.Find(offset, OnDemandDetailCrop);
        if (entry == nullptr) return false;
        source = &entry->frame.frame;
    }
    if (n.failedDetailCrops.count(offset) != 0) return false;
    // The view borrows the source pixels, and step1 gives the row stride in floats, not bytes, so
    // padded rows are read correctly.
    const FloatRgbFrame view{source->ptr<float>(), source->cols, source->rows, static_cast<int64_t>(source->step1())};
    cv::Mat sampled;
    // Samples at value->crop and not at the neighbour's own crop, which is why this works even
    // when localizing the neighbour failed.
    const Status made = SampleAntialiasedDetailCrop(view, value->crop, 512, sampled, DetailCropBorder::Zero,
                                                    DetailCropKernel::Bilinear);
    if (!made.ok()) {
        // Remembered so that later calls return false without sampling this offset again.
        n.failedDetailCrops.insert(offset);
        return false;
    }
    memory.cropsBuilt += 1;
    memory.productBytes += DetailFrameLedger::Bytes(sampled);
    // The cached Mat and the returned one share their pixels, so a caller that wants to edit the
    // crop must clone it first.
    n.detailCrops[offset] = sampled;
    crop = sampled;
    return true;
}

}  // namespace velmora::native
