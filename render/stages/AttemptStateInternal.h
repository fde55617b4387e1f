#pragma once

// The working state of one render attempt and its stages. One Attempt object lives on the stack of
// ProductionRenderer::RenderAttempt, is used by that worker thread only and never outlives the
// attempt; being nested in the renderer, its stages reach the renderer's caches and trackers.
// A stage answers Continue (go on with the next stage), Leave (the attempt is over: its exit runs)
// or NextBackend (run the backend attempt body again on the CPU).

#include <array>
#include <atomic>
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
#include "detail/EnhancedDetailReferences.h"
#include "detail/UhdDetailTransferField.h"
#include "detail/UhdModes.h"
#include "diagnostics/RenderHotPathTelemetry.h"
#include "image/FaceCompositor.h"
#include "image/FaceRegionMask.h"
#include "inference/AdaptivePreviewPolicy.h"
#include "inference/AdaptivePreviewRepository.h"
#include "inference/DecodedResultCache.h"
#include "inference/DecodedResultCacheKey.h"
#include "inference/FaceControls.h"
#include "inference/GeneratedFeaturePack.h"
#include "inference/LivePortraitRuntime.h"
#include "inference/MlxOperatingContext.h"
#include "inference/PreviewProfileIdentity.h"
#include "inference/PreviewTierDecision.h"
#include "motion/CropToCropMaps.h"
#include "motion/DenseFlowExecution.h"
#include "motion/KeyframePlacement.h"
#include "render/DeclaredFrameWindow.h"
#include "render/ProductionRenderer.h"
#include "render/RenderExchange.h"
#include "render/RenderPoliciesInternal.h"
#include "render/stages/17_DetailStageRecordsInternal.h"
#include "render/stages/09_FrameAdaptersInternal.h"
#include "render/stages/14_KeyframeStabilizerStepsInternal.h"
#include "render/stages/22_MemoryReportInternal.h"
#include "render/stages/11_NeighboursInternal.h"
#include "runtime/ProviderConfiguration.h"
#include "runtime/RuntimeRegistry.h"
#include "tracking/FaceAssociation.h"
#include "tracking/FaceSelection.h"
#include "tracking/FrameGeometry.h"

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

    void Record(const CropTransform& transform, std::span<const Point2d> faceLandmarks, std::span<const Point2d> region,
                const FaceRegionMaskTemporal* temporal);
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
    // The stored planes of a replayed mask preview, and where its composite painted (host pixels).
    std::span<const float> warpField;
    std::span<const float> temporalCorrection;
    std::span<const float> detailCorrection;
    const FaceRegionMaskTemporal* regionTemporal = nullptr;
    const SourcePullGrain* grain = nullptr;
    PixelBounds* paintedBounds = nullptr;
    // Where the support owns a pixel but not wholly, the compositor blends the face toward the
    // photograph its warp pulls rather than toward the plate where the face stood; in the support's
    // faint tail it keeps the plate. The settled pastes ask for it under every mouth setting: outside
    // the mouth their pull fields carry the same photograph.
    bool photographicReference = false;
};

// The measurement of one edited decode, made right after it and recorded once the frame is visible.
struct PendingAdaptiveSample {
    inference::PreviewProfileIdentity identity;
    inference::PassivePreviewSample passive;
    inference::VisiblePreviewSample visible;
    std::string routeIdentity;
};

class ProductionRenderer::Attempt {
public:
    enum class Flow { Continue, Leave, NextBackend };
    using RightsSnapshotPointer = std::shared_ptr<const RightsAdmissionSnapshot>;

    Attempt(ProductionRenderer& renderer, RenderExchange& exchange, const ProductionRenderArguments& args,
            RenderHotPathTelemetry& telemetry, RightsSnapshotPointer entrySnapshot, uint64_t entryEpoch,
            RenderMemoryReport& memory);
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // The protected region: every stage from the shutdown check to the last one.
    void Run();

