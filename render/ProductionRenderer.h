#pragma once

// The per-instance production renderer. Every effect instance holds one, constructed in place with
// the instance; it owns everything that outlives a single render of that instance: the rights
// admission the instance publishes to it, the interactive-edit trackers shared with the instance's
// UI thread, the adaptive-preview state, the user-edit diagnostic coalescer and the processing
// caches with their budgets.
//
// The instance's UI thread calls the notification and invalidation operations while render worker
// threads run renders of the same instance. Every member is fixed after InitializeProcessingCaches,
// atomic, or guarded by a named mutex. Lock order (outer first): settingsMutex, stateMutex, the
// analysis cache's mutex, the reference sources' mutex; budgetMutex before the analysis cache's
// mutex; adaptivePreviewMutex before the last-visible lock.
//
// The render itself: Execute runs Render, which repeats the render attempt (render/RenderAttempt)
// when a cache purge or a change of runtime admission interrupted it; the attempt's stages live in
// render/stages/ and see the renderer's members through the nested Attempt class.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/FrameEdgeFillPlan.h"
#include "core/Status.h"
#include "core/Types.h"
#include "detail/UhdDetailReprojection.h"
#include "detail/UhdDetailSource.h"
#include "detail/UhdFaceSupport.h"
#include "diagnostics/RenderHotPathTelemetry.h"
#include "diagnostics/UserEditDiagnosticCoalescer.h"
#include "image/WarpedMaskCache.h"
#include "inference/AdaptivePreviewPolicy.h"
#include "inference/DecodedResultCache.h"
#include "inference/DecodedResultCacheKey.h"
#include "inference/LivePortraitRecords.h"
#include "inference/PreviewTierDecision.h"
#include "motion/EdgeFillReferenceCache.h"
#include "render/GenerationReservationCacheInternal.h"
#include "render/InteractiveCadence.h"
#include "render/InteractiveEditTracker.h"
#include "render/RenderExchange.h"
#include "render/RenderPoliciesInternal.h"
#include "render/RendererCaches.h"
#include "render/caches/ImmutableSnapshotPairInternal.h"
#include "rights/RightsAdmission.h"
#include "tracking/FaceAlignment.h"
#include "tracking/FaceTrackAnalysisCache.h"
#include "tracking/ShotSignature.h"

namespace velmora::native {

class SquarePixelSession;

// One render request, filled on the host thread and lent to the worker.
struct ProductionRenderArguments {
    double time = 0.0;
    RenderRect renderWindow;
    double renderScaleX = 1.0;
    double renderScaleY = 1.0;
    double sourceFirstFrame = 0.0;
    double sourceLastFrame = 0.0;
    bool interactive = false;
    bool draft = false;
    bool sequential = false;
    // Switches only the renderer interprets; the render action leaves them false.
    bool hostPreview = false;
    bool movingTierWarmup = false;
    bool reservedSwitchA = false;
    bool reservedSwitchB = false;
    double focusedTime = 0.0;
    bool hasFocusedTime = false;
    bool backgroundRuntimeLoading = false;
    bool singleFrameSource = false;
    HostEncoding hostEncoding = HostEncoding::Auto;
    bool hostEncodingKnown = false;
    std::string hostColourspace;
    double pixelAspectRatio = 1.0;
    // The square-pixel session of a resampled render; set only by Execute on its own copy.
    SquarePixelSession* squarePixels = nullptr;
    uint64_t gpuMemoryLimitBytes = 6442450944ull;  // 6 GiB
    InteractiveCadenceMode cadenceMode = InteractiveCadenceMode::Settle;
    std::string hostClipIdentity;
    std::optional<std::vector<double>> optionalValues;
};

class ProductionRenderer {
public:
    using RightsAdmissionSnapshot = rights::RightsAdmissionSnapshot;

    static constexpr uint64_t kWarpedMaskBudgetBytes = 16777216;               // 16 MiB
    static constexpr uint64_t kFrameLocalReferenceBytesPerRender = 100663296;  // 96 MiB
    static constexpr uint64_t kFrameLocalReferenceMaxBytes = 268435456;        // 256 MiB
    static constexpr uint64_t kFaceTrackRecordBudgetBytes = 67108864;          // 64 MiB
    static constexpr size_t kFaceTrackSegmentSolutions = 32;
    static constexpr uint64_t kTemporalCacheCapacity = 256;

