// The host render action. The renderer runs on one of the instance's worker threads; this host
// thread stays in the action and serves it through the render exchange: it fetches the clip images
// and samples the controls the worker asks for, releases the images the worker returns, puts the
// worker's notices in front of the user and passes host aborts on as cancellation. All OFX calls
// stay on this thread.

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "diagnostics/DiagnosticLog.h"
#include "image/HostEncoding.h"
#include "presets/ParameterSchema.h"
#include "plugin/HostQualificationInternal.h"
#include "plugin/RenderNoticeProjectionInternal.h"
#include "plugin/VelmoraPluginInternal.h"
#include "rights/RightsCertification.h"
#include "runtime/ResidentArenaTrim.h"

namespace {

using velmora::native::RenderDataRequest;
using velmora::native::RenderDataResponse;
using velmora::native::RenderExchange;
using velmora::native::RenderImage;
using velmora::native::RenderNotice;
using velmora::native::RenderRequestKind;

// Cancels the exchange and waits for the job on every exit of the action.
struct JoinProcessing {
    // Held by reference, so the exchange must be declared before this object and outlive it.
    RenderExchange& exchange;
    std::shared_ptr<velmora::native::RenderWorker::Completion> completion;
    ~JoinProcessing() {
        // The cancel has to come before the wait. The worker may be waiting for a reply that this
        // thread will no longer give, and waiting first could block both for good.
        exchange.Cancel();
        // The completion is still null if submitting the job threw.
        if (completion) completion->Wait();
    }
};

// Layouts other than RGBA and RGB, such as alpha alone, give 0. The image is still lent with that
// count, so the decision about it lies with the worker.
int32_t ComponentCount(OFX::PixelComponentEnum components) {
    switch (components) {
        case OFX::ePixelComponentRGBA: return 4;
        case OFX::ePixelComponentRGB: return 3;
        default: return 0;
    }
}

// An opaque image and a value outside the enumeration both reach the last return and are treated
// as opaque.
int32_t AlphaOf(OFX::PreMultiplicationEnum premultiplication) {
    switch (premultiplication) {
        case OFX::eImageUnPreMultiplied: return static_cast<int32_t>(velmora::HostAlpha::Straight);
        case OFX::eImagePreMultiplied: return static_cast<int32_t>(velmora::HostAlpha::Premultiplied);
        case OFX::eImageOpaque: break;
    }
    return static_cast<int32_t>(velmora::HostAlpha::Opaque);
}

// The render's settings need something the host does not offer; what() tells the user what.
class RenderSettingsUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr const char* kManualKeyframesNeedKeyframeQueries =
    "Velmora render failed: Manual Keyframe Placement needs keyframe queries, which this host does not offer "
    "(kOfxStatErrMissingHostFeature). Choose Every N Frames, set Keyframe Stabilizer to 0 or turn Temporal "
    "Stabilize off.";

// Gives a fixed form for log lines: 12.5 becomes "12.500000". Text beyond 63 characters is cut off
// by snprintf.
std::string SixDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

}  // namespace

std::unique_lock<std::mutex> VelmoraPlugin::LockSettingsForSampling() {
    // The preset writer holds the mutex while it writes; a render it starts must not wait on it.
    if (presetWriterThread_.load() == std::this_thread::get_id()) return {};
    return std::unique_lock<std::mutex>(settingsMutex);
}

