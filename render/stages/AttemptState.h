#pragma once

// The working state of one render attempt and its stages. One Attempt object lives on the stack of
// ProductionRenderer::RenderAttempt, is used by that worker thread only and never outlives the
// attempt; being nested in the renderer, its stages reach the renderer's caches and trackers.
// A stage answers Continue (go on with the next stage), Leave (the attempt is over: its exit runs)
// or NextBackend (run the backend attempt body again on the CPU).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Status.h"
#include "core/Types.h"
#include "detail/DetailConsistency.h"
#include "detail/UhdDetailTransferField.h"
#include "detail/UhdModes.h"
#include "diagnostics/RenderHotPathTelemetry.h"
#include "image/FaceCompositor.h"
#include "image/FaceRegionMask.h"
#include "inference/DecodedResultCacheKey.h"
#include "inference/PreviewProfileIdentity.h"
#include "inference/FaceControls.h"
#include "inference/LivePortraitRuntime.h"
#include "inference/MlxOperatingContext.h"
#include "motion/CropToCropMaps.h"
#include "motion/DenseFlowExecution.h"
#include "motion/KeyframePlacement.h"
#include "plugin/RenderPolicies.h"
#include "render/ProductionRenderer.h"
#include "render/RenderExchange.h"
#include "runtime/ProviderConfiguration.h"
#include "runtime/RuntimeRegistry.h"
#include "render/DeclaredFrameWindow.h"
#include "detail/EnhancedDetailReferences.h"
#include "render/stages/DetailFrameLedger.h"
#include "render/stages/DetailStageRecords.h"
#include "tracking/FaceAssociation.h"
#include "tracking/FaceSelection.h"

namespace velmora::native {

// How many host frames the attempt converted and how long that took; reported once at its end.
struct HostConversionDiagnostics {
    uint32_t primaryCount = 0;
    uint32_t temporalCount = 0;
    uint32_t temporalCacheHits = 0;
    uint32_t temporalCacheMisses = 0;
    uint32_t temporalCacheWaits = 0;
    double primaryMs = 0.0;
    double temporalMs = 0.0;
    uint64_t nonFinitePrimary = 0;
    uint64_t nonFiniteTemporal = 0;

    HostConversionDiagnostics() = default;
    HostConversionDiagnostics(const HostConversionDiagnostics&) = delete;
    HostConversionDiagnostics& operator=(const HostConversionDiagnostics&) = delete;
    ~HostConversionDiagnostics();
};

// The face geometry the matte output is built from, recorded by the paste-back of the face that
// becomes visible.
struct MatteOutputGeometry {
    bool recorded = false;
    CropTransform crop;
    std::vector<Point2d> landmarks;
    std::vector<Point2d> regionLandmarks;
    float strength = -1.0f;
    std::vector<Point2d> temporalPoints;

    void Record(const CropTransform& transform, std::span<const Point2d> faceLandmarks,
                std::span<const Point2d> region, const FaceRegionMaskTemporal* temporal);
};

// What the paste-back adapter needs beyond the face itself.
struct PasteOptions {
    bool interactivePreview = false;
    bool uhdDetail = false;
    FaceCompositeDiagnostics* diagnostics = nullptr;
    const cv::Mat* support = nullptr;
    uint64_t supportIdentity = 0;
    bool geometryOnly = false;
    MatteOutputGeometry* matte = nullptr;
    std::array<double, 2> registration{0.0, 0.0};
    std::span<const float> velocity;
    double shutterFraction = 0.0;
    std::span<const Point2d> generatedLandmarks;
    PresentedCompositeLayer* layer = nullptr;
};

class ProductionRenderer::Attempt {
public:
    enum class Flow { Continue, Leave, NextBackend };
    using RightsSnapshotPointer = std::shared_ptr<const RightsAdmissionSnapshot>;

    Attempt(ProductionRenderer& renderer, RenderExchange& exchange, const ProductionRenderArguments& args,
            RenderHotPathTelemetry& telemetry, RightsSnapshotPointer entrySnapshot, uint64_t entryEpoch);
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // The protected region: every stage from the shutdown check to the last one.
    void Run();