    // ---- Per-frame analysis values ---------------------------------------------------------
    class Cache {
    public:
        struct Key {
            uint64_t epoch = 0;
            std::string sourceContentIdentity;
            double time = 0.0;
            double renderScaleX = 0.0;
            double renderScaleY = 0.0;
            RenderRect sourceBounds;
            int32_t sourceComponents = 0;
            int32_t inputEncoding = 0;
            int32_t providerBackend = 1;
            int32_t providerDevice = 0;
            double sourcePixelAspectRatio = 1.0;
            int32_t temporalConsistency = 0;
            int32_t temporalAnalysisRadius = 0;
            uint64_t modelManifestFingerprint = 0;
            uint64_t localizationIdentity = 0;
            uint64_t runtimeIdentity = 0;
            int32_t faceSelection = 0;
            NormalizedDetectionInsets detectionInsets;

            // Field by field; doubles with ==, so a key holding NaN never equals another.
            bool operator==(const Key& other) const;
        };

        // The analysis of one render frame; never changed once inserted except through its
        // readiness pair, whose two snapshots the decode stages publish later.
        struct Value {
            // The neutral decode of the prepared source, registered against the photographed crop.
            struct NeutralReadiness {
                inference::LivePortraitDecodeResult decode;
                NeutralAlignmentResult registration;
                std::vector<Point2d> featureLandmarks;  // refined on the neutral decode, crop pixels
                bool featureLandmarksValid = false;
            };
            // The UHD detail source of the frame and the request it was prepared for.
            struct UhdDetailReadiness {
                int32_t denoiseSetting = 0;
                int32_t denoiseRadius = 0;
                uint64_t windowFingerprint = 0;
                bool detailConsistencyActive = false;
                bool flowDenoise = false;
                bool plateGrain = false;
                UhdDetailSource source;
            };
            using Readiness = ImmutableSnapshotPair<NeutralReadiness, UhdDetailReadiness>;

            // Replace rules of the readiness pair: a neutral readiness is replaced only by one that
            // gained valid feature landmarks; a UHD readiness by one made for another request, or
            // by a valid source where the present one is not.
            static bool NeutralReadinessGainsFeatures(const NeutralReadiness& present,
                                                      const NeutralReadiness& candidate);
            static bool UhdDetailReadinessSupersedes(const UhdDetailReadiness& present,
                                                     const UhdDetailReadiness& candidate);

            Value() {
                detection.inputWidth = 640;
                detection.inputHeight = 640;
                detection.letterboxScale = 1.0;
            }
            Value(const Value&) = delete;
            Value& operator=(const Value&) = delete;

            // dx and dy of the published neutral readiness when its registration was accepted.
            std::pair<double, double> NeutralRegistration() const;

            inference::PreparedSource prepared;
            CropTransform crop;              // the 512 working crop; its extent is the UHD footprint
            std::vector<Point2d> landmarks;  // frame pixels
            std::shared_ptr<const FrameEdgeFillPlan> edgeFillPlan;
            bool needsEdgeFill = false;
            uint64_t contentFingerprint = 0;         // of the 256 crop the source was prepared from
            uint64_t preparedSourceFingerprint = 0;  // never 0 once prepared
            float firstEyeOpenness = 0.0f;
            float secondEyeOpenness = 0.0f;
            float mouthOpenness = 0.0f;
            FaceDetection detection;
            mutable Readiness readiness;
        };

        struct Entry {
            Key key;
            std::shared_ptr<const Value> value;
            uint64_t bytes = 0;
            uint64_t readinessVersion = 0;
        };

        struct TrimResult {
            uint64_t evicted = 0;
            uint64_t entries = 0;
            uint64_t bytes = 0;
            uint64_t highWaterEntries = 0;
            uint64_t highWaterBytes = 0;
            RuntimeMemoryBudget budget;
        };

        explicit Cache(RuntimeMemoryBudget budget) : budget_(budget) {}
        Cache(const Cache&) = delete;
        Cache& operator=(const Cache&) = delete;