// Flattens the controls into named doubles for the worker. The values are read under one lock, so
// a preset being written by another thread is not seen half applied. Throws
// RenderSettingsUnavailable when manual keyframes are needed but cannot be queried.
velmora::native::RenderSettings VelmoraPlugin::SampleRenderSettings(double time) {
    velmora::native::RenderSettings settings;
    {
        std::unique_lock<std::mutex> lock = LockSettingsForSampling();
        auto& values = settings.values;
        // emplace keeps the first value stored under a name, so a face parameter id that matched a
        // name used below would hide the later value.
        const auto put = [&values](const char* name, double value) { values.emplace(name, value); };
        const velmora::FaceParameterTable& faces = velmora::FaceParameterSchema();
        // faceParams_ runs parallel to the schema: entry i must be the control made for faces[i].
        for (std::size_t i = 0; i < faces.size(); ++i) put(faces[i].id, faceParams_[i]->getValueAtTime(time));

        const OperationalParams& p = params_;
        put("mix", p.mix->getValueAtTime(time));
        put("uhd_detail_reprojection_blend", p.uhdDetailReprojectionBlend->getValueAtTime(time));
        put("face_detection_crop_left", p.faceDetectionCropLeft->getValueAtTime(time));
        put("face_detection_crop_right", p.faceDetectionCropRight->getValueAtTime(time));
        put("face_detection_crop_top", p.faceDetectionCropTop->getValueAtTime(time));
        put("face_detection_crop_bottom", p.faceDetectionCropBottom->getValueAtTime(time));
        put("mask_expand", p.maskExpand->getValueAtTime(time));
        put("mask_feather", p.maskFeather->getValueAtTime(time));
        put("mouth_motion_smoothing", p.mouthMotionSmoothing->getValueAtTime(time));
        put("eye_motion_smoothing", p.eyeMotionSmoothing->getValueAtTime(time));
        put("motion_blur_shutter_angle", p.motionBlurShutterAngle->getValueAtTime(time));
        put("keyframe_stabilizer", p.keyframeStabilizer->getValueAtTime(time));
        put("keyframe_manual", p.keyframeManual->getValueAtTime(time));
        put("keyframe_region_expand", p.keyframeRegionExpand->getValueAtTime(time));
        put("keyframe_region_softness", p.keyframeRegionSoftness->getValueAtTime(time));

        // From here on the controls are read without the frame time. Moving one between the groups
        // changes whether its animation is evaluated at the rendered frame.
        put("plate_grain_mix", p.plateGrainMix->getValue());
        put("automatic_placement_softness", p.automaticPlacementSoftness->getValue());

        put("show_face_detectable_region", p.showFaceDetectableRegion->getValue() ? 1.0 : 0.0);
        put("mask_overlay", maskOverlay_->getValue() ? 1.0 : 0.0);
        put("keyframe_small_faces", p.keyframeSmallFaces->getValue() ? 1.0 : 0.0);
        put("temporal_stabilize", p.temporalStabilize->getValue() ? 1.0 : 0.0);

        // Any model choice enables the generated detail.
        put("generated_feature_detail", p.generatedFeatureDetail->getValue() > 0 ? 1.0 : 0.0);

        // Small whole numbers are exact as doubles, which is why the placement can be compared
        // with == 1.0 below.
        put("input_encoding", p.inputEncoding->getValue());
        put("inference_backend", p.inferenceBackend->getValue());
        put("gpu_device", p.gpuDevice->getValue());
        put("cuda_failure_policy", p.cudaFailurePolicy->getValue());
        put("no_face_behavior", p.noFaceBehavior->getValue());
        put("temporal_consistency", p.temporalConsistency->getValue());
        put("uhd_detail_reprojection", p.uhdDetailReprojection->getValue());
        put("uhd_detail_temporal_denoise", p.uhdDetailTemporalDenoise->getValue());
        put("decoded_pixel_cache_mb", p.decodedPixelCacheMb->getValue());
        put("face_selection", p.faceSelection->getValue());
        put("preview_policy", p.previewPolicy->getValue());
        put("manual_preview_tier", p.manualPreviewTier->getValue());
        put("detail_consistency", p.detailConsistency->getValue());
        put("mask_mode", p.maskMode->getValue());
        // The names pair with maskRegions_ by position, so index 3 is the nose in both. Raising
        // the count without adding a name would leave a null pointer to be used as a key.
        static constexpr const char* kRegionNames[kMaskRegionCount] = {"mask_eye_left", "mask_eye_right", "mask_brows",
                                                                       "mask_nose",     "mask_mouth",     "mask_cheeks",
                                                                       "mask_jaw",      "mask_forehead"};
        for (std::size_t i = 0; i < kMaskRegionCount; ++i) put(kRegionNames[i], maskRegions_[i]->getValue());
        put("uhd_mouth_pixels", p.uhdMouthPixels->getValue());
        put("automatic_mouth_source", p.automaticMouthSource->getValue());
        put("uhd_eye_pixels", p.uhdEyePixels->getValue());
        put("mask_output", p.maskOutput->getValue());
        put("motion_blur", p.motionBlur->getValue());
        put("keyframe_interval", p.keyframeInterval->getValue());
        put("keyframe_offset", p.keyframeOffset->getValue());
        put("frame_edge_fill", p.frameEdgeFill->getValue());
        put("keyframe_placement", p.keyframePlacement->getValue());
        put("keyframe_region", p.keyframeRegion->getValue());

        settings.generatedDetailModelPack = p.generatedDetailModelPack->getValue();
        // The keys are read only where the render uses them: manual placement with the stabilizer
        // on and Temporal Stabilize on. Elsewhere only the value at the time is used, so a host
        // without keyframe queries renders as any other.
        if (values.at("keyframe_placement") == 1.0 && values.at("keyframe_stabilizer") > 0.0 &&
            values.at("temporal_stabilize") != 0.0) {
            // No value means the host cannot answer, which refuses the render. An empty list is a
            // valid answer and is passed on.
            std::optional<std::vector<int64_t>> keys = ReadManualKeyframesIfOffered();
            if (!keys) throw RenderSettingsUnavailable(kManualKeyframesNeedKeyframeQueries);
            settings.manualKeyframes = std::move(*keys);
        }
    }
    // Taken after the inner scope has ended, so the lock acquired for sampling is no longer held
    // here.
    settings.editSnapshot = EditSnapshot();
    return settings;
}

