// The start of the neutral decode stage (stage 13): the attempt's entry in the temporal processing
// status, and the fetched neighbours turned into sRGB frames held by the detail frame ledger for
// the stages that read them.

#include <algorithm>

#include "render/RenderAttemptInternal.h"
#include "render/stages/AttemptStateInternal.h"

namespace velmora::native {

namespace {

constexpr uint64_t kConversionFailedTag = 0xd37a11f000000005ull;

}  // namespace

ProductionRenderer::Attempt::Flow ProductionRenderer::Attempt::CompleteNeighbourDetailFrames() {
    NeighbourWindow& n = neighbours;

    // 1. Temporal work the viewer overlay may show while it runs.
    const bool featureGeometryWanted =
        nonDefaultControls && motionSmoothingActive && !rapidSuppressed && !IsReducedTier(descriptor);
    n.EndTemporalWork();
    if (args.backgroundRuntimeLoading && !args.sequential && !rapidSuppressed &&
        (detailConsistencyActive || featureGeometryWanted ||
         (uhdActive && uhdDetailTemporalDenoise != 0 && !n.hostSources.empty()))) {
        double rect[4];
        TemporalStatusRectangle(rect);
        n.temporalStatus = &renderer.temporalStatus;
        n.temporalToken = renderer.temporalStatus.Begin(runtimeCacheGeneration, admittedGeneration, args.time, rect,
                                                        std::chrono::steady_clock::now());
    }

    // 2. The needed neighbours as sRGB frames in the ledger.
    memory.mode = n.eagerConversion ? "eager" : "conservative";
    const auto subtractFrame = [this](const cv::Mat& frame) {
        memory.fullFrames.Release(DetailFrameLedger::Bytes(frame));
    };
    const auto isShareKeyframe = [&n](int64_t frame) {
        const int32_t count = std::clamp(n.keyframeShares.count, 0, 4);
        for (int32_t i = 0; i < count; ++i) {
            if (n.keyframeShares.shares[static_cast<size_t>(i)].frame == frame) return true;
        }
        return false;
    };
    for (DetailHostSource& source : n.hostSources) {
        const int32_t o = source.offset;
        if (!NeededForDetail(o)) continue;
        cv::Mat frame;
        Status status;
        const auto eager = n.eagerFrames.find(o);
        if (eager != n.eagerFrames.end() && eager->second.unavailable) {
            n.ledger.Store(o, cv::Mat(), source.identity, 0);
            n.eagerFrames.erase(eager);
            continue;
        }
        if (eager != n.eagerFrames.end()) {
            frame = eager->second.frame;
            status = eager->second.status;
            if (status.ok() && !frame.empty()) subtractFrame(frame);
            n.eagerFrames.erase(eager);
        } else if (source.image) {
            const auto held = FindConvertedTemporalSource(n.convertedSources, NeighborFrameTime(o), source.identity,
                                                          *source.image, source.image->bounds);
            if (held != n.convertedSources.end()) {
                frame = held->frame;
            } else {
                status = ConvertHostFrameToSrgb(*source.image, frame, false);
            }
            memory.ReleaseHostFrame(*source.image);
            source.image.reset();
        } else {
            continue;
        }
        if (status.code == StatusCode::Cancelled) {
            n.EndTemporalWork();
            SetDisposition(RenderTerminalDisposition::Cancelled);
            return Flow::Leave;
        }
        // A neighbour that cannot be converted is left out of the window; the render goes on
        // without it and its result is not kept as a fully computed one.
        if (!status.ok() || frame.empty() || frame.cols != sourceBounds.x2 - sourceBounds.x1 ||
            frame.rows != sourceBounds.y2 - sourceBounds.y1) {
            completedCacheFlag = false;
            if (std::abs(o) <= uhdTemporalRadius) {
                n.denoiseWindowFingerprint =
                    ((n.denoiseWindowFingerprint ^ static_cast<uint64_t>(static_cast<int64_t>(o))) ^
                     kConversionFailedTag) *
                    0x100000001b3ull;
            }
            continue;
        }
        memory.fullFrames.Add(DetailFrameLedger::Bytes(frame));
        unsigned stages = DetailStagesForOffset(o);
        cv::Mat scratch;
        if (n.keyframesActive && n.keyframeShares.count > 0 && isShareKeyframe(frameCenter + o)) {
            if (args.sequential && keyframes.storedNeighbours.count(o) == 0) {
                // The keyframe stage needs the keyframe's own geometry and frame besides its detail
                // crop, and the ledger keeps neither for it: store them now, as the eager
                // conversion does (which a completed result of this frame turns off).
                StoreKeyframeNeighborDetail(o, frame, source.identity);
            } else if (args.sequential) {
                static_cast<void>(NeighborDetailCrop(o, &frame, scratch));  // cached for the keyframe stage
            } else {
                stages |= OnDemandDetailCrop;
            }
        } else if ((o == -1 || o == 1) && (n.motionBlurNeed > 0 || isShareKeyframe(frameCenter))) {
            if (args.sequential) {
                static_cast<void>(NeighborDetailCrop(o, &frame, scratch));  // cached for motion blur
            } else {
                stages |= OnDemandDetailCrop;
            }
        }
        // The ledger counts the frame again while it holds it.
        subtractFrame(frame);
        n.ledger.Store(o, std::move(frame), source.identity, stages);
    }
    n.convertedSources.clear();
    return Flow::Continue;
}

}  // namespace velmora::native
