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
// The render itself (Execute) copies the source into the output and reports the render as not
// approved until the render attempt and its stages are in place.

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
#include <vector>

#include "core/Status.h"
#include "core/Types.h"
#include "diagnostics/UserEditDiagnosticCoalescer.h"
#include "image/WarpedMaskCache.h"
#include "inference/AdaptivePreviewPolicy.h"
#include "inference/DecodedResultCache.h"
#include "inference/LivePortraitRecords.h"
#include "inference/PreviewTierDecision.h"
#include "plugin/RenderPolicies.h"
#include "render/GenerationReservationCache.h"
#include "render/InteractiveCadence.h"
#include "render/InteractiveEditTracker.h"
#include "render/RenderExchange.h"
#include "render/RendererCaches.h"
#include "rights/RightsAdmission.h"
#include "tracking/FaceTrackAnalysisCache.h"

namespace velmora::native {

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
    const void* squarePixelPlan = nullptr;
    uint64_t gpuMemoryLimitBytes = 6442450944ull;  // 6 GiB
    InteractiveCadenceMode cadenceMode = InteractiveCadenceMode::Settle;
    std::string hostClipIdentity;
    std::optional<std::vector<double>> optionalValues;
};

class ProductionRenderer {
public:
    using RightsAdmissionSnapshot = rights::RightsAdmissionSnapshot;

    static constexpr uint64_t kWarpedMaskBudgetBytes = 16777216;          // 16 MiB
    static constexpr uint64_t kFrameLocalReferenceBytesPerRender = 100663296;  // 96 MiB
    static constexpr uint64_t kFrameLocalReferenceMaxBytes = 268435456;       // 256 MiB
    static constexpr uint64_t kFaceTrackRecordBudgetBytes = 67108864;         // 64 MiB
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

        // The analysis of one render frame; never changed once inserted.
        struct Value {
            CropTransform crop;
            std::vector<Point2d> landmarks;
            FaceDetection detection;
        };

        struct Entry {
            Key key;
            std::shared_ptr<const Value> value;
            uint64_t bytes = 0;
        };

        explicit Cache(RuntimeMemoryBudget budget) : budget_(budget) {}
        Cache(const Cache&) = delete;
        Cache& operator=(const Cache&) = delete;

        // The value stored under the key (a hit becomes the most recent entry), or null.
        std::shared_ptr<const Value> Lookup(const Key& key);
        // Stores the value unless the key was made under another epoch; then trims to the budget.
        void Insert(const Key& key, std::shared_ptr<const Value> value);
        // Advances the epoch and drops every entry, then runs `whileLocked` with the mutex still
        // held (the renderer clears its decoded results there).
        void InvalidateAnd(const std::function<void()>& whileLocked);
        // The invalidation for callers that hold Mutex().
        void InvalidateLocked();

        uint64_t Epoch() const;
        uint64_t EntryCount() const;
        uint64_t Bytes() const;
        uint64_t HighWaterEntries() const;
        uint64_t HighWaterBytes() const;
        RuntimeMemoryBudget Budget() const;
        void SetBudget(RuntimeMemoryBudget budget);
        std::mutex& Mutex() const noexcept { return mutex_; }

        static uint64_t MeasureBytes(const Key& key, const Value& value) noexcept;

    private:
        void TrimLocked();