    // ---- Shared steps -------------------------------------------------------------------------
    bool RightsStillApproved() const;
    bool ExchangeCancelled() const noexcept { return exchange.Cancelled(); }
    bool CommitsRegardless() const noexcept;
    bool AttemptCancelled() const;
    bool StageStopRequested(const char* stage);
    bool EditedDecodeSuperseded() const;
    void CopySourceToOutput();
    bool DraftRenderAtEditTime() const;
    InteractiveQualityGateDecision InteractiveQualityGate(uint64_t generation) const;
    Status PasteBackDecodedFace(std::span<const float> decoded, int decodedSize, const CropTransform& crop,
                                std::span<const Point2d> landmarks, const PasteOptions& options);
    bool PresentLastVisible();
    void RecordVisiblePresentation(TelemetryTimePoint when, RenderTerminalDisposition disposition,
                                   RenderPreviewTierLabel tier, bool moving, bool compatible,
                                   uint64_t visibleGeneration, uint64_t latestGeneration);
    std::pair<double, double> NeutralRegistrationFor(const Cache::Value& value) const;
    Status ConvertHostFrameToSrgb(const RenderImage& image, cv::Mat& frame, bool primary);
    RuntimeLease AcquireAttemptRuntimeLease();
    bool SampledTemporalControlsUnchanged();
    inference::LivePortraitDecoderDescriptor AdmitMovingPreviewTier(uint64_t generation, bool moving);
    bool DecideCpuFallbackAfterLoadFailure(StatusCode code, bool cudaRequested);
    void FallBackForThisRenderOnly(const std::string& reason);
    void LatchHardwareFallback(const std::string& reason);
    inference::DecodedResultCacheKey MakeRenderDecodedResultKey(
        const inference::LivePortraitDecoderDescriptor& descriptor) const;
    void SetDisposition(RenderTerminalDisposition disposition) noexcept { telemetry.SetTerminalDisposition(disposition); }
    void Log(const std::string& line) const;

    // ---- Stages ---------------------------------------------------------------------------------
    void StartBookkeeping();
    void SnapshotSettings();
    bool AcquireImagesAndCopy();  // false: the rights changed since entry
    bool EarlyValidation();       // false: empty source bounds
    bool IdentityBypasses();      // false: the frame is its own result
    void KeyframeCandidatesAndWindow();
    bool WaitForCadence();        // false: cancelled
    bool AfterCadence();          // false: obsolete or cancelled
    bool FaceRegionAndIdentity(); // false: no face region or cancelled
    void ValidateBlend();
    void ValidateRemainingSettings();
    Flow BackendStage();
    Flow BackendAttemptBody();
    Flow QueueAndControls();
    Flow RuntimeReadiness();
    Flow Localize();
    Flow PrepareSource();
    Flow NeutralDecode();
    Flow EditedDecode();
    Flow DetailConsistency();
    Flow AnchorsAndMotionVelocity();
    Flow MeasureMotionVelocity();
    Flow UhdApplication();
    Flow PasteBackAndCommit();
    Flow CompleteRender();
    Flow PasteFaceGeometryOnly(const CropTransform& crop, std::span<const Point2d> landmarks, bool moving);
    Flow NoFaceFound(const std::string& message);

    // ---- Detail consistency, UHD feature geometry and motion velocity --------------------------
    bool ResolveUhdFeatureGeometry();  // false: the attempt must end as cancelled
    struct DetailNeighborStorage {
        int32_t offset = 0;
        cv::Mat frame;  // sRGB float, may be empty
        std::string identity;
    };
    void NoteRejectedDetailNeighbor(int32_t offset, const std::string& reason);
    std::pair<bool, double> NeighborFrameInSource(int32_t offset) const;
    double NeighborFrameTime(int32_t offset) const;
    void AddOwnCropAlignmentSample(int32_t offset, const CanonicalFeatureInput& canonical);
    Status MeasureNeighborDetailFlows(const DetailNeighborStorage& storage, const CropTransform& neighbourCrop,
                                      const CropMap& map, const CanonicalFeatureInput& canonical, bool controlsDiffer,
                                      const cv::Mat& neighbourCrop512, DetailOutputNeighbor& record);
    // Fetches, checks, identifies and converts the neighbour frame; false skips the neighbour (the
    // completed-cache flag is then cleared); a cancellation throws.
    bool FetchDetailNeighbor(DetailNeighborStorage& storage);
    // The neighbour's landmarks in frame pixels, or the reason it has none.
    std::string LocalizeDetailNeighbor(const cv::Mat& frame, std::vector<Point2d>& landmarks);
    // The neighbour's canonical input of `use` made on its own crop; status 1 when cancelled.
    Status CanonicalFeatureInputFromFrame(const cv::Mat& frame, const std::vector<Point2d>& landmarks,
                                          const CropTransform& crop, int32_t offset, const std::string& identity,
                                          const inference::VelmoraParameters& controls, CanonicalFeatureUse use,
                                          std::shared_ptr<const CanonicalFeatureInput>& input);
    // The render frame's antialiased 512 detail crop in its working crop.
    Status CanonicalSourceDetailCrop(cv::Mat& crop);

