#include "render/ProductionRenderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "diagnostics/DiagnosticLog.h"
#include "inference/RuntimeSessionBinding.h"
#include "motion/FlowPairCache.h"
#include "presets/ParameterSchema.h"
#include "render/SquarePixelsInternal.h"
#include "render/RenderAttemptInternal.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/ResidentArenaTrim.h"
#include "install/MachineIdentity.h"
#include "rights/RightsCertification.h"

namespace velmora::native {

namespace {

uint64_t SaturatingAdd(uint64_t a, uint64_t b) noexcept {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool SameInsets(const NormalizedDetectionInsets& a, const NormalizedDetectionInsets& b) noexcept {
    return a.left == b.left && a.right == b.right && a.top == b.top && a.bottom == b.bottom;
}

}  // namespace

// ---- Cache ------------------------------------------------------------------------------------

bool ProductionRenderer::Cache::Key::operator==(const Key& other) const {
    return epoch == other.epoch && sourceContentIdentity == other.sourceContentIdentity && time == other.time &&
           renderScaleX == other.renderScaleX && renderScaleY == other.renderScaleY &&
           sourceBounds == other.sourceBounds && sourceComponents == other.sourceComponents &&
           inputEncoding == other.inputEncoding && providerBackend == other.providerBackend &&
           providerDevice == other.providerDevice && sourcePixelAspectRatio == other.sourcePixelAspectRatio &&
           temporalConsistency == other.temporalConsistency && temporalAnalysisRadius == other.temporalAnalysisRadius &&
           modelManifestFingerprint == other.modelManifestFingerprint &&
           localizationIdentity == other.localizationIdentity && runtimeIdentity == other.runtimeIdentity &&
           faceSelection == other.faceSelection && SameInsets(detectionInsets, other.detectionInsets);
}

std::pair<double, double> ProductionRenderer::Cache::Value::NeutralRegistration() const {
    const Readiness::Snapshot snapshot = readiness.LoadBoth();
    if (snapshot.first && snapshot.first->registration.accepted) {
        return {snapshot.first->registration.dx, snapshot.first->registration.dy};
    }
    return {0.0, 0.0};
}

namespace {

// What a string's own storage costs: the short-string buffer, or its allocation.
uint64_t TextStorageBytes(const std::string& text) noexcept {
    return text.size() <= 22 ? 23 : static_cast<uint64_t>(text.capacity());
}

template <class T>
uint64_t VectorBytes(const std::vector<T>& values) noexcept {
    return static_cast<uint64_t>(values.capacity()) * sizeof(T);
}

}  // namespace

std::pair<uint64_t, uint64_t> ProductionRenderer::Cache::MeasureBytes(const Key& key, const Value& value) {
    const Value::Readiness::Snapshot snapshot = value.readiness.LoadBoth();
    uint64_t bytes = 1543;
    bytes = SaturatingAdd(bytes, TextStorageBytes(key.sourceContentIdentity));
    bytes = SaturatingAdd(bytes, VectorBytes(value.prepared.feature));
    bytes = SaturatingAdd(bytes, VectorBytes(value.landmarks));
    if (snapshot.first) {
        bytes = SaturatingAdd(bytes, 152 + VectorBytes(snapshot.first->decode.rgb) +
                                         VectorBytes(snapshot.first->decode.occlusion) +
                                         VectorBytes(snapshot.first->featureLandmarks));
    }
    if (snapshot.second) {
        const UhdDetailSource& source = snapshot.second->source;
        bytes = SaturatingAdd(bytes, 344 + VectorBytes(source.detail_residual) + VectorBytes(source.face_support) +
                                         VectorBytes(source.fine_detail) + VectorBytes(source.photograph) +
                                         VectorBytes(source.temporal_detail));
    }
    return {bytes, snapshot.version};
}

bool ProductionRenderer::Cache::Value::NeutralReadinessGainsFeatures(const NeutralReadiness& present,
                                                                     const NeutralReadiness& candidate) {
    return !present.featureLandmarksValid && candidate.featureLandmarksValid;
}

bool ProductionRenderer::Cache::Value::UhdDetailReadinessSupersedes(const UhdDetailReadiness& present,
                                                                    const UhdDetailReadiness& candidate) {
    const bool sameRequest = present.denoiseSetting == candidate.denoiseSetting &&
                             present.denoiseRadius == candidate.denoiseRadius &&
                             present.windowFingerprint == candidate.windowFingerprint &&
                             present.detailConsistencyActive == candidate.detailConsistencyActive &&
                             present.flowDenoise == candidate.flowDenoise && present.plateGrain == candidate.plateGrain;
    return !sameRequest || (!present.source.valid() && candidate.source.valid());
}

void ProductionRenderer::Cache::LogTrim(std::string_view cause, const TrimResult& result) {
    WriteDiagnosticLogLine(
        "runtime cache accounting cause=" + std::string(cause) + " evicted=" + std::to_string(result.evicted) +
        " retained_entries=" + std::to_string(result.entries) + " retained_bytes=" + std::to_string(result.bytes) +
        " entry_limit=" + std::to_string(result.budget.maxEntries) + " byte_limit=" +
        std::to_string(result.budget.maxBytes) + " high_water_entries=" + std::to_string(result.highWaterEntries) +
        " high_water_bytes=" + std::to_string(result.highWaterBytes));
}

std::shared_ptr<const ProductionRenderer::Cache::Value> ProductionRenderer::Cache::Lookup(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
    if (found == entries_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found);
    return found->value;
}

namespace {

inference::PreparedResultFastLookupIdentity FastLookupIdentityOf(const ProductionRenderer::Cache::Key& key) {
    inference::PreparedResultFastLookupIdentity identity;
    identity.cacheEpoch = key.epoch;
    identity.contentIdentity = key.sourceContentIdentity;
    identity.renderTime = key.time;
    identity.renderScaleX = key.renderScaleX;
    identity.renderScaleY = key.renderScaleY;
    identity.renderRect = {key.sourceBounds.x1, key.sourceBounds.y1, key.sourceBounds.x2, key.sourceBounds.y2};
    identity.components = key.sourceComponents;
    identity.inputEncoding = key.inputEncoding;
    identity.pixelAspectRatio = key.sourcePixelAspectRatio;
    identity.temporalConsistency = key.temporalConsistency;
    identity.temporalRadius = key.temporalAnalysisRadius;
    identity.temporalDigest = key.localizationIdentity;
    identity.runtimeIdentity = key.runtimeIdentity;
    return identity;
}

}  // namespace

std::pair<ProductionRenderer::Cache::Key, std::shared_ptr<const ProductionRenderer::Cache::Value>>
ProductionRenderer::Cache::LookupFastCandidate(uint64_t epoch, const ProductionRenderArguments& arguments,
                                               const RenderRect& sourceBounds, int32_t sourceComponents,
                                               double sourcePixelAspectRatio, const std::string& contentIdentity,
                                               int32_t inputEncoding, uint64_t runtimeIdentity, int32_t faceSelection,
                                               const NormalizedDetectionInsets& insets) {
    Key request;
    request.epoch = epoch;
    request.sourceContentIdentity = contentIdentity;
    request.time = arguments.time;
    request.renderScaleX = arguments.renderScaleX;
    request.renderScaleY = arguments.renderScaleY;
    request.sourceBounds = sourceBounds;
    request.sourceComponents = sourceComponents;
    request.inputEncoding = inputEncoding;
    request.sourcePixelAspectRatio = sourcePixelAspectRatio;
    request.runtimeIdentity = runtimeIdentity;
    const inference::PreparedResultFastLookupIdentity probe = FastLookupIdentityOf(request);

    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->key.faceSelection != faceSelection || !SameInsets(entry->key.detectionInsets, insets)) continue;
        if (!inference::PreparedResultFastLookupMatches(FastLookupIdentityOf(entry->key), probe)) continue;
        entries_.splice(entries_.begin(), entries_, entry);
        return {entries_.front().key, entries_.front().value};
    }
    return {Key{}, nullptr};
}