        // The value stored under the key (a hit becomes the most recent entry), or null.
        std::shared_ptr<const Value> Lookup(const Key& key);
        // The analysis of a frame found without its full key: the first entry of the face selection
        // and insets whose identity of epoch, content, render geometry, input encoding and runtime
        // equals the request's and that carries no temporal context. The provider and manifest are
        // not compared. A match becomes the most recent entry; nothing found gives defaults.
        std::pair<Key, std::shared_ptr<const Value>> LookupFastCandidate(
            uint64_t epoch, const ProductionRenderArguments& arguments, const RenderRect& sourceBounds,
            int32_t sourceComponents, double sourcePixelAspectRatio, const std::string& contentIdentity,
            int32_t inputEncoding, uint64_t runtimeIdentity, int32_t faceSelection,
            const NormalizedDetectionInsets& insets);
        // Stores the value unless the key was made under another epoch; then trims to the budget
        // and writes the accounting line with cause "insert".
        void Insert(const Key& key, std::shared_ptr<const Value> value);
        // Re-measures the entry holding exactly this value after its readiness grew; an entry that
        // is gone, or a measurement older than the stored one, changes nothing and logs nothing.
        void RefreshSize(const Key& key, const std::shared_ptr<const Value>& value, std::string_view cause);
        // The accepted neutral registration stored for the same frame at another render scale.
        std::optional<std::pair<double, double>> SettledRegistrationAtOtherScale(
            uint64_t epoch, double time, double scaleX, double scaleY, int32_t faceSelection,
            const NormalizedDetectionInsets& insets) const;
        // Advances the epoch and drops every entry, then runs `whileLocked` with the mutex still
        // held (the renderer clears its decoded results there).
        void InvalidateAnd(const std::function<void()>& whileLocked);
        // The invalidation for callers that hold Mutex().
        void InvalidateLocked();

        uint64_t Epoch() const;
        uint64_t EntryCount() const;
        // The stored keys, most recently used first.
        std::vector<Key> Keys() const;
        uint64_t Bytes() const;
        uint64_t HighWaterEntries() const;
        uint64_t HighWaterBytes() const;
        RuntimeMemoryBudget Budget() const;
        // Sets the budget and trims to it; the trim's accounting is returned for the caller to log.
        TrimResult SetBudget(RuntimeMemoryBudget budget);
        // Entries within 10.0 of the focused time are spared by the trim while others remain;
        // a time that is absent or not finite clears it.
        void SetFocusedTime(std::optional<double> time);
        std::optional<double> FocusedTime() const;
        std::mutex& Mutex() const noexcept { return mutex_; }
        // The epoch for callers that hold Mutex().
        uint64_t EpochLocked() const noexcept { return epoch_; }

        // The entry's byte measure and the readiness version it was taken at.
        static std::pair<uint64_t, uint64_t> MeasureBytes(const Key& key, const Value& value);
        static void LogTrim(std::string_view cause, const TrimResult& result);

        // Evicts while the cache exceeds its budget (the newest entry included), least recently used
        // first and sparing the focused neighbourhood while anything else is left. Mutex() held.
        TrimResult TrimLocked();

    private:
        RuntimeMemoryBudget budget_;
        mutable std::mutex mutex_;
        uint64_t epoch_ = 0;
        std::list<Entry> entries_;  // most recently used first
        uint64_t bytes_ = 0;
        uint64_t highWaterEntries_ = 0;
        uint64_t highWaterBytes_ = 0;
        std::optional<double> focusedTime_;
    };

    // ---- Prepared decoder sources of reference frames -------------------------------------
    // Every member is guarded by `mutex`; the callers look entries up under it themselves.
    struct ReferenceSources {
        struct Entry {
            inference::DecodedResultCacheKey key;
            std::shared_ptr<const inference::PreparedSource> source;
        };
        std::mutex mutex;
        std::list<Entry> entries;  // most recently inserted first
        uint64_t limit = 0;
        bool enabled = true;
        std::optional<double> focusedTime;

        // Takes the mutex. When enabled with a limit above 0: drops the entries of an equal key,
        // puts the new one first and trims.
        void Insert(const inference::DecodedResultCacheKey& key,
                    std::shared_ptr<const inference::PreparedSource> source);
        // Mutex held: while above the limit, removes the oldest entry outside the focused
        // neighbourhood (10.0 around the focused time), or the oldest when all lie inside it.
        void Trim();
        // Mutex held: the source of the newest entry with an equal key, or null.
        std::shared_ptr<const inference::PreparedSource> FindLocked(const inference::DecodedResultCacheKey& key) const;
    };