    // ---- Shared steps -------------------------------------------------------------------------
    bool RightsStillApproved() const;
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
    // Mask-preview replay.
    MaskPreviewKey BuildMaskPreviewKey();
    bool MaskPreviewReplay();  // false: the attempt ends
    // Provisional moving previews: a superseded face shown while the edit stays compatible.
    bool PresentCompatibleMovingPreview(const CropTransform& crop, uint64_t generation,
                                        const std::shared_ptr<const inference::LivePortraitDecodeResult>& face,
                                        const inference::LivePortraitDecoderDescriptor& descriptor, double x, double y,
                                        std::span<const Point2d> landmarks);
    bool PresentProvisionalEditedDecode(const inference::LivePortraitDecodeResult& result);
    bool PasteAndStoreMovingPreviewLocked(uint64_t epoch, const CropTransform& crop, uint64_t generation,
                                          const std::shared_ptr<const inference::LivePortraitDecodeResult>& face,
                                          double x, double y, std::span<const Point2d> landmarks,
                                          const std::pair<cv::Mat, uint64_t>& support, uint64_t latest, double& pasteMs,
                                          TelemetryTimePoint& presented);
    // Stores the face of a settled composite with every input its paste used (`paste`), referring to
    // `composite` for the arrays when one was built. The controls are sampled again unless the
    // caller has just found them unchanged.
    void StoreSettledMaskPreview(std::span<const float> decoded, int decodedSize, const CropTransform& crop,
                                 std::span<const Point2d> landmarks, const PasteOptions& paste,
                                 std::shared_ptr<const inference::CompletedFaceResult> composite,
                                 const PixelBounds& painted, bool controlsKnownUnchanged);
    Status ConvertHostFrameToSrgb(const RenderImage& image, cv::Mat& frame, bool primary);
    RuntimeLease AcquireAttemptRuntimeLease();
    // The frame's localization from the shared temporal cache: a hit, a reservation the caller
    // must publish or abandon (`reserved`), or another render's publication after waiting. Status
    // 1 when the generation is stale or the wait was cancelled or became obsolete.
    Status AcquireTemporalAnalysis(const TemporalKey& key, double time, std::shared_ptr<const TemporalValue>& out,
                                   bool& reserved);
    bool SampledTemporalControlsUnchanged();
    // The rectangle the attempt's entries in the temporal processing status cover.
    void TemporalStatusRectangle(double (&rect)[4]) const;
    inference::LivePortraitDecoderDescriptor AdmitMovingPreviewTier(uint64_t generation, bool moving);
    // Moving tiers and adaptive samples.
    void AssessMovingTierCandidate(const inference::LivePortraitDecoderDescriptor& descriptor,
                                   std::vector<inference::PreviewCandidateAssessment>& candidates);
    void MakePendingAdaptiveSample(const inference::LivePortraitDecoderDescriptor& used,
                                   const inference::LivePortraitDecodeTimings& timings);
    void RecordPendingAdaptiveSample();
    void RecordMovingOutOfMemory();
    Flow DecodedResultFastPath();
    Flow CollapseOrAbandonQueuedEdit();
    bool PresentColdLoadingFrame();  // true: the provisional frame ended the attempt
    void MovingTierWarmUp();
    bool DecideCpuFallbackAfterLoadFailure(StatusCode code, bool cudaRequested);
    void FallBackForThisRenderOnly(const std::string& reason);
    void LatchHardwareFallback(const std::string& reason);
    inference::DecodedResultCacheKey MakeRenderDecodedResultKey(
        const inference::LivePortraitDecoderDescriptor& descriptor) const;
    void SetDisposition(RenderTerminalDisposition disposition) noexcept {
        telemetry.SetTerminalDisposition(disposition);
    }
    void Log(const std::string& line) const;