void ProductionRenderer::Cache::Insert(const Key& key, std::shared_ptr<const Value> value) {
    if (!value) return;
    const auto [bytes, version] = MeasureBytes(key, *value);
    TrimResult trimmed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (key.epoch != epoch_) return;  // made before the last invalidation
        auto existing =
            std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
        if (existing != entries_.end()) {
            bytes_ -= existing->bytes;
            entries_.erase(existing);
        }
        entries_.push_front(Entry{key, std::move(value), bytes, version});
        bytes_ = SaturatingAdd(bytes_, bytes);
        trimmed = TrimLocked();
    }
    LogTrim("insert", trimmed);
}

void ProductionRenderer::Cache::RefreshSize(const Key& key, const std::shared_ptr<const Value>& value,
                                            std::string_view cause) {
    if (!value) return;
    const auto [bytes, version] = MeasureBytes(key, *value);
    TrimResult trimmed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (key.epoch != epoch_) return;
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.key == key && entry.value == value; });
        if (found == entries_.end()) return;
        if (version < found->readinessVersion) return;  // an older measurement never replaces a newer one
        bytes_ = bytes_ - found->bytes;
        bytes_ = SaturatingAdd(bytes_, bytes);
        found->bytes = bytes;
        found->readinessVersion = version;
        entries_.splice(entries_.begin(), entries_, found);
        trimmed = TrimLocked();
    }
    LogTrim(cause, trimmed);
}