    // ---- Per-frame face localization shared by concurrent renders -------------------------
    struct TemporalKey {
        uint64_t generation = 0;
        double time = 0.0;
        std::string sourceIdentity;
        RenderRect bounds;
        double pixelAspectRatio = 1.0;
        int32_t inputEncoding = 0;
        int32_t providerBackend = 0;
        int32_t providerDevice = 0;
        uint64_t manifestFingerprint = 0;
        int32_t faceSelection = 0;
        NormalizedDetectionInsets detectionInsets;
        int32_t analysisKind = 5;

        bool operator==(const TemporalKey& other) const;
    };

    struct TemporalValue {
        double time = 0.0;
        RenderRect bounds;
        double pixelAspectRatio = 1.0;
        std::vector<FaceDetection> detections;
        int32_t selectedIndex = -1;
        FaceDetection selected;
        std::vector<Point2d> refinerLandmarks;
        std::vector<Point2d> landmarks;
        CropTransform crop;
        double lumaHistogram[32] = {};
        uint64_t sourceFingerprint = 0;
        double confidence = 0.0;
        uint64_t eligibleFaces = 0;
        bool localized = false;
        std::shared_ptr<const FrameEdgeFillPlan> edgeFillPlan;  // only on the edge-filled variant
    };

    using TemporalCache = GenerationReservationCache<TemporalKey, TemporalValue>;
    static constexpr size_t kEdgeFillReferenceEntries = 4;
    static constexpr size_t kEdgeFillReferenceBytes = 536870912;  // 512 MiB

    // ---- Shot signatures of frames ---------------------------------------------------------
    struct ShotSignatureKey {
        uint64_t generation = 0;
        int64_t frame = 0;
        RenderRect bounds;
        double pixelAspectRatio = 1.0;

        bool operator==(const ShotSignatureKey& other) const = default;
    };
    struct ShotSignatureValue {
        ShotSignature signature;
        std::string contentIdentity;  // of the frame the signature was computed from
    };
    class ShotSignatures : public GenerationReservationCache<ShotSignatureKey, ShotSignatureValue> {
    public:
        using Key = ShotSignatureKey;
        using Value = ShotSignatureValue;
        static constexpr uint64_t kCapacity = 4096;

        ShotSignatures() : GenerationReservationCache(kCapacity) {}
        // The stored signature, or null. Never leaves a reservation behind: a reservation this
        // lookup made is withdrawn at once and its waiters are woken.
        std::shared_ptr<const Value> Lookup(const Key& key);
    };

    // ---- The last visible presentation per context ----------------------------------------
    class LastVisible {
    public:
        struct Slot {
            bool filled = false;
            uint64_t cacheEpoch = 0;
            std::string identity;
            double time = 0.0;
            RenderRect bounds;
            CropTransform crop;
            uint64_t settingsGeneration = 0;
            std::shared_ptr<const inference::LivePortraitDecodeResult> decoded;  // empty: the slot is empty
            std::vector<Point2d> landmarks;
            double registrationX = 0.0;
            double registrationY = 0.0;
        };

        // Remembers a presentation for its context. A matching slot of a newer settings generation
        // is kept; a full-quality result goes to the settled slot (moving the context out of the
        // draft slot), any other one to the matching slot or else the draft slot.
        bool StoreSettled(uint64_t cacheEpoch, const std::string& identity, double time, const RenderRect& bounds,
                          const CropTransform& crop, uint64_t settingsGeneration,
                          std::shared_ptr<const inference::LivePortraitDecodeResult> decoded,
                          std::vector<Point2d> landmarks, double registrationX, double registrationY, bool fullQuality);
        // A copy of the slot that matches the context, the settled slot first.
        std::optional<Slot> Lookup(uint64_t cacheEpoch, const std::string& identity, double time,
                                   const RenderRect& bounds) const;
        // The matching slot itself; the caller holds Mutex().
        Slot* Matching(uint64_t cacheEpoch, const std::string& identity, double time, const RenderRect& bounds);
        std::mutex& Mutex() const noexcept { return mutex_; }
        // Stores a provisional moving preview; the caller holds Mutex() and found `match` with
        // Matching. A draft render at the edit's time goes to the settled slot (moving the context
        // out of the draft slot), any other to the matching slot or else the draft slot.
        void StoreProvisionalLocked(Slot* match, bool draftAtEditTime, Slot value);
        // Forgets both slots.
        void Clear();
        // Forgets the slots stored for exactly that time; does nothing when the lock is busy.
        void ClearAt(double time);