    // ---- State ----------------------------------------------------------------------------------
    ProductionRenderer& renderer;
    RenderExchange& exchange;
    const ProductionRenderArguments& args;
    RenderHotPathTelemetry& telemetry;
    const RightsSnapshotPointer entrySnapshot;
    const uint64_t entryEpoch;
    TelemetryTimePoint attemptStart;
    uint64_t admissionEpoch = 0;
    inference::MlxOperatingContextSnapshot operatingContext;
    uint64_t hardwareChangeSeen = 0;
    HostConversionDiagnostics* hostConversion = nullptr;

    // Settings snapshot.
    inference::VelmoraParameters params;
    double mix = 1.0;
    int32_t inputEncoding = 1;
    int32_t inferenceBackend = 0;
    int32_t gpuDevice = 0;
    int32_t cudaFailurePolicyIndex = 0;
    int32_t noFaceBehavior = 0;
    int32_t temporalConsistency = 0;
    int32_t detailConsistency = 0;
    double mouthMotionSmoothing = 0.0;  // percent as sampled (keys); the fractions below for the stages
    double eyeMotionSmoothing = 0.0;
    int32_t motionBlur = 0;
    double motionBlurShutterAngle = 0.0;
    double keyframeStabilizer = 0.0;  // percent as sampled; keyframeStabilizerFraction below
    int32_t keyframeInterval = 0;
    int32_t keyframeOffset = 0;
    int32_t keyframeSmallFaces = 0;
    int32_t keyframePlacement = 0;
    int32_t keyframeRegion = 0;
    double keyframeRegionExpand = 0.0;
    double keyframeRegionSoftness = 0.0;
    FaceRegionMaskSettings maskSettings;
    bool maskOverlay = false;
    int32_t uhdDetailReprojection = 0;
    bool generatedFeatureDetail = false;
    int32_t uhdMouthPixels = 0;
    int32_t automaticMouthSource = 0;
    int32_t frameEdgeFill = 0;
    double plateGrainMix = 0.0;
    double automaticPlacementSoftness = 0.0;
    int32_t temporalStabilize = 0;
    int32_t uhdEyePixels = 0;
    std::string generatedDetailPackPath;
    int32_t uhdDetailTemporalDenoise = 0;
    double uhdDetailReprojectionBlend = 1.0;
    int32_t faceSelection = 0;
    NormalizedDetectionInsets insets;
    double showFaceDetectableRegion = 0.0;
    int32_t previewPolicy = 0;
    int32_t manualPreviewTier = 0;
    std::vector<int64_t> manualKeyframes;
    std::vector<int64_t> declaredFrames;
    DeclaredFrameSettings declaredFrameSettings;
    uint64_t settingsGeneration = 0;
    uint64_t compatibilityEpoch = 0;
    bool fullQualityRequested = false;
    uint64_t runtimeCacheGeneration = 0;
    uint64_t temporalCacheGeneration = 0;
    uint64_t shotSignatureGeneration = 0;
    uint64_t maskPreviewEpoch = 0;
    std::vector<double> temporalSample;  // TemporalControlSample of the snapshot