std::optional<std::pair<double, double>> ProductionRenderer::Cache::SettledRegistrationAtOtherScale(
    uint64_t epoch, double time, double scaleX, double scaleY, int32_t faceSelection,
    const NormalizedDetectionInsets& insets) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& entry : entries_) {
        const Key& k = entry.key;
        if (k.epoch != epoch || k.time != time || k.faceSelection != faceSelection ||
            !SameInsets(k.detectionInsets, insets)) {
            continue;
        }
        if (k.renderScaleX == scaleX && k.renderScaleY == scaleY) continue;
        if (!entry.value) continue;
        const Value::Readiness::Snapshot snapshot = entry.value->readiness.LoadBoth();
        if (snapshot.first && snapshot.first->registration.accepted) {
            return std::make_pair(snapshot.first->registration.dx, snapshot.first->registration.dy);
        }
    }
    return std::nullopt;
}

ProductionRenderer::Cache::TrimResult ProductionRenderer::Cache::TrimLocked() {
    TrimResult result;
    highWaterEntries_ = std::max<uint64_t>(highWaterEntries_, entries_.size());
    highWaterBytes_ = std::max(highWaterBytes_, bytes_);
    const auto spared = [this](const Entry& entry) {
        return focusedTime_ && std::isfinite(entry.key.time) && std::fabs(entry.key.time - *focusedTime_) <= 10.0;
    };
    while (!entries_.empty() && RuntimeCacheExceedsBudget(entries_.size(), bytes_, budget_)) {
        // The least recently used entry outside the focused neighbourhood goes first; when every
        // entry lies inside it, the least recently used one goes anyway.
        auto victim = std::prev(entries_.end());
        for (auto candidate = entries_.rbegin(); candidate != entries_.rend(); ++candidate) {
            if (!spared(*candidate)) {
                victim = std::prev(candidate.base());
                break;
            }
        }
        bytes_ -= victim->bytes;
        entries_.erase(victim);
        ++result.evicted;
    }
    result.entries = entries_.size();
    result.bytes = bytes_;
    result.highWaterEntries = highWaterEntries_;
    result.highWaterBytes = highWaterBytes_;
    result.budget = budget_;
    return result;
}

void ProductionRenderer::Cache::InvalidateLocked() {
    ++epoch_;
    entries_.clear();
    bytes_ = 0;
    highWaterEntries_ = 0;
    highWaterBytes_ = 0;
}

void ProductionRenderer::Cache::InvalidateAnd(const std::function<void()>& whileLocked) {
    std::lock_guard<std::mutex> lock(mutex_);
    InvalidateLocked();
    if (whileLocked) whileLocked();
}

uint64_t ProductionRenderer::Cache::Epoch() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return epoch_;
}

std::vector<ProductionRenderer::Cache::Key> ProductionRenderer::Cache::Keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Key> keys;
    keys.reserve(entries_.size());
    for (const Entry& entry : entries_) keys.push_back(entry.key);
    return keys;
}

uint64_t ProductionRenderer::Cache::EntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

uint64_t ProductionRenderer::Cache::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

uint64_t ProductionRenderer::Cache::HighWaterEntries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return highWaterEntries_;
}

uint64_t ProductionRenderer::Cache::HighWaterBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return highWaterBytes_;
}

RuntimeMemoryBudget ProductionRenderer::Cache::Budget() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return budget_;
}

ProductionRenderer::Cache::TrimResult ProductionRenderer::Cache::SetBudget(RuntimeMemoryBudget budget) {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = budget;
    return TrimLocked();
}

void ProductionRenderer::Cache::SetFocusedTime(std::optional<double> time) {
    std::lock_guard<std::mutex> lock(mutex_);
    focusedTime_ = time && std::isfinite(*time) ? time : std::nullopt;
}

std::optional<double> ProductionRenderer::Cache::FocusedTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return focusedTime_;
}

// ---- Temporal cache keys ----------------------------------------------------------------------

bool ProductionRenderer::TemporalKey::operator==(const TemporalKey& other) const {
    return generation == other.generation && time == other.time && sourceIdentity == other.sourceIdentity &&
           bounds == other.bounds && pixelAspectRatio == other.pixelAspectRatio &&
           inputEncoding == other.inputEncoding && providerBackend == other.providerBackend &&
           providerDevice == other.providerDevice && manifestFingerprint == other.manifestFingerprint &&
           faceSelection == other.faceSelection && SameInsets(detectionInsets, other.detectionInsets) &&
           analysisKind == other.analysisKind;
}

// ---- Last visible -----------------------------------------------------------------------------

ProductionRenderer::LastVisible::Slot* ProductionRenderer::LastVisible::Matching(uint64_t cacheEpoch,
                                                                                 const std::string& identity,
                                                                                 double time,
                                                                                 const RenderRect& bounds) {
    for (Slot* slot : {&settledSlot_, &draftSlot_}) {
        if (slot->decoded && slot->cacheEpoch == cacheEpoch && slot->identity == identity && slot->time == time &&
            slot->bounds == bounds) {
            return slot;
        }
    }
    return nullptr;
}