    // ---- Stages ---------------------------------------------------------------------------------
    void StartBookkeeping();
    void SnapshotSettings();
    bool AcquireImagesAndCopy();  // false: the rights changed since entry
    bool EarlyValidation();       // false: empty source bounds
    bool IdentityBypasses();      // false: the frame is its own result
    void KeyframeCandidatesAndWindow();
    bool WaitForCadence();         // false: cancelled
    bool AfterCadence();           // false: obsolete or cancelled
    bool FaceRegionAndIdentity();  // false: no face region or cancelled
    void ValidateBlend();
    void ValidateRemainingSettings();
    Flow BackendStage();
    Flow BackendAttemptBody();
    Flow QueueAndControls();
    Flow RuntimeReadiness();
    Flow Localize();
    Flow PrepareSource();
    // Temporal neighbours, the reliability hold and the completed result (stages 11, 12, 13 and 19).
    Flow AcquireNeighbours();
    Flow HoldAndCompletedReplay();
    Flow CompleteNeighbourDetailFrames();
    // Publishes the committed composite into the decoded-result cache when it may be replayed, and
    // returns it; null, with nothing built, when it is not published.
    std::shared_ptr<const inference::CompletedFaceResult> PublishCompletedResultIfEligible(
        const cv::Mat& support, std::span<const Point2d> pasteLandmarks, const SourcePullGrain* grain);
    std::unique_ptr<RenderImage> FetchNeighborSource(double time);
    double NeighborFrameTime(int32_t offset) const;
    bool NeededForKeyframes(int32_t offset) const;
    bool NeededForDetail(int32_t offset) const;
    unsigned DetailStagesForOffset(int32_t offset) const;
    bool IsCountingReference(int32_t offset) const;
    bool NeighborDetailCrop(int32_t offset, const cv::Mat* frame, cv::Mat& crop);
    void RecordShotSignature(int64_t frame, const RenderImage& image, int32_t imageComponents,
                             const std::string& identity);
    // Neighbour localization (render/stages/11_NeighbourLocalization.cpp).
    std::string LocalizeNeighbourGeometry(const DetailNeighborStorage& storage, bool stored, FrameGeometry& out);
    std::string LocalizeNeighbor(const DetailNeighborStorage& storage, std::vector<Point2d>& landmarks);
    std::string LocalizeStoredNeighbor(const DetailNeighborStorage& storage, FrameGeometry& geometry);
    std::shared_ptr<const FrameEdgeFillPlan> EdgeFillPlanForOffset(int32_t offset) const;
    void StoreKeyframeNeighborDetail(int32_t offset, const cv::Mat& frame, const std::string& identity);
    std::shared_ptr<const TemporalValue> LocalizeHoldNeighbour(int32_t offset, bool& cancelled);
    std::shared_ptr<const TemporalValue> TrackHoldNeighbour(int32_t offset, bool& cancelled);
    bool ReliabilityHold();  // false: cancelled
    inference::CompletedResultIdentity BuildCompletedResultIdentity() const;
    Flow ReplayCompletedResult(const std::shared_ptr<const inference::CompletedFaceResult>& stored);
    Flow NeutralDecode();
    Flow EditedDecode();
    Flow KeyframeGenerations();
    Flow KeyframeApplication();
    // The keyframe stabilizer's steps (render/stages/14_KeyframeGenerations.cpp).
    Status CanonicalSourceDetailCrop(cv::Mat& out);
    inference::DecodedResultCache& References() const;
    inference::DecodedResultCache& ReferencesFor(bool controlsDiffer) const;
    Status SampleCanonicalCrops(const cv::Mat& image, const CropTransform& crop,
                                const std::shared_ptr<const FrameEdgeFillPlan>& plan, CanonicalUse use,
                                CanonicalCrops& out);
    Status CanonicalFeatureInputFromFrame(const cv::Mat& image, std::span<const Point2d> landmarks,
                                          const CropTransform& crop, int32_t offset, CanonicalFeatureInput& out,
                                          CanonicalUse use);
    struct OwnReferences;
    // `own`, when given, holds the keys already made of these crops (the frame's own crop).
    Status CanonicalFeatureInputFromCrops(CanonicalCrops crops, std::span<const Point2d> landmarks,
                                          const CropTransform& crop, int32_t offset, CanonicalFeatureInput& out,
                                          CanonicalUse use, const OwnReferences* own = nullptr);
    // The reference keys of a 512 crop seen at `frameTime`, as the canonical feature inputs key it.
    Status CanonicalReferenceKeys(const cv::Mat& crop, const cv::Mat& crop256, std::span<const Point2d> cropLandmarks,
                                  const std::array<float, 3>& ratios, double frameTime,
                                  inference::DecodedResultCacheKey& rawKey,
                                  inference::DecodedResultCacheKey& liveKey) const;
    // The render frame as its neighbours see it: the reference keys of its own crop, and whether
    // that crop is the one its source was prepared from (only then are the references its decodes).
    struct OwnReferences {
        bool looked = false;
        bool matches = false;
        bool rawFound = false;   // the neutral decode came from, or went to, the references
        bool liveFound = false;  // the edited decode likewise
        inference::DecodedResultCacheKey raw;
        inference::DecodedResultCacheKey live;
        cv::Mat crop;
        cv::Mat crop256;  // the models' input of the crop
    };
    OwnReferences ownReferences;
    OwnReferences& OwnReferenceKeys();
    // Whether the frame's decodes are served by, and serve, its neighbours' reference decodes.
    bool OwnDecodesShared() const;
    // The frame's neutral or edited decode as a neighbour's reference already holds it, or null.
    std::shared_ptr<const inference::ReferenceDecodeResult> OwnReferenceDecode(bool neutralDecode);
    // Publishes the frame's decodes as its own references when none were there.
    void ShareOwnReferences();
    // The edit flow pair between the attempt's edited and neutral decodes as they are now: kept
    // for those decodes once measured, shared with the neighbours while the decodes are the frame's
    // own references, else measured.
    Status OwnEditFlow(cv::Mat& forward, cv::Mat& backward);
    // Whether the kept edit flow pair is `face`'s to the attempt's neutral decode as it is now.
    bool KeepsEditFlowOf(const std::shared_ptr<const inference::LivePortraitDecodeResult>& face) const;
    // The edit flow pair between two decodes, from `cache` under `key` or measured and published there.
    Status EditFlowPair(inference::DecodedResultCache& cache, const inference::DecodedResultCacheKey& key,
                        const cv::Mat& live, const cv::Mat& raw, cv::Mat& forward, cv::Mat& backward);
    // The committed edited decode, before the keyframes or the feature geometry replace it.
    std::shared_ptr<const inference::LivePortraitDecodeResult> decodedEdited;
    struct SpatialReferenceRequest {
        const inference::DecodedResultCacheKey* key = nullptr;
        const inference::VelmoraParameters* controls = nullptr;
        bool neutral = false;
        inference::DecodedResultCache* cache = nullptr;  // where the reference is published
        bool ownDecode = false;  // the crop is the render frame's own, decoded by the same decoder
        const inference::PreparedSource* prepared = nullptr;
        std::span<const Point2d> cropLandmarks;
        const cv::Mat* photographed = nullptr;  // 512 x 512 CV_32FC3
    };
    Status DecodeSpatialReference(const SpatialReferenceRequest& request,
                                  std::shared_ptr<const inference::ReferenceDecodeResult>& reference);
    std::string BuildKeyframeGeneration(int32_t offset, double shareWeight, const cv::Mat& current,
                                        const cv::Mat& support, KeyframeGeneration& generation,
                                        std::string& diagnostics);
    // The body of one keyframe's edit-flow thread; it never throws.
    void KeyframeFlowWorker(size_t index) noexcept;
    // The worker's flows and registration: the generation's outcome, empty when it stays accepted.
    std::string RunKeyframeFlows(size_t index, const ScopedDenseFlowExecution& scope, int32_t fallbacksAtStart);
    Flow DetailConsistency();
    Flow AnchorsAndMotionVelocity();
    Flow MeasureMotionVelocity();
    Flow UhdApplication();
    // UHD detail: the lazy detail source, the feature geometry, generated detail and paste supports.
    Cache::Value::UhdDetailReadiness UhdDetailRequest() const;
    bool UhdDetailReadinessMatches() const;
    Flow PrepareLazyUhdDetailSource();
    bool ResolveUhdFeatureGeometry();  // false: the attempt must end as cancelled
    Flow GeneratedFeatureDetail();
    // Enhanced temporal detail of the generated detail (render/stages/21_EnhancedTemporalDetail.cpp).
    Flow EnhancedTemporalDetail(Point2d offset);
    Status EnhancedDetailFrameProvider(int32_t offset, EnhancedDetailFrame& frame);
    const Status& ReadGeneratedFeaturePackOnce();
    cv::Mat StandardEditSupportForPaste(bool& cancelled);
    std::pair<cv::Mat, uint64_t> UhdPreviewPasteSupportFor(const CropTransform& crop,
                                                           std::span<const Point2d> landmarks);
    Flow PasteBackAndCommit();
    Flow CompleteRender();
    Flow PasteFaceGeometryOnly(const CropTransform& crop, std::span<const Point2d> landmarks, bool moving);
    Flow NoFaceFound(const std::string& message);