    private:
        mutable std::mutex mutex_;
        Slot settledSlot_;
        Slot draftSlot_;
    };

    // ---- The memory of the render frame's conversion ----------------------------------------
    // The last render frame's converted pixels, handed to the next render frame of the same size once
    // nothing else holds them: fresh memory of a frame's size costs the kernel a pass over the frame
    // (every page faulted in and cleared: about 10 ms at 2160p) on every render. Held by the renderer
    // only, so it goes with the instance, and a purge lets it go.
    class PrimaryFrameMemory {
    public:
        // A height x width 3-channel float frame: the kept one when it has that size and no one
        // else holds it, else a new one that is kept in its place.
        cv::Mat Take(int height, int width);
        // Lets the kept frame go; a render still converting into it keeps it until it is done.
        void Release() noexcept;
        // The bytes of the kept frame, 0 when none is kept.
        uint64_t KeptBytes() const;

    private:
        mutable std::mutex mutex_;
        cv::Mat kept_;
    };

    // ---- What the renderer knows of its background runtime load ----------------------------
    // Shared with the load's completion, which may run after the renderer is gone; every field is
    // read and written under mutex. closed: the renderer was destroyed; pending: a load of key is
    // in flight; presentedGeneration: the edit generation a provisional frame was shown for.
    struct RuntimeLoadingUiState {
        std::mutex mutex;
        std::string key;
        uint64_t loadGeneration = 0;
        uint64_t presentedGeneration = 0;
        bool closed = false;
        bool pending = false;
    };

    ProductionRenderer();
    virtual ~ProductionRenderer();
    ProductionRenderer(const ProductionRenderer&) = delete;
    ProductionRenderer& operator=(const ProductionRenderer&) = delete;

    static constexpr uint64_t kDefaultDecodedResultBytes = 134217728;  // 128 MiB

    // A renderer with its caches made for a decoded-result budget of 128 MiB.
    static std::unique_ptr<ProductionRenderer> Create();

    // Creates every cache (the decoded-result cache with the given budget, the others from the
    // machine's memory) and registers the renderer with the shared cache budget.
    void InitializeProcessingCaches(uint64_t decodedResultBytes);

    // ---- Notifications from the instance -----------------------------------------------------
    // Records a user's change of the named parameter and invalidates what depends on it: the edit
    // tracker and the user-edit log always, the hardware latch and adaptive preview for hardware and
    // preview settings, the mask preview always, and for the face-analysis settings every analysis,
    // decoded result, localization, shot signature, track, last-visible result and warped mask.
    // `time` is the change's time for the edit tracker. Holds settingsMutex throughout; returns the
    // change's edit generation.
    uint64_t NotifyParameterChange(const std::string& name, double time);
    // The invalidation of NotifyParameterChange alone, for a change that is not the user's edit
    // (the host's or the instance's own writes): nothing is recorded as an edit.
    void InvalidateForParameterChange(const std::string& name);
    // Publishes a rights admission of a new source generation for the three texts (unchanged
    // texts change nothing) and drops every per-source cache. The admission is never approved by
    // this call: approval is the instance's own publication.
    void SetRightsContext(std::string receipt, std::string sourceIdentity, std::string sourceLocator);
    // Drops everything cached for the current source: analyses, decoded results and reference
    // sources, localizations, shot signatures, tracks, last-visible results, mask preview and warped
    // masks, advancing their generations. For a change of source clip.
    void InvalidatePerSourceCaches();
    // Drops every cached result and advances every cache generation, the process's dense-flow pairs
    // included, and lets the render frame's conversion memory go. Budgets, trackers, the rights
    // admission and the host clip stay. Never throws. The instance's memory-pressure purge calls it
    // holding the runtime pressure mutex, which comes before stateMutex.
    void Purge() noexcept;
    // Closes the cold-loading state, makes every published admission stale and purges.
    void Shutdown() noexcept;