bool ProductionRenderer::LastVisible::StoreSettled(uint64_t cacheEpoch, const std::string& identity, double time,
                                                   const RenderRect& bounds, const CropTransform& crop,
                                                   uint64_t settingsGeneration,
                                                   std::shared_ptr<const inference::LivePortraitDecodeResult> decoded,
                                                   std::vector<Point2d> landmarks, double registrationX,
                                                   double registrationY, bool fullQuality,
                                                   std::shared_ptr<const inference::CompletedFaceResult> uhdFace) {
    if (!decoded) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* match = Matching(cacheEpoch, identity, time, bounds);
    if (match != nullptr && match->settingsGeneration > settingsGeneration) return false;
    Slot* target = nullptr;
    if (match != nullptr && fullQuality) {
        if (match == &draftSlot_) draftSlot_ = Slot{};
        target = &settledSlot_;
    } else if (match != nullptr) {
        target = match;
    } else {
        target = fullQuality ? &settledSlot_ : &draftSlot_;
    }
    Slot slot;
    slot.filled = true;
    slot.cacheEpoch = cacheEpoch;
    slot.identity = identity;
    slot.time = time;
    slot.bounds = bounds;
    slot.crop = crop;
    slot.settingsGeneration = settingsGeneration;
    slot.decoded = std::move(decoded);
    slot.landmarks = std::move(landmarks);
    slot.registrationX = registrationX;
    slot.registrationY = registrationY;
    slot.uhdFace = std::move(uhdFace);
    *target = std::move(slot);
    return true;
}

std::optional<ProductionRenderer::LastVisible::Slot> ProductionRenderer::LastVisible::Lookup(
    uint64_t cacheEpoch, const std::string& identity, double time, const RenderRect& bounds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* match = const_cast<LastVisible*>(this)->Matching(cacheEpoch, identity, time, bounds);
    if (match == nullptr) return std::nullopt;
    return *match;
}

void ProductionRenderer::LastVisible::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    settledSlot_ = Slot{};
    draftSlot_ = Slot{};
}

void ProductionRenderer::LastVisible::ClearAt(double time) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // a render never waits on another render to clear a stale slot
    for (Slot* slot : {&settledSlot_, &draftSlot_}) {
        if (slot->decoded && slot->time == time) *slot = Slot{};
    }
}

// ---- Renderer ---------------------------------------------------------------------------------

// Every runtime state the renderer asks for needs the face runtime's sessions bound below it.
ProductionRenderer::ProductionRenderer() { inference::BindFaceRuntimeSessions(); }

ProductionRenderer::~ProductionRenderer() {
    UnregisterSharedCacheBudget();
    if (runtimeLoadingUi) {
        try {
            std::lock_guard<std::mutex> lock(runtimeLoadingUi->mutex);
            runtimeLoadingUi->closed = true;
            runtimeLoadingUi->pending = false;
        } catch (...) {
            // a completion that still holds the state finds it open; it only writes a line
        }
        runtimeLoadingUi.reset();
    }
    try {
        FlushUserEditDiagnostic("teardown");
    } catch (...) {
        // the diagnostic is lost; the caches still go
    }
}

std::unique_ptr<ProductionRenderer> ProductionRenderer::Create() {
    auto renderer = std::make_unique<ProductionRenderer>();
    renderer->InitializeProcessingCaches(kDefaultDecodedResultBytes);
    return renderer;
}

void ProductionRenderer::InitializeProcessingCaches(uint64_t decodedResultBytes) {
    decodedResults = std::make_unique<inference::DecodedResultCache>(decodedResultBytes);
    decodedResultBudget = decodedResultBytes;
    runtimeLoadingUi = std::make_shared<RuntimeLoadingUiState>();
    warpedMasks = std::make_unique<WarpedMaskCache>(kWarpedMaskBudgetBytes);
    uhdAnatomicalSupport = std::make_unique<UhdAnatomicalSupportCache>();

    const uint64_t physical = PhysicalMemoryBytes();
    const uint64_t available = AvailableMemoryBytes();
    const uint64_t referenceBytes = ReferenceCacheBytesForMemory(physical, available);
    referenceTierBytes = referenceBytes;
    referenceMaxBytes = referenceBytes;
    if (referenceBytes != 0) {
        referenceResults =
            std::make_unique<inference::DecodedResultCache>(decodedResultBytes != 0 ? referenceBytes : 0);
    }
    frameLocalReferences = std::make_unique<inference::DecodedResultCache>(
        decodedResultBytes != 0 ? kFrameLocalReferenceBytesPerRender : 0);
    WriteDiagnosticLogLine("reference cache policy physical_memory_bytes=" + std::to_string(physical) +
                           " available_memory_bytes=" + std::to_string(available) + " separate=" +
                           (referenceResults ? "true" : "false") + " tier_max_bytes=" + std::to_string(referenceBytes));

    runtimeBudget = RuntimeMemoryBudgetForPhysicalMemory(physical);
    analysisCache = std::make_unique<Cache>(runtimeBudget);
    referenceSources = std::make_unique<ReferenceSources>();
    referenceSources->limit = std::min<uint64_t>(2 * runtimeBudget.maxEntries, 12);
    {
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        referenceSources->enabled = decodedResultBytes != 0;
        if (decodedResultBytes == 0) referenceSources->entries.clear();
    }
    temporalCache = std::make_unique<TemporalCache>(kTemporalCacheCapacity);
    shotSignatures = std::make_unique<ShotSignatures>();
    faceTracks = std::make_unique<FaceTrackAnalysisCache>(kFaceTrackRecordBudgetBytes, kFaceTrackSegmentSolutions);
    shotSignatures = std::make_unique<ShotSignatures>();
    edgeFillReferences = std::make_unique<EdgeFillReferenceCache>(kEdgeFillReferenceEntries, kEdgeFillReferenceBytes);
    lastVisible = std::make_unique<LastVisible>();
    maskPreviews = std::make_unique<MaskPreviewCache>(MaskPreviewCache::kDefaultBudgetBytes);
    WriteDiagnosticLogLine("runtime cache policy physical_memory_bytes=" + std::to_string(physical) +
                           " capacity_known=" + (physical != 0 ? "true" : "false") +
                           " entry_limit=" + std::to_string(runtimeBudget.maxEntries) +
                           " byte_limit=" + std::to_string(runtimeBudget.maxBytes) +
                           " decoded_result_byte_limit=" + std::to_string(decodedResultBytes) +
                           " warped_mask_byte_limit=" + std::to_string(warpedMasks->Statistics().maximumBytes));
    RegisterSharedCacheBudget();
}