    // ---- Temporal localization, the frame adapters and frame-edge fill ------------------------
    using TemporalValuePointer = std::shared_ptr<const TemporalValue>;
    using EdgeFillPlanPointer = std::shared_ptr<const FrameEdgeFillPlan>;
    Status EnsureAttemptTemporalLocalization();
    TemporalKey MakeTemporalKey(double time, const std::string& identity, const RenderRect& bounds,
                                double pixelAspectRatio, int32_t analysisKind) const;
    Status AnalyzeLocalizationFrame(double time, const RenderImage* image, cv::Mat& frame, bool renderFrame,
                                    const std::string& identity, const RenderRect& bounds, double pixelAspectRatio,
                                    TemporalValuePointer& value);
    Status LocalizeSelectedFace(const cv::Mat& frame, TemporalValue& value, int32_t index);
    Status LocalizeFrame(double time, const RenderImage* image, cv::Mat& frame, bool renderFrame,
                         const std::string& identity, const RenderRect& bounds, double pixelAspectRatio,
                         TemporalValuePointer& value);
    Status TrackGeometryAtTime(double time, bool analysisAllowed, FrameGeometry& out);
    void ReportUnavailableFace(uint64_t eligible);
    bool NeedsFrameEdgeFill(const FrameGeometry& g) const;
    Status FillEdgeFromLandmarks(double time, const cv::Mat& frame, FrameGeometry& g);
    Status FillEdgeForAnalysisValue(Cache::Value& fresh, const cv::Mat& frame, const FaceDetection& detection,
                                    std::vector<Point2d>& landmarks);
    Status ResolveEdgeFillPlan(double time, const cv::Mat& frame, const FaceDetection& detection,
                               std::span<const Point2d> landmarks, EdgeFillPlanPointer& plan);
    Status AcquireFrameImage(int64_t frame, std::unique_ptr<RenderImage>& owned, const RenderImage*& image,
                             std::string& identity, int32_t& frameComponents);
    std::shared_ptr<const cv::Mat> LoadEdgeFillReference(int64_t frame, const std::string& identity);
    void SampleCropWithEdgeFill(const cv::Mat& frame, const std::array<double, 9>& imageToCrop, int32_t size,
                                const FrameEdgeFillPlan* plan, cv::Mat& out);
    Status RefineLandmarksOnFilledCrop(const cv::Mat& frame, const FaceDetection& detection,
                                       const FrameEdgeFillPlan& plan, const LandmarkRefiner& refiner,
                                       std::vector<Point2d>& points, std::vector<Point2d>& landmarks);
    bool TrackSourceCancelled() const;
    void BindFrameAdapters();
    // Track-frame callbacks.
    struct TrackingFrame {
        const RenderImage* image = nullptr;
        const std::string* identity = nullptr;
        cv::Mat* srgb = nullptr;
        bool renderFrame = false;
    };
    Status AcquireTrackingFrame(int64_t frame, TrackingFrame& out);
    NormalizedDetectionInsets FrameInsets(int64_t frame);
    Status FrameRecordKeyForFrame(int64_t frame, FrameRecordKey& key);
    Status AnalyzeTrackingFrame(int64_t frame, FrameAnalysisRecord& record);
    Status RefineTrackingLandmarks(int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                                   std::vector<Point2d>& landmarks);
    Status RefineTrackingLandmarksFilled(int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                                         const std::vector<Point2d>& landmarks, std::vector<Point2d>& filled,
                                         EdgeFillPlanPointer& plan);
    // Edge-fill frame callbacks and shot signatures.
    ShotSignatures::Key ShotSignatureKeyFor(int64_t frame) const;
    std::shared_ptr<const ShotSignatures::Value> FindShotSignature(int64_t frame);
    void PublishShotSignature(int64_t frame, const RenderImage& image, int32_t imageComponents,
                              const std::string& identity);
    const ShotSignature* ShotSignatureForFrame(int64_t frame);
    Status EdgeFillAnalysisForFrame(int64_t frame, EdgeFillFace& face);
    // ---- Detail consistency, UHD feature geometry and motion velocity --------------------------
    using DetailNeighborStorage = native::DetailNeighborStorage;
    void NoteRejectedDetailNeighbor(int32_t offset, const std::string& reason);
    std::pair<bool, double> NeighborFrameInSource(int32_t offset) const;
    void AddOwnCropAlignmentSample(int32_t offset, const CanonicalFeatureInput& canonical);
    Status MeasureNeighborDetailFlows(const DetailNeighborStorage& storage, const CropTransform& neighbourCrop,
                                      const CropMap& map, const CanonicalFeatureInput& canonical, bool controlsDiffer,
                                      const cv::Mat& neighbourCrop512, DetailOutputNeighbor& record);
    // Fetches, checks, identifies and converts the neighbour frame; false skips the neighbour (the
    // completed-cache flag is then cleared); a cancellation throws.
    bool FetchDetailNeighbor(DetailNeighborStorage& storage);
    // The neighbour's landmarks in frame pixels and its own 512 crop, or the reason it has none.
    std::string LocalizeDetailNeighbor(int32_t offset, const std::string& identity, cv::Mat& frame,
                                       std::vector<Point2d>& landmarks, CropTransform& crop);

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
    // The attempt's memory report, the one place its stages count frames, fetches, identities,
    // crops and frame-local hits; it outlives the attempt.
    RenderMemoryReport& memory;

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
    // The generated-detail pack, read at most once per attempt.
    bool generatedPackRead = false;
    Status generatedPackStatus;
    inference::GeneratedFeaturePack generatedPack;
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
    // Moving tiers, queued edits and adaptive samples.
    inference::PreviewPolicyRequest previewRequest;
    inference::VisiblePreviewWorkload visibleWorkload;
    std::optional<PendingAdaptiveSample> pendingSample;
    TelemetryTimePoint visibleCommitTime{};
    bool attemptCollapsed = false;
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
    // Temporal localization: the track, the shared per-frame localization and frame-edge fill.
    bool renderTimeIsFrame = false;
    SegmentLayout trackingLayout;
    bool edgeFillActive = false;
    bool drag = false;
    FrameGeometry geometry;
    TemporalValuePointer localizedValue;
    bool perFrameFallback = false;
    bool temporalLocalizerLoaded = false;
    uint32_t trackingFetched = 0;
    uint32_t trackingAnalysed = 0;
    uint32_t trackingRefined = 0;
    double trackingFetchMs = 0.0;
    double trackingAnalyseMs = 0.0;
    double trackingRefineMs = 0.0;
    struct TrackingImage {
        int64_t frame = 0;
        std::unique_ptr<RenderImage> image;
        std::string identity;
        cv::Mat srgb;
    };
    std::optional<TrackingImage> trackingImage;
    std::map<int64_t, NormalizedDetectionInsets> frameInsets;
    std::map<int64_t, std::shared_ptr<const ShotSignatures::Value>> shotSignatureRecords;
    bool staleRecordsChecked = false;
    std::unique_ptr<RenderEdgeFillFrames> edgeFillFrames;
    std::unique_ptr<RenderTrackFrameSource> trackFrameSource;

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