    // The reference-decode cache, or the decoded-result cache on machines without one.
    inference::DecodedResultCache* References() const noexcept;
    // The frame-local reference cache when asked for and present, else References().
    inference::DecodedResultCache* ReferencesFor(bool frameLocal) const noexcept;

    // Runs one render on the calling worker thread. Never throws; finishes the exchange exactly once
    // after recording the render-approval observation in it.
    void Execute(RenderExchange& exchange, const ProductionRenderArguments& arguments) noexcept;

    // The render attempt's own state and stages (render/stages/AttemptStateInternal.h).
    class Attempt;

    // Empties the decoded-result caches and the reference sources. Called with the analysis
    // cache's mutex held during invalidations.
    void ClearDecodedResults();
    void SetDecodedResultBudget(uint64_t bytes);
    void ResizeFrameLocalReferences(int32_t rendersInFlight) noexcept;

    void NoteHardwareParameterChange() noexcept;
    void RecordUserEditDiagnostic(const std::string& parameter, uint64_t generation, bool fullQuality);
    void FlushUserEditDiagnostic(std::string_view cause);
    InteractiveEditSnapshot EditSnapshot() const;

    // True when the published admission exists, is approved and belongs to the current rights epoch.
    bool RightsApproved() const noexcept;
    std::chrono::steady_clock::time_point LastRenderActivity() const noexcept;
    // Stamps activity now; rebalances the shared budget at once when the renderer was idle or
    // idle-trimmed, else at most once a second.
    void NoteRenderActivity() noexcept;

    // ---- Shared cache budget across the process's renderers -----------------------------------
    // Renderers registered with the shared cache budget in this process.
    static uint64_t SharedCacheBudgetInstanceCount() noexcept;
    // Divides this renderer's analysis cache, reference-decode cache and reference sources among
    // `activeInstances` (0: the idle trim to nothing). False when the share was already that one
    // or the change failed.
    bool ApplySharedCacheBudget(uint64_t activeInstances) noexcept;
    // Recomputes this renderer's share for the active renderers of the process and trims the idle
    // ones to nothing, each once until it is active again.
    void RebalanceSharedCacheBudget() noexcept;
    // Active: a render in flight, or activity less than 30 s before `now`.
    bool SharedCacheBudgetActive(std::chrono::steady_clock::time_point now) const noexcept;

    // The generations of the per-clip caches, for diagnostics: every invalidation advances them.
    struct CacheGenerations {
        bool initialized = false;  // InitializeProcessingCaches has run
        uint64_t analysisEpoch = 0;
        uint64_t temporalGeneration = 0;
        uint64_t maskPreviewEpoch = 0;
        uint64_t shotSignatureGeneration = 0;
    };
    CacheGenerations ReadCacheGenerations() const;

    // ---- Adaptive preview restarts (parameter changes and preset recalls) ---------------------
    // Under adaptivePreviewMutex. The selection reset returns the policy state to its initial value
    // and forgets the policy key; the full reset also forgets the visible workload key and the
    // visible profiles. Neither touches the remembered pressure epoch.
    void ResetAdaptivePreviewSelection();
    void ResetAdaptivePreviewFull();
    // Hardware setting changes noted so far (NoteHardwareParameterChange calls).
    uint64_t HardwareChangeCount() const noexcept { return hardwareChangeCount.load(); }

protected:
    // ---- Shared with the instance ------------------------------------------------------------
    TemporalProcessingStatus temporalStatus;
    std::mutex settingsMutex;
    // Read and replaced only through rights::LoadRightsAdmission / ExchangeRightsAdmission.
    std::shared_ptr<const RightsAdmissionSnapshot> rightsAdmission;
    // The rights source generation: a snapshot counts only while its source generation equals it.
    std::atomic<uint64_t> rightsEpoch{0};
    std::mutex stateMutex;
    InteractiveEditTracker editTracker;
    MovingPreviewRefresh movingPreviewRefresh;
    DragReleaseTracker dragReleaseTracker;
    HardwareFallbackLatch hardwareFallback;
    std::atomic<uint64_t> hardwareChangeCount{0};
    std::atomic<uint64_t> hardwareChangeHandled{0};
    std::shared_ptr<RuntimeLoadingUiState> runtimeLoadingUi;  // made with the caches