ProductionRenderer::CacheGenerations ProductionRenderer::ReadCacheGenerations() const {
    CacheGenerations generations;
    generations.initialized = analysisCache != nullptr;
    if (analysisCache) generations.analysisEpoch = analysisCache->Epoch();
    if (temporalCache) generations.temporalGeneration = temporalCache->CurrentGeneration();
    if (maskPreviews) generations.maskPreviewEpoch = maskPreviews->Epoch();
    if (shotSignatures) generations.shotSignatureGeneration = shotSignatures->CurrentGeneration();
    return generations;
}

void ProductionRenderer::ClearDecodedResults() {
    if (decodedResults) decodedResults->Clear();
    if (referenceResults) referenceResults->Clear();
    if (frameLocalReferences) frameLocalReferences->Clear();
    if (referenceSources) {
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        referenceSources->entries.clear();
    }
}

void ProductionRenderer::ResizeFrameLocalReferences(int32_t renders) noexcept {
    try {
        std::lock_guard<std::mutex> lock(budgetMutex);
        if (!frameLocalReferences) return;
        if (decodedResultBudget == 0) {
            frameLocalReferences->SetMaxBytes(0);
            return;
        }
        const uint64_t count = static_cast<uint64_t>(std::max<int32_t>(renders, 1));
        frameLocalReferences->SetMaxBytes(
            std::min(count * kFrameLocalReferenceBytesPerRender, kFrameLocalReferenceMaxBytes));
    } catch (...) {
    }
}

void ProductionRenderer::SetDecodedResultBudget(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(budgetMutex);
        decodedResultBudget = bytes;
        if (decodedResults) decodedResults->SetMaxBytes(bytes);
        if (referenceResults) referenceResults->SetMaxBytes(bytes != 0 ? referenceMaxBytes : 0);
        if (frameLocalReferences) {
            const uint64_t count = static_cast<uint64_t>(std::max<int32_t>(rendersInFlight.load(), 1));
            frameLocalReferences->SetMaxBytes(
                bytes != 0 ? std::min(count * kFrameLocalReferenceBytesPerRender, kFrameLocalReferenceMaxBytes) : 0);
        }
    }
    if (referenceSources) {
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        referenceSources->enabled = bytes != 0;
        if (bytes == 0) referenceSources->entries.clear();
    }
}

void ProductionRenderer::NoteHardwareParameterChange() noexcept {
    try {
        hardwareFallback.Clear();
    } catch (...) {
    }
    hardwareChangeCount.fetch_add(1);
}

void ProductionRenderer::RecordUserEditDiagnostic(const std::string& parameter, uint64_t generation, bool fullQuality) {
    for (const UserEditDiagnosticRecord& record :
         userEditDiagnostics.ObserveChange(parameter, generation, fullQuality)) {
        if (record.terminal) {
            WriteDiagnosticTerminalLine(record.text);
        } else {
            WriteDiagnosticLogLine(record.text);
        }
    }
}

void ProductionRenderer::FlushUserEditDiagnostic(std::string_view cause) {
    if (std::optional<UserEditDiagnosticRecord> record = userEditDiagnostics.End(cause)) {
        WriteDiagnosticTerminalLine(record->text);
    }
}

// ---- Adaptive preview restarts -------------------------------------------------------------------

void ProductionRenderer::ResetAdaptivePreviewSelection() {
    std::lock_guard<std::mutex> lock(adaptivePreviewMutex);
    movingTierState = inference::AdaptivePreviewPolicyState{};
    tierProfileIdentity.clear();
}