    // Validated settings.
    inference::InferenceBackendRequest backendRequest = inference::InferenceBackendRequest::Auto;
    UhdDetailReprojectionMode uhdMode{};
    UhdDetailTemporalDenoiseMode denoiseMode{};
    bool uhdFeaturePixelPolicyActive = false;
    double shutterFraction = 0.0;
    CudaFailurePolicy cudaFailurePolicy = CudaFailurePolicy::FallBackToCpu;
    TemporalConsistencyMode temporalMode{};
    double mouthSmoothingFraction = 0.0;
    double eyeSmoothingFraction = 0.0;
    bool motionSmoothingActive = false;
    bool temporalAnalysisNeeded = false;

    // Host images.
    std::unique_ptr<RenderImage> outputImage;
    std::unique_ptr<RenderImage> sourceImage;
    ConstPixelBufferView sourceView;
    PixelBufferView outputView;
    PixelBounds sourceBounds;
    int32_t components = 0;
    bool sourceCopied = false;
    bool windowsMatch = false;
    uint64_t facePasteBaseline = 0;
    DetectionPixelRegion detectionRegion;
    Status detectionStatus;
    std::string sourceIdentity;
    uint64_t contextFingerprint = 0;
    bool matteActive = false;
    bool matteNoFace = false;
    MatteOutputGeometry matteGeometry;
    bool showDetectionRegion = false;

    // Keyframe candidates.
    int64_t frameCenter = 0;
    KeyframeShot shot;
    bool shotUnbounded = false;
    bool subFrameTime = false;
    bool keyframeOffsetsPresent = false;
    std::vector<int32_t> keyframeOffsets;
    uint64_t keyframeOffsetsHash = 0;
    DeclaredFrameRange declaredWindow;

    // Cadence.
    InteractiveCadenceResult cadence;
    bool userEdit = false;
    std::optional<SteadyTimePoint> changeStart;
    bool presentedLastVisible = false;
    std::string stopStage;

    // Backend choice.
    int32_t temporalAnalysisRadius = 0;
    bool draftAtEditTime = false;
    double keyframeStabilizerFraction = 0.0;
    inference::ProviderConfiguration requestedConfiguration;
    std::string fallbackReason;
    std::string previewFallbackMessage;
    int32_t attemptBound = 1;
    int32_t attemptIndex = 0;
    bool cudaFallbackUsed = false;
    inference::ProviderConfiguration attemptConfiguration;
    std::filesystem::path modelDirectory;
    std::vector<inference::ValidationModelOverride> validationOverrides;
    std::string runtimeKey;
    std::shared_ptr<runtime::NativeState> runtimeState;
    std::string routeIdentity;
    uint64_t admittedGeneration = 0;
    uint64_t requestGeneration = 0;
    double queueWaitMs = 0.0;

    // Localization.
    cv::Mat convertedSource;
    Cache::Key cacheKey;
    std::shared_ptr<const Cache::Value> cachedValue;
    std::shared_ptr<Cache::Value> newValue;
    bool nonDefaultControls = false;
    uint64_t localizationIdentity = 0;
    inference::DecodedResultSourceIdentity decodedSource;

    // Source preparation and decisions.
    std::shared_ptr<const Cache::Value> value;
    bool rapidSuppressed = false;
    std::string gateName;
    bool hostPreview = false;
    bool rapid = false;
    inference::LivePortraitDecoderDescriptor descriptor;
    bool detailConsistencyActive = false;
    double uhdActivation = 0.0;
    double uhdPreservation = 0.0;
    bool uhdActive = false;
    bool featureSmoothingWanted = false;
    bool completedCacheFlag = false;
    int32_t uhdTemporalRadius = 0;

    // Decodes.
    std::shared_ptr<const Cache::Value::NeutralReadiness> neutral;
    std::string tierText;
    bool retained = false;
    inference::DecodedResultCacheKey decodeKey;
    std::shared_ptr<const inference::LivePortraitDecodeResult> edited;
    inference::LivePortraitDecoderDescriptor editedDescriptor;
    int decodeSize = 512;
    TelemetryTimePoint editedDecodeStart;