    // ---- Adaptive preview state (guarded by adaptivePreviewMutex) ------------------------
    std::mutex adaptivePreviewMutex;
    inference::AdaptivePreviewPolicyState movingTierState;
    uint64_t pressureEpochSeen = 0;
    std::string tierProfileIdentity;
    std::string visibleProfileIdentity;
    inference::VisiblePreviewProfileTable visibleProfiles;

    UserEditDiagnosticCoalescer userEditDiagnostics;
    CompatibleVisiblePresentationTracker compatibleVisibleTracker;

    // ---- Caches and budgets ----------------------------------------------------------------
    std::unique_ptr<Cache> analysisCache;
    std::unique_ptr<inference::DecodedResultCache> decodedResults;
    std::unique_ptr<inference::DecodedResultCache> referenceResults;  // only with enough memory
    RuntimeMemoryBudget runtimeBudget;
    uint64_t referenceTierBytes = 0;
    uint64_t decodedResultBudget = 0;
    uint64_t budgetShare = 1;
    std::mutex budgetMutex;  // guards the budget members and every budget change of the caches
    std::atomic<std::chrono::steady_clock::rep> lastRenderActivity{0};
    // Shared-budget throttle and idle state: changed only by exchange or compare-exchange.
    std::atomic<std::chrono::steady_clock::rep> nextRebalance{0};
    std::atomic<bool> idleTrimmed{false};
    std::atomic<int32_t> rendersInFlight{0};
    std::unique_ptr<ReferenceSources> referenceSources;
    uint64_t referenceMaxBytes = 0;
    std::unique_ptr<inference::DecodedResultCache> frameLocalReferences;
    std::unique_ptr<WarpedMaskCache> warpedMasks;
    std::unique_ptr<UhdAnatomicalSupportCache> uhdAnatomicalSupport;
    std::unique_ptr<TemporalCache> temporalCache;
    std::unique_ptr<FaceTrackAnalysisCache> faceTracks;
    // Shot signatures of frames and the reference images of frame-edge fill.
    std::unique_ptr<ShotSignatures> shotSignatures;
    std::unique_ptr<EdgeFillReferenceCache> edgeFillReferences;
    std::unique_ptr<LastVisible> lastVisible;
    std::unique_ptr<MaskPreviewCache> maskPreviews;
    PrimaryFrameMemory primaryFrames;
    std::mutex hostClipMutex;
    std::string hostClipIdentity;
    // The UHD detail reprojection the attempts run: ReprojectUhdDetail unless set, before the first
    // render, to another implementation (a platform's accelerated one, or a diagnostic wrapper).
    using UhdDetailReprojectionFunction =
        std::function<Status(const UhdDetailReprojectionInput&, std::vector<float>&, UhdDetailReprojectionDiagnostics*,
                             const UhdDetailExecutionOptions&, std::vector<float>*, std::vector<float>*,
                             std::vector<float>*, std::vector<float>*, std::vector<float>*)>;
    UhdDetailReprojectionFunction uhdDetailReprojection;

private:
    void RegisterSharedCacheBudget() noexcept;
    void UnregisterSharedCacheBudget() noexcept;
    // The invalidation of every per-source cache; the caller holds stateMutex.
    void InvalidatePerSourceCachesLocked();
    // What a change of the named parameter invalidates; the caller holds settingsMutex.
    void InvalidateForParameterLocked(const std::string& name);
    // Tells the caches which frame the host is focused on (none when the arguments carry none).
    void NoteFocusedTime(const ProductionRenderArguments& arguments);
    // Counts the render in flight and repeats the attempt after purges or admission changes.
    void Render(RenderExchange& exchange, const ProductionRenderArguments& arguments);
    // One attempt; sets restart when another attempt may be worth making (render/RenderAttempt.cpp).
    void RenderAttempt(RenderExchange& exchange, const ProductionRenderArguments& arguments, bool& restart);

    bool registeredWithSharedBudget_ = false;
};

}  // namespace velmora::native