void ProductionRenderer::ResetAdaptivePreviewFull() {
    std::lock_guard<std::mutex> lock(adaptivePreviewMutex);
    movingTierState = inference::AdaptivePreviewPolicyState{};
    tierProfileIdentity.clear();
    visibleProfileIdentity.clear();
    visibleProfiles = inference::VisiblePreviewProfileTable{};
}

// ---- Notifications, rights context and purge -------------------------------------------------

namespace {

bool IsFaceControlName(std::string_view name) {
    for (const FaceParameterSpec& spec : FaceParameterSchema()) {
        if (name == spec.id) return true;
    }
    return false;
}

// The mask settings that only reshape the matte drawn over the same face: a change of one keeps
// the settled mask preview, so that the next render composites the remembered face again.
bool ReshapesMatteOnly(std::string_view name) {
    constexpr std::array<std::string_view, 10> kMatteShape = {
        "mask_expand", "mask_feather", "mask_eye_left", "mask_eye_right", "mask_brows",
        "mask_nose",   "mask_mouth",   "mask_cheeks",   "mask_jaw",       "mask_forehead"};
    return std::find(kMatteShape.begin(), kMatteShape.end(), name) != kMatteShape.end();
}

bool IsFaceAnalysisName(std::string_view name) {
    constexpr std::string_view kInsetPrefix = "face_detection_crop_";
    return name == "face_selection" || (name.size() >= 20 && name.substr(0, kInsetPrefix.size()) == kInsetPrefix);
}

}  // namespace

uint64_t ProductionRenderer::NotifyParameterChange(const std::string& name, double time) {
    std::lock_guard<std::mutex> settings(settingsMutex);
    const bool faceControl = IsFaceControlName(name);
    const bool fullQuality = RequiresFullQualityInteractivePreview(name);
    const uint64_t generation = editTracker.NotifyUserParameterChange(faceControl, fullQuality, time, faceControl);
    RecordUserEditDiagnostic(name, generation, fullQuality);
    InvalidateForParameterLocked(name);
    return generation;
}

void ProductionRenderer::InvalidateForParameterChange(const std::string& name) {
    std::lock_guard<std::mutex> settings(settingsMutex);
    InvalidateForParameterLocked(name);
}

void ProductionRenderer::InvalidateForParameterLocked(const std::string& name) {
    const bool hardware = name == "gpu_device" || name == "inference_backend" || name == "cuda_failure_policy";
    const bool preview = name == "preview_policy" || name == "manual_preview_tier";
    if (hardware) {
        NoteHardwareParameterChange();
        ResetAdaptivePreviewFull();
    } else if (preview) {
        ResetAdaptivePreviewSelection();
    }
    if ((hardware || preview) && lastVisible) lastVisible->Clear();
    if (maskPreviews && !ReshapesMatteOnly(name)) maskPreviews->Clear();

    if (!IsFaceAnalysisName(name)) return;
    std::lock_guard<std::mutex> state(stateMutex);
    if (analysisCache) analysisCache->InvalidateAnd([this] { ClearDecodedResults(); });
    if (temporalCache) temporalCache->Invalidate();
    if (shotSignatures) shotSignatures->Invalidate();
    if (faceTracks) {
        if (name == "face_selection") {
            faceTracks->InvalidateSelection();
        } else {
            faceTracks->InvalidateSolutions();
        }
    }
    if (lastVisible) lastVisible->Clear();
    if (warpedMasks) warpedMasks->Clear();
}

void ProductionRenderer::InvalidatePerSourceCachesLocked() {
    if (analysisCache) analysisCache->InvalidateAnd([this] { ClearDecodedResults(); });
    if (temporalCache) temporalCache->Invalidate();
    if (faceTracks) faceTracks->InvalidateAll();
    if (shotSignatures) shotSignatures->Invalidate();
    if (edgeFillReferences) edgeFillReferences->Clear();
    if (lastVisible) lastVisible->Clear();
    if (maskPreviews) maskPreviews->Clear();
    if (warpedMasks) warpedMasks->Clear();
}

void ProductionRenderer::InvalidatePerSourceCaches() {
    std::lock_guard<std::mutex> state(stateMutex);
    InvalidatePerSourceCachesLocked();
}