    // Detail consistency, UHD feature geometry and motion velocity (stages 17 and 18).
    const ScopedDenseFlowExecution* flowScope = nullptr;
    bool featureGeometryWanted = false;
    bool detailGeometryWanted = false;
    int32_t uhdTemporalConsistencyMode = 0;
    int32_t detailConsistencyRadius = 0;
    int32_t featureGeometryRadius = 0;
    int32_t motionBlurNeed = 0;
    int32_t neighbourRadius = 0;
    int32_t uhdNativeDimension = 0;
    DetailFrameLedger detailLedger;                                // filled by the neighbour acquisition
    std::vector<EnhancedDetailReference> enhancedDetailReferences;  // of the neighbour plan
    struct AnchorCrops {
        cv::Mat crop;
        cv::Mat detailCrop;
        cv::Size frameSize;
        bool valid = false;
        Status status;
    };
    std::map<int32_t, AnchorCrops> anchorCrops;
    cv::Mat renderCrop;
    cv::Mat renderDetailCrop;
    cv::Mat supportMask;
    UhdDetailTransferField transferField;
    std::vector<DetailSourceFlow> detailSourceFlows;
    std::vector<EnhancedNeighborInput> enhancedNeighbors;
    std::vector<std::shared_ptr<const CanonicalFeatureInput>> featureReferences;
    std::vector<FaceAlignmentSample> alignmentSamples;
    std::optional<NeutralAlignmentResult> smoothedAlignment;
    std::optional<std::array<double, 2>> keyframeRegistrationOffset;  // set by the keyframe application
    DetailConsistencyCounters detailCounters;
    uint32_t rawDecodes = 0;
    bool featureGeometryDone = false;
    std::vector<Point2d> featureCropLandmarks;
    std::vector<Point2d> uhdDetailLandmarks;
    std::array<double, 2> featureAlignmentOffset{0.0, 0.0};
    std::vector<float> motionVelocity;

    // UHD application and paste-back.
    bool movingGate = false;
    std::string uhdGateName;
    double appliedUhdActivation = 0.0;
    bool uhdApplied = false;
    int pasteDimension = 512;
    std::array<double, 2> pasteRegistration{0.0, 0.0};
    bool registrationAvailable = false;
    TelemetryTimePoint changeTime{};
};

// The descriptor shapes of the decoder tiers.
bool IsEconomyShape(const inference::LivePortraitDecoderDescriptor& d) noexcept;
bool IsPreviewShape(const inference::LivePortraitDecoderDescriptor& d) noexcept;
bool IsReducedTier(const inference::LivePortraitDecoderDescriptor& d) noexcept;
inference::PreviewTier PreviewTierOf(const inference::LivePortraitDecoderDescriptor& d) noexcept;
RenderPreviewTierLabel TierLabelOf(const inference::LivePortraitDecoderDescriptor& d) noexcept;
// Whether a decoder may serve a moving preview.
bool IsApprovedMovingDescriptor(const inference::LivePortraitDecoderDescriptor& d) noexcept;

// Content identity of a host image: the identity text the host attached, else a fingerprint of its
// rows.
Status ImageContentIdentity(const RenderImage& image, int32_t components, const CancelCallback& cancel,
                            std::string& identity);
// Content fingerprint of a dense 32-bit float matrix; never 0.
uint64_t DenseFloatFingerprint(const cv::Mat& matrix);
// |points[a] - points[b]| / (|points[c] - points[d]| + 1e-6).
double DistanceRatio(const std::vector<Point2d>& points, int32_t a, int32_t b, int32_t c, int32_t d);
// The identity of the context a presentation was shown for.
uint64_t VisiblePresentationContextFingerprint(uint64_t cacheEpoch, const std::string& identity, double time,
                                               const PixelBounds& bounds, uint64_t compatibilityEpoch);

// The sampled settings a queued or finished attempt must still agree with, in comparison order.
std::vector<double> TemporalControlSample(const RenderSettings& settings);
// Why the runtime's provider fell back from the one the user asked for; empty when it did not.
std::string RuntimeFallbackNote(runtime::NativeState& state);
// The note about decoders that run on the CPU beside a CUDA runtime; empty when none applies.
std::string PartialCpuPlacementMessage(runtime::NativeState& state);

// The exit guards' work: the Face Detectable Region guide and the face-region matte output.
void DrawDetectionRegionGuide(const ProductionRenderer::Attempt& attempt) noexcept;
void ApplyMatteOutput(ProductionRenderer::Attempt& attempt) noexcept;

std::string Fixed6(double value);
const char* Bool(bool value) noexcept;

}  // namespace velmora::native