        RuntimeMemoryBudget budget_;
        mutable std::mutex mutex_;
        uint64_t epoch_ = 0;
        std::list<Entry> entries_;  // most recently used first
        uint64_t bytes_ = 0;
        uint64_t highWaterEntries_ = 0;
        uint64_t highWaterBytes_ = 0;
    };

    // ---- Prepared decoder sources of reference frames -------------------------------------
    struct ReferenceSources {
        struct Entry {
            std::string key;
            std::shared_ptr<const inference::PreparedSource> source;
        };
        std::mutex mutex;
        std::list<Entry> entries;  // most recently used first
        uint64_t limit = 0;
        bool enabled = true;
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
    };

    using TemporalCache = GenerationReservationCache<TemporalKey, TemporalValue>;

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
            std::shared_ptr<const inference::LivePortraitDecodeResult> decoded;
            std::vector<Point2d> landmarks;
        };

        // Remembers a presentation in the settled or the draft slot; an older settings generation
        // never replaces a newer one in the same slot.
        bool Store(bool settled, Slot slot);
        // A copy of the slot that matches the context, the settled slot first.
        std::optional<Slot> Lookup(uint64_t cacheEpoch, const std::string& identity, double time,
                                   const RenderRect& bounds) const;
        // Forgets both slots.
        void Clear();
        // Forgets the slots stored for exactly that time; does nothing when the lock is busy.
        void ClearAt(double time);

    private:
        mutable std::mutex mutex_;
        Slot settledSlot_;
        Slot draftSlot_;
    };

    ProductionRenderer();
    virtual ~ProductionRenderer();
    ProductionRenderer(const ProductionRenderer&) = delete;
    ProductionRenderer& operator=(const ProductionRenderer&) = delete;

    // Creates every cache (the decoded-result cache with the given budget, the others from the
    // machine's memory) and registers the renderer with the shared cache budget.
    void InitializeProcessingCaches(uint64_t decodedResultBytes);

    // Runs one render on the calling worker thread. Never throws; finishes the exchange exactly once
    // after recording the render-approval observation in it.
    void Execute(RenderExchange& exchange, const ProductionRenderArguments& arguments) noexcept;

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
    void NoteRenderActivity() noexcept;

    // Renderers registered with the shared cache budget in this process.
    static uint64_t SharedCacheBudgetInstanceCount() noexcept;

    // The generations of the per-clip caches, for diagnostics: every invalidation advances them.
    struct CacheGenerations {
        bool initialized = false;  // InitializeProcessingCaches has run
        uint64_t analysisEpoch = 0;
        uint64_t temporalGeneration = 0;
        uint64_t maskPreviewEpoch = 0;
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

    // ---- Memory-pressure purge -------------------------------------------------------------------
    // Under stateMutex: the analysis cache drops every entry with its epoch advanced and its byte
    // total and high-water marks at 0, together with the decoded results; the temporal cache, the
    // face-track analyses, the last-visible results, the mask preview (generation advanced) and the
    // warped masks are emptied. Caches not created yet are skipped. The caller holds the runtime
    // pressure mutex (it comes before stateMutex).
    void PurgeProcessingCaches();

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

    // ---- Adaptive preview state (guarded by adaptivePreviewMutex) ------------------------
    std::mutex adaptivePreviewMutex;
    inference::AdaptivePreviewPolicyState movingTierState;
    uint64_t pressureEpochSeen = 0;
    std::string tierProfileIdentity;
    std::string visibleProfileIdentity;
    inference::VisiblePreviewProfileTable visibleProfiles;

    UserEditDiagnosticCoalescer userEditDiagnostics;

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
    std::atomic<int32_t> rendersInFlight{0};
    std::unique_ptr<ReferenceSources> referenceSources;
    uint64_t referenceMaxBytes = 0;
    std::unique_ptr<inference::DecodedResultCache> frameLocalReferences;
    std::unique_ptr<WarpedMaskCache> warpedMasks;
    std::unique_ptr<TemporalCache> temporalCache;
    std::unique_ptr<FaceTrackAnalysisCache> faceTracks;
    std::unique_ptr<LastVisible> lastVisible;
    std::unique_ptr<MaskPreviewCache> maskPreviews;
    std::mutex hostClipMutex;
    std::string hostClipIdentity;

private:
    void RegisterSharedCacheBudget();
    void UnregisterSharedCacheBudget() noexcept;
    // The pass-through render: copies the source over the render window of the output.
    Status CopySourceToOutput(RenderExchange& exchange, const ProductionRenderArguments& arguments);

    bool registeredWithSharedBudget_ = false;
};

}  // namespace velmora::native