    // Temporal neighbours, shot, reliability hold and the completed-result identity.
    NeighbourWindow neighbours;
    TelemetryTimePoint neuralDecisionStart{};
    inference::DecodedResultCacheKey completedKey;

    // Decodes.
    std::shared_ptr<const Cache::Value::NeutralReadiness> neutral;
    std::string tierText;
    bool retained = false;
    inference::DecodedResultCacheKey decodeKey;
    std::shared_ptr<const inference::LivePortraitDecodeResult> edited;
    inference::LivePortraitDecoderDescriptor editedDescriptor;
    int decodeSize = 512;
    TelemetryTimePoint editedDecodeStart;

    // Keyframe stabilizer: canonical feature inputs, keyframe generations and their application.
    KeyframeStageState keyframes;
    // Detail consistency, UHD feature geometry and motion velocity (stages 17 and 18).
    const ScopedDenseFlowExecution* flowScope = nullptr;
    bool featureGeometryWanted = false;
    bool detailGeometryWanted = false;
    int32_t uhdTemporalConsistencyMode = 0;
    int32_t uhdNativeDimension = 0;
    struct AnchorCrops {
        cv::Mat crop;
        cv::Mat detailCrop;
        cv::Size frameSize;
        bool valid = false;
        Status status;
    };
    std::map<int32_t, AnchorCrops> anchorCrops;
    cv::Mat renderCrop;
    cv::Mat supportMask;
    // The detail consistency's support, and the edited decode as the frame made it before the
    // neighbours' pull: the paste limits the former by where that decode's edit acts.
    bool detailConsistencySupport = false;
    std::shared_ptr<const inference::LivePortraitDecodeResult> unstabilizedEdited;
    // The edit flow pair (edited to neutral and back) of the decodes it was measured for, read by
    // the feature geometry, the detail stabilization and the paste's edit support alike.
    struct EditFlowOfDecodes {
        std::shared_ptr<const inference::LivePortraitDecodeResult> edited;
        std::shared_ptr<const Cache::Value::NeutralReadiness> neutral;
        cv::Mat forward;
        cv::Mat backward;
    };
    EditFlowOfDecodes ownEditFlow;
    UhdDetailTransferField transferField;
    std::vector<DetailSourceFlow> detailSourceFlows;
    std::vector<EnhancedNeighborInput> enhancedNeighbors;
    std::vector<std::shared_ptr<const CanonicalFeatureInput>> featureReferences;
    std::vector<FaceAlignmentSample> alignmentSamples;
    std::optional<NeutralAlignmentResult> smoothedAlignment;
    DetailConsistencyCounters detailCounters;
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