void ProductionRenderer::SetRightsContext(std::string receipt, std::string sourceIdentity, std::string sourceLocator) {
    std::lock_guard<std::mutex> settings(settingsMutex);
    const std::shared_ptr<const RightsAdmissionSnapshot> current = rights::LoadRightsAdmission(rightsAdmission);
    if (current && current->receipt == receipt && current->source_identity == sourceIdentity &&
        current->source_locator == sourceLocator) {
        return;
    }
    const uint64_t generation = rightsEpoch.fetch_add(1) + 1;

    // Presence flags only: the texts identify the user's media and stay out of the log.
    static std::atomic<uint64_t> reports{0};
    const uint64_t report = reports.fetch_add(1);
    if (report < 256 || report % 64 == 0) {
        WriteDiagnosticLogLine(std::string("render rights context changed receipt=") + (receipt.empty() ? "0" : "1") +
                               " identity=" + (sourceIdentity.empty() ? "0" : "1") +
                               " locator=" + (sourceLocator.empty() ? "0" : "1") +
                               " generation=" + std::to_string(generation) + " caches=invalidated");
    }

    // Approval belongs to the instance's certification; a context alone never approves.
    auto snapshot = std::make_shared<RightsAdmissionSnapshot>();
    snapshot->approved = false;
    snapshot->source_generation = generation;
    snapshot->receipt = std::move(receipt);
    snapshot->source_identity = std::move(sourceIdentity);
    snapshot->source_locator = std::move(sourceLocator);
    static_cast<void>(rights::ExchangeRightsAdmission(rightsAdmission, std::move(snapshot)));  // the old one goes

    std::lock_guard<std::mutex> state(stateMutex);
    InvalidatePerSourceCachesLocked();
}

void ProductionRenderer::Purge() noexcept {
    try {
        std::lock_guard<std::mutex> state(stateMutex);
        InvalidatePerSourceCachesLocked();
        if (uhdAnatomicalSupport) uhdAnatomicalSupport->Clear();
        ProcessDenseFlowPairCache().Clear();
    } catch (...) {
        // a purge that cannot finish leaves the rest to the next one
    }
}

void ProductionRenderer::Shutdown() noexcept {
    if (runtimeLoadingUi) {
        try {
            std::lock_guard<std::mutex> lock(runtimeLoadingUi->mutex);
            runtimeLoadingUi->closed = true;
        } catch (...) {
        }
    }
    rightsEpoch.fetch_add(1);
    Purge();
}

inference::DecodedResultCache* ProductionRenderer::References() const noexcept {
    return referenceResults ? referenceResults.get() : decodedResults.get();
}

inference::DecodedResultCache* ProductionRenderer::ReferencesFor(bool frameLocal) const noexcept {
    if (frameLocal && frameLocalReferences) return frameLocalReferences.get();
    return References();
}

InteractiveEditSnapshot ProductionRenderer::EditSnapshot() const { return editTracker.Snapshot(800.0); }

bool ProductionRenderer::RightsApproved() const noexcept {
    return rights::RightsAdmissionApprovedForCurrentSource(rightsAdmission, rightsEpoch);
}

std::chrono::steady_clock::time_point ProductionRenderer::LastRenderActivity() const noexcept {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastRenderActivity.load()));
}

namespace {

// Closes the render's activity on every exit of Render.
class RenderActivity {
public:
    RenderActivity(std::atomic<int32_t>& inFlight, ProductionRenderer& renderer)
        : inFlight_(inFlight), renderer_(renderer) {}
    ~RenderActivity() {
        renderer_.ResizeFrameLocalReferences(inFlight_.fetch_sub(1) - 1);
        renderer_.NoteRenderActivity();
    }
    RenderActivity(const RenderActivity&) = delete;
    RenderActivity& operator=(const RenderActivity&) = delete;

private:
    std::atomic<int32_t>& inFlight_;
    ProductionRenderer& renderer_;
};

struct RenderGenerations {
    uint64_t admission = 0;
    uint64_t analysis = 0;
    uint64_t temporal = 0;
};

const char* ChangedOrSame(bool changed) { return changed ? "changed" : "same"; }

}  // namespace