// Copies what the host says about the frame, submits Execute to a worker and serves its requests
// until the job ends. A result other than kOfxStatOK leaves as an OFX suite exception.
void VelmoraPlugin::render(const OFX::RenderArguments& args) {
    struct TrimOnExit {
        // Declared first and so destroyed last: the trim is scheduled after JoinProcessing has
        // waited for the job, on a normal return and on an exception alike.
        ~TrimOnExit() { velmora::native::runtime::ScheduleResidentArenaTrim(); }
    } trim;
    // The worker gets this object by reference, so it must be complete before Submit and stay
    // unchanged afterwards.
    velmora::native::ProductionRenderArguments arguments;
    arguments.time = args.time;
    arguments.renderWindow = {args.renderWindow.x1, args.renderWindow.y1, args.renderWindow.x2, args.renderWindow.y2};
    arguments.renderScaleX = args.renderScale.x;
    arguments.renderScaleY = args.renderScale.y;
    const OfxRangeD range = sourceClip_->getFrameRange();
    arguments.sourceFirstFrame = range.min;
    arguments.sourceLastFrame = range.max;
    arguments.pixelAspectRatio = sourceClip_->getPixelAspectRatio();
    arguments.interactive = args.interactiveRenderStatus;
    arguments.draft = args.renderQualityDraft;
    arguments.sequential = args.sequentialRenderStatus;
    arguments.backgroundRuntimeLoading = velmora::QualifiedRuntimeLoadingHost();
    arguments.cadenceMode = velmora::HostInteractiveCadenceMode();
    // The final false keeps a missing property from throwing; the text is then empty, which the
    // Nuke case below relies on.
    arguments.hostColourspace = sourceClip_->getPropertySet().propGetString(kOfxImageClipPropColourspace, 0, false);
    const velmora::HostEncodingMatch encoding = velmora::HostEncodingForOfxColourspace(arguments.hostColourspace);
    arguments.hostEncoding = encoding.encoding;
    arguments.hostEncodingKnown = encoding.known;
    // Applies when the host names no colourspace. If Nuke does name one, the match found above
    // stands.
    if (arguments.hostColourspace.empty() && velmora::HostIsNuke()) {
        arguments.hostEncoding = velmora::HostEncoding::LinearRec709;
        arguments.hostEncodingKnown = true;
        arguments.hostColourspace = "nuke-scene-linear";
    }

    // The order of these locals matters. join is declared after the exchange, the images and the
    // arguments, so it is destroyed before them and waits while the worker can still use them.
    // Moving it up would let them go while the job is running.
    RenderExchange exchange;
    std::map<uint64_t, std::unique_ptr<OFX::Image>> hostImages;
    std::vector<RenderNotice> deferred;
    bool settingsRefusalPosted = false;
    JoinProcessing join{exchange, nullptr};
    auto submitted = workerPool_->Submit([this, &exchange, &arguments] { Execute(exchange, arguments); });
    join.completion = *submitted;

    const OfxMessageSuiteV2* directMessages = velmora::DirectMessageSuite();
    const auto drain = [&] {
        // Erasing the entry destroys the OFX::Image on this host thread, which hands it back to
        // the host. A handle that is not in the map is ignored.
        for (uint64_t handle : exchange.TakeReleasedImages()) hostImages.erase(handle);
        velmora::ProjectRenderNotices(*this, directMessages, exchange, exchange.TakeNotices(), deferred);
    };
    // Answers one request and turns every exception into error text, so the worker gets a reply
    // instead of waiting on. A reply with neither image nor error means the host supplied no
    // image.
    const auto serve = [&](const RenderDataRequest& request) {
        RenderDataResponse response;
        try {
            if (request.kind == RenderRequestKind::Settings) {
                response.settings = SampleRenderSettings(request.time);
                return response;
            }
            const bool output = request.kind == RenderRequestKind::OutputImage;
            std::unique_ptr<OFX::Image> image((output ? outputClip_ : sourceClip_)->fetchImage(request.time));
            if (!image) {
                // A host may return no image because it is aborting, so the exchange is cancelled
                // here without waiting for the loop's next check.
                const bool aborted = abort();
                if (aborted) exchange.Cancel();
                velmora::WriteDiagnosticLogLine(std::string("render host supplied no image kind=") +
                                                (output ? "output" : "source") +
                                                " aborted=" + (aborted ? "true" : "false"));
                return response;
            }
            auto lent = std::make_unique<RenderImage>();
            const OfxRectI bounds = image->getBounds();
            const OfxRectI rod = image->getRegionOfDefinition();
            // This is the address of the lower left pixel. Rows must be stepped with rowBytes:
            // 1920 packed RGBA float pixels take 30720 bytes, but OFX also allows padding and
            // negative strides.
            lent->pixels = static_cast<float*>(image->getPixelAddress(bounds.x1, bounds.y1));
            lent->rowBytes = image->getRowBytes();
            lent->bounds = {bounds.x1, bounds.y1, bounds.x2, bounds.y2};
            lent->regionOfDefinition = {rod.x1, rod.y1, rod.x2, rod.y2};
            lent->components = ComponentCount(image->getPixelComponents());
            lent->alpha = AlphaOf(image->getPreMultiplication());
            // The cast above converts nothing. This flag tells the worker whether the pixels
            // really are floats.
            lent->floatPixels = image->getPixelDepth() == OFX::eBitDepthFloat;
            lent->pixelAspectRatio = image->getPixelAspectRatio();
            // The sequence number is also the key in hostImages, so the handle the worker returns
            // finds the image to release.
            lent->hostHandle = request.sequence;
            lent->isOutput = output;
            // Where the host's identifier does not stand for the content, the field keeps its
            // default, so the worker cannot take two different pictures for the same one.
            if (velmora::HostImageIdentifierNamesContent()) {
                lent->contentIdentifier = image->getUniqueIdentifier();
            } else {
                velmora::WriteDiagnosticLogLine(
                    "render host image identifier ignored time=" + SixDecimals(request.time) +
                    " identifier=" + image->getUniqueIdentifier());
            }
            // The map keeps the host image alive, and with it the borrowed pixel pointer, until
            // the worker releases it or the action ends.
            hostImages[request.sequence] = std::move(image);
            response.image = std::move(lent);
        } catch (const RenderSettingsUnavailable& error) {
            // The render fails on it; the user is told why, once, with the render's failure.
            response.error = error.what();
            // A worker that asks for settings at three times gets three errors, but the user gets
            // one message. This handler must stay ahead of the std::exception one, which would
            // also catch this type.
            if (!settingsRefusalPosted) {
                deferred.push_back(
                    RenderNotice{velmora::native::kRenderNoticeDeferredMessage, "velmora.render", error.what(), 0.0});
                settingsRefusalPosted = true;
            }
        } catch (const std::exception& error) {
            response.error = error.what();
            // An empty error would read as success to the worker.
            if (response.error.empty()) response.error = "The host could not acquire render data.";
        } catch (...) {
            response.error = "The host could not acquire render data.";
        }
        return response;
    };

    const auto jobDone = [&] {
        std::lock_guard<std::mutex> lock(join.completion->mutex);
        return join.completion->done;
    };
    // The job's completion also ends the loop, in case its finish could not be recorded.
    while (!exchange.Finished() && !jobDone()) {
        // Aborts are polled once per pass. The 8 ms limit on the wait below keeps this check and
        // the notices moving while the worker asks for nothing.
        if (abort()) exchange.Cancel();
        drain();
        std::optional<RenderDataRequest> request = exchange.WaitRequest(std::chrono::milliseconds(8));
        if (request) exchange.Reply(*request, serve(*request));
    }
    // The exchange can be finished while the job is still winding down. Waiting first lets the
    // last drain pick up releases and notices made at the very end.
    join.completion->Wait();
    drain();
    // A negative value means the render observed no decision, and nothing is published. Zero
    // publishes false, and a positive value true.
    if (exchange.ObservedApproval() >= 0) {
        velmora::rights::PublishRenderApprovalDecision(exchange.ObservedApproval() != 0);
    }
    const velmora::Status status = exchange.Result();
    // A host that aborted a failed render hears nothing of it.
    const bool aborted = !status.ok() && abort();
    const OfxStatus reported =
        velmora::ConcludeRender(*this, directMessages, status, aborted, deferred, velmora::HostIsNuke());
    if (reported != kOfxStatOK) throw OFX::Exception::Suite(reported, status.message);
}