    // UHD detail: the readiness in use, the feature geometry, the reprojection's result and planes,
    // the generated detail and the paste support.
    std::shared_ptr<const Cache::Value::UhdDetailReadiness> uhdReadiness;
    int32_t uhdMouthPolicy = 0;  // the mouth-pixel policy: 0 automatic, 1 source only, 2 generated blend
    double uhdAppliedPreservation = 0.0;
    std::vector<float> uhdFace;
    std::vector<float> uhdSupportPlane;
    std::vector<float> uhdPullField;
    std::vector<float> uhdTemporalDetail;
    std::vector<float> uhdShutLidLines;  // the shut lids' lines at the native resolution, or empty
    std::vector<float> generatedDetailWeights;
    std::vector<float> uhdAppearance;
    std::vector<float> generatedDetailPlane;
    std::string generatedDetailFallback;
    // Enhanced temporal detail: coverage references found by the frame provider, and the
    // generated-feature inferences it ran (cached results do not count).
    int32_t enhancedNeighborCacheHits = 0;
    uint32_t generatedInferenceRuns = 0;
};

// Whether a neighbour's localization continues the reference's face: same frame size and pixel
// aspect ratio, a similar picture (luma histogram intersection of at least 0.35), and its own
// selected face is the one associated with the reference's face at the predicted centre (the
// reference's, carried on linearly from the earlier reference when there is one).
bool AcceptsHoldNeighbour(const ProductionRenderer::TemporalValue& reference,
                          const ProductionRenderer::TemporalValue* earlier,
                          const ProductionRenderer::TemporalValue& candidate);