void ProductionRenderer::Render(RenderExchange& exchange, const ProductionRenderArguments& arguments) {
    ResizeFrameLocalReferences(rendersInFlight.fetch_add(1) + 1);
    NoteRenderActivity();
    runtime::NoteRuntimeRenderArrival();
    RenderActivity activity(rendersInFlight, *this);

    if (!arguments.hostClipIdentity.empty()) {
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(hostClipMutex);
            changed = !hostClipIdentity.empty() && hostClipIdentity != arguments.hostClipIdentity;
            hostClipIdentity = arguments.hostClipIdentity;
        }
        if (changed) {
            std::lock_guard<std::mutex> state(stateMutex);
            if (faceTracks) faceTracks->InvalidateSolutions();
            if (lastVisible) lastVisible->Clear();
            WriteDiagnosticLogLine("render host clip changed: per-clip analysis dropped");
        }
    }

    const auto readGenerations = [this] {
        RenderGenerations g;
        std::lock_guard<std::mutex> state(stateMutex);
        g.admission = runtime::RuntimeAdmissionEpoch().load();
        if (analysisCache) g.analysis = analysisCache->Epoch();
        if (temporalCache) g.temporal = temporalCache->CurrentGeneration();
        return g;
    };

    const int32_t limit = arguments.sequential ? 3 : 2;
    int32_t attempt = 1;
    bool cause = false;
    for (;;) {
        const RenderGenerations before = readGenerations();
        const bool openBefore = runtime::RuntimeNativeAdmissionOpen().load();
        const uint64_t generationBefore = editTracker.ChangeGeneration();

        bool restart = false;
        RenderAttempt(exchange, arguments, restart);
        if (!restart || exchange.Cancelled() || runtime::RuntimeShutdownRequested().load()) return;

        const uint64_t generationAfter = editTracker.ChangeGeneration();
        if (!arguments.sequential && generationAfter != generationBefore) return;  // a newer edit exists
        const RenderGenerations after = readGenerations();

        bool purgeOrAdmission = true;
        if (after.admission == before.admission) {
            if (generationAfter == generationBefore && openBefore && after.analysis == before.analysis &&
                after.temporal == before.temporal) {
                if (runtime::RuntimeNativeAdmissionOpen().load()) return;
            } else if (generationAfter != generationBefore && openBefore) {
                purgeOrAdmission = !runtime::RuntimeNativeAdmissionOpen().load();
            }
        }
        cause = cause || purgeOrAdmission;

        if (attempt == limit) {
            WriteDiagnosticLogLine(std::string("render abandoned after repeated ") +
                                   (cause ? "purges or admission changes" : "edits") +
                                   " attempts=" + std::to_string(limit));
            if (cause && arguments.sequential) {
                SetPersistentMessageBestEffort(exchange,
                                               "Velmora could not finish this frame because its runtime was repeatedly "
                                               "purged or reloaded. Render it again.");
                throw std::runtime_error("Velmora runtime was repeatedly purged or reloaded.");
            }
            return;
        }

        const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!runtime::RuntimeNativeAdmissionOpen().load() && !runtime::RuntimeShutdownRequested().load() &&
               !exchange.Cancelled() && std::chrono::steady_clock::now() < waitUntil) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const RenderGenerations waited = readGenerations();
        ++attempt;
        WriteDiagnosticLogLine(
            "render restarting after a purge or admission change attempt=" + std::to_string(attempt) +
            " admission=" + ChangedOrSame(waited.admission != before.admission) +
            " prepared_cache=" + ChangedOrSame(waited.analysis != before.analysis) +
            " temporal_cache=" + ChangedOrSame(waited.temporal != before.temporal) + " generation=" +
            ChangedOrSame(generationAfter != generationBefore) + " open_before=" + (openBefore ? "1" : "0"));
    }
}

void ProductionRenderer::NoteFocusedTime(const ProductionRenderArguments& arguments) {
    std::optional<double> focused;
    if (arguments.hasFocusedTime) focused = arguments.focusedTime;
    const std::optional<double> finite = focused && std::isfinite(*focused) ? focused : std::nullopt;
    if (analysisCache) analysisCache->SetFocusedTime(finite);
    if (referenceSources) {
        std::lock_guard<std::mutex> lock(referenceSources->mutex);
        referenceSources->focusedTime = finite;
    }
    if (decodedResults) decodedResults->SetFocusedFrame(focused);
    if (referenceResults) referenceResults->SetFocusedFrame(focused);
    if (frameLocalReferences) frameLocalReferences->SetFocusedFrame(focused);
}

void ProductionRenderer::Execute(RenderExchange& exchange, const ProductionRenderArguments& arguments) noexcept {
    Status status;
    int32_t observed = -1;
    std::optional<rights::ScopedRenderApprovalObservation> observation;
    try {
        observation.emplace();
        NoteFocusedTime(arguments);
        if (const std::optional<SquarePixelPlan> plan = PlanSquarePixels(arguments.pixelAspectRatio)) {
            // The attempt works on square-pixel copies; the session ends with this scope, returning
            // its host images before the exchange finishes.
            SquarePixelSession session(*plan, arguments.renderWindow);
            ProductionRenderArguments square = arguments;
            square.renderWindow = session.square_window;
            square.pixelAspectRatio = 1.0;
            square.squarePixels = &session;
            static std::atomic<double> logged_ratio{1.0};
            const double previous = logged_ratio.exchange(plan->pixel_aspect_ratio);
            if (previous != plan->pixel_aspect_ratio) {
                WriteDiagnosticLogLine("render square pixels: pixel_aspect_ratio=" +
                                       std::to_string(plan->pixel_aspect_ratio));
            }
            Render(exchange, square);
        } else {
            Render(exchange, arguments);
        }
    } catch (const RenderStatusError& error) {
        status = Status::Error(error.code(), error.what());
    } catch (const std::bad_alloc&) {
        status = Status::Error(StatusCode::OutOfMemory, "Velmora ran out of memory.");
    } catch (const std::exception& error) {
        status = Status::Error(StatusCode::InferenceFailed, error.what());
    } catch (...) {
        status = Status::Error(StatusCode::InferenceFailed, "Velmora render failed.");
    }
    if (observation) {
        if (std::optional<bool> decision = observation->observed_approval()) observed = *decision ? 1 : 0;
    }
    exchange.SetObservedApproval(observed);
    exchange.Finish(status);
    observation.reset();
}

}  // namespace velmora::native