// The descriptor shapes of the decoder tiers.
bool IsEconomyShape(const inference::LivePortraitDecoderDescriptor& d) noexcept;
bool IsPreviewShape(const inference::LivePortraitDecoderDescriptor& d) noexcept;
bool IsReducedTier(const inference::LivePortraitDecoderDescriptor& d) noexcept;
inference::PreviewTier PreviewTierOf(const inference::LivePortraitDecoderDescriptor& d) noexcept;
RenderPreviewTierLabel TierLabelOf(const inference::LivePortraitDecoderDescriptor& d) noexcept;
// Whether a decoder may serve a moving preview.
bool IsApprovedMovingDescriptor(const inference::LivePortraitDecoderDescriptor& d) noexcept;

// Preview-profile labels: texts from the system and the runtimes made safe to store and compare,
// memory sizes in coarse classes, identities in lower-case hexadecimal.
std::string SafeProfileLabel(std::string text);
std::string MemoryClass(uint64_t bytes);
std::string HexIdentity(uint64_t identity);
// available / physical capped at 1, or -1 when unknown or implausible.
double AdaptiveHeadroom(uint64_t physical, uint64_t available) noexcept;
// The profile a decode on this runtime, decoder and operating context is measured under.
inference::PreviewProfileIdentity MakePreviewProfileIdentity(const runtime::NativeState& state,
                                                             const inference::LivePortraitDecoderDescriptor& d,
                                                             const inference::MlxOperatingContextSnapshot& context);
// "manual_preview_tier": 0 preview, 1 full, 2 economy.
inference::PreviewTier ManualPreviewTierOf(int32_t choice) noexcept;
// The provider, device, configuration and decoder set the moving tiers of a route are chosen on.
std::string MovingRouteIdentity(const runtime::NativeState& state, const inference::LivePortraitDecoderDescriptor& full,
                                const inference::LivePortraitDecoderDescriptor& preview,
                                const inference::LivePortraitDecoderDescriptor& economy);
// The attempt or its runtime settled on another provider than the one asked for.
bool ProviderFellBack(const std::string& fallbackReason, runtime::NativeState& state);
// The process-wide profile database, or null (logged) when it cannot be opened: profiles never
// fail a render.
inference::AdaptivePreviewRepository* AdaptiveRepository() noexcept;
const char* PassiveDispositionName(inference::PassivePreviewDisposition disposition) noexcept;

// Content identity of a host image: the identity text the host attached, else a fingerprint of its
// rows.
Status ImageContentIdentity(const RenderImage& image, int32_t components, const CancelCallback& cancel,
                            std::string& identity);
// The fingerprint of a content identity text; never 0.
uint64_t SourceIdentityFingerprint(const std::string& identity);
// Content fingerprint of a dense 32-bit float matrix; never 0.
uint64_t DenseFloatFingerprint(const cv::Mat& matrix);
// The descriptor of the decoder that produced a decode result.
inference::LivePortraitDecoderDescriptor DescriptorOf(const inference::LivePortraitDecodeResult& result);
// The identity of a prepared source from its crop's content fingerprint and its openness ratios;
// never 0.
uint64_t PreparedSourceFingerprint(uint64_t content, float firstEye, float secondEye, float mouth);
// The decoder's part of a decoded-result key: the tier, sizes, graph, runtime set, precision and ABI.
void StampDecoderDescriptor(inference::DecodedResultCacheKey& key, const inference::LivePortraitDecoderDescriptor& d);
// |points[a] - points[b]| / (|points[c] - points[d]| + 1e-6).
double DistanceRatio(const std::vector<Point2d>& points, int32_t a, int32_t b, int32_t c, int32_t d);
// The identity of the context a presentation was shown for.
uint64_t VisiblePresentationContextFingerprint(uint64_t cacheEpoch, const std::string& identity, double time,
                                               const PixelBounds& bounds, uint64_t compatibilityEpoch);

// The decoded-result source of a prepared value, from its analysis-cache key (the prepared-source
// fingerprint is the caller's to add).
inference::DecodedResultSourceIdentity DecodedResultSourceOf(const ProductionRenderer::Cache::Key& key);

// What the fast path does with a decoded face it found: show it, offer it as a compatible moving
// preview of a superseded generation, or drop it.
enum class DecodedHitOutcome { Present, CompatibleMovingPreview, Drop };
DecodedHitOutcome DecideDecodedHitPresentation(bool currentOrCommitting, bool moving, bool reducedTier,
                                               bool approved) noexcept;

// The sampled settings a queued or finished attempt must still agree with, in comparison order.
std::vector<double> TemporalControlSample(const RenderSettings& settings);
// Why the runtime's provider fell back from the one the user asked for; empty when it did not.
std::string RuntimeFallbackNote(runtime::NativeState& state);
// The note about decoders that run on the CPU beside a CUDA runtime; empty when none applies.
std::string PartialCpuPlacementMessage(runtime::NativeState& state);

// The exit guards' work: the Face Detectable Region guide and the face-region matte output.
void DrawDetectionRegionGuide(const ProductionRenderer::Attempt& attempt) noexcept;
void ApplyMatteOutput(ProductionRenderer::Attempt& attempt) noexcept;

// The controls and mix of a track that fades out: the controls scale with the strength, the mix
// with the smoothstep s^2 (3 - 2s), s = min(1, 4 x strength), which is 1 from strength 0.25 on.
double TrackFadeMix(double mix, double strength) noexcept;

std::string Fixed6(double value);
const char* Bool(bool value) noexcept;

// Set once a sequential render decoded a final face; read by the moving-tier warm-up.
extern std::atomic<bool> g_final_face_decoded;

}  // namespace velmora::native
