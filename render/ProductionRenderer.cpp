#include "render/ProductionRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>

#include "diagnostics/DiagnosticLog.h"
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

// The renderers registered with the shared cache budget. Never destroyed: renderers of instances
// that outlive static destruction still unregister.
struct SharedCacheBudgetRegistry {
    std::mutex mutex;
    std::set<const ProductionRenderer*> renderers;
};

SharedCacheBudgetRegistry& SharedBudgets() {
    static SharedCacheBudgetRegistry* registry = new SharedCacheBudgetRegistry();
    return *registry;
}

}  // namespace

// ---- Cache ------------------------------------------------------------------------------------

bool ProductionRenderer::Cache::Key::operator==(const Key& other) const {
    return epoch == other.epoch && sourceContentIdentity == other.sourceContentIdentity && time == other.time &&
           renderScaleX == other.renderScaleX && renderScaleY == other.renderScaleY &&
           sourceBounds == other.sourceBounds && sourceComponents == other.sourceComponents &&
           inputEncoding == other.inputEncoding && providerBackend == other.providerBackend &&
           providerDevice == other.providerDevice && sourcePixelAspectRatio == other.sourcePixelAspectRatio &&
           temporalConsistency == other.temporalConsistency &&
           temporalAnalysisRadius == other.temporalAnalysisRadius &&
           modelManifestFingerprint == other.modelManifestFingerprint &&
           localizationIdentity == other.localizationIdentity && runtimeIdentity == other.runtimeIdentity &&
           faceSelection == other.faceSelection && SameInsets(detectionInsets, other.detectionInsets);
}

uint64_t ProductionRenderer::Cache::MeasureBytes(const Key& key, const Value& value) noexcept {
    uint64_t bytes = sizeof(Entry) + sizeof(Value);
    bytes = SaturatingAdd(bytes, key.sourceContentIdentity.capacity());
    bytes = SaturatingAdd(bytes, static_cast<uint64_t>(value.landmarks.capacity()) * sizeof(Point2d));
    return bytes;
}

std::shared_ptr<const ProductionRenderer::Cache::Value> ProductionRenderer::Cache::Lookup(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
    if (found == entries_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found);
    return found->value;
}

void ProductionRenderer::Cache::Insert(const Key& key, std::shared_ptr<const Value> value) {
    if (!value) return;
    const uint64_t bytes = MeasureBytes(key, *value);
    std::lock_guard<std::mutex> lock(mutex_);
    if (key.epoch != epoch_) return;  // made before the last invalidation
    auto existing = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
    if (existing != entries_.end()) {
        bytes_ -= existing->bytes;
        entries_.erase(existing);
    }
    entries_.push_front(Entry{key, std::move(value), bytes});
    bytes_ = SaturatingAdd(bytes_, bytes);
    TrimLocked();
}

void ProductionRenderer::Cache::TrimLocked() {
    highWaterEntries_ = std::max<uint64_t>(highWaterEntries_, entries_.size());
    highWaterBytes_ = std::max(highWaterBytes_, bytes_);
    // The newest entry stays even when it alone is above the budget: the render that made it uses it.
    while (entries_.size() > 1 && RuntimeCacheExceedsBudget(entries_.size(), bytes_, budget_)) {
        bytes_ -= entries_.back().bytes;
        entries_.pop_back();
    }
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

void ProductionRenderer::Cache::SetBudget(RuntimeMemoryBudget budget) {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = budget;
    TrimLocked();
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

bool ProductionRenderer::LastVisible::Store(bool settled, Slot slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& target = settled ? settledSlot_ : draftSlot_;
    if (target.filled && target.identity == slot.identity && target.time == slot.time &&
        slot.settingsGeneration < target.settingsGeneration) {
        return false;
    }
    slot.filled = true;
    target = std::move(slot);
    return true;
}

std::optional<ProductionRenderer::LastVisible::Slot> ProductionRenderer::LastVisible::Lookup(
    uint64_t cacheEpoch, const std::string& identity, double time, const RenderRect& bounds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot* slot : {&settledSlot_, &draftSlot_}) {
        if (slot->filled && slot->cacheEpoch == cacheEpoch && slot->identity == identity && slot->time == time &&
            slot->bounds == bounds) {
            return *slot;
        }
    }
    return std::nullopt;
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
        if (slot->filled && slot->time == time) *slot = Slot{};
    }
}

// ---- Renderer ---------------------------------------------------------------------------------

ProductionRenderer::ProductionRenderer() = default;

ProductionRenderer::~ProductionRenderer() {
    UnregisterSharedCacheBudget();
    try {
        FlushUserEditDiagnostic("teardown");
    } catch (...) {
        // the diagnostic is lost; the caches still go
    }
}

void ProductionRenderer::InitializeProcessingCaches(uint64_t decodedResultBytes) {
    decodedResults = std::make_unique<inference::DecodedResultCache>(decodedResultBytes);
    decodedResultBudget = decodedResultBytes;
    warpedMasks = std::make_unique<WarpedMaskCache>(kWarpedMaskBudgetBytes);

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
                           " available_memory_bytes=" + std::to_string(available) +
                           " separate=" + (referenceResults ? "true" : "false") +
                           " tier_max_bytes=" + std::to_string(referenceBytes));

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
    faceTracks = std::make_unique<FaceTrackAnalysisCache>(kFaceTrackRecordBudgetBytes, kFaceTrackSegmentSolutions);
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

void ProductionRenderer::RegisterSharedCacheBudget() {
    uint64_t count = 0;
    {
        SharedCacheBudgetRegistry& registry = SharedBudgets();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.renderers.insert(this);
        count = registry.renderers.size();
    }
    registeredWithSharedBudget_ = true;
    std::lock_guard<std::mutex> lock(budgetMutex);
    budgetShare = count;
    if (analysisCache) analysisCache->SetBudget(SharedRuntimeMemoryBudget(runtimeBudget, count));
}

void ProductionRenderer::UnregisterSharedCacheBudget() noexcept {
    if (!registeredWithSharedBudget_) return;
    try {
        SharedCacheBudgetRegistry& registry = SharedBudgets();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.renderers.erase(this);
    } catch (...) {
    }
    registeredWithSharedBudget_ = false;
}

uint64_t ProductionRenderer::SharedCacheBudgetInstanceCount() noexcept {
    try {
        SharedCacheBudgetRegistry& registry = SharedBudgets();
        std::lock_guard<std::mutex> lock(registry.mutex);
        return registry.renderers.size();
    } catch (...) {
        return 0;
    }
}

ProductionRenderer::CacheGenerations ProductionRenderer::ReadCacheGenerations() const {
    CacheGenerations generations;
    generations.initialized = analysisCache != nullptr;
    if (analysisCache) generations.analysisEpoch = analysisCache->Epoch();
    if (temporalCache) generations.temporalGeneration = temporalCache->CurrentGeneration();
    if (maskPreviews) generations.maskPreviewEpoch = maskPreviews->Epoch();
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
        frameLocalReferences->SetMaxBytes(std::min(count * kFrameLocalReferenceBytesPerRender,
                                                   kFrameLocalReferenceMaxBytes));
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

void ProductionRenderer::RecordUserEditDiagnostic(const std::string& parameter, uint64_t generation,
                                                  bool fullQuality) {
    for (const UserEditDiagnosticRecord& record : userEditDiagnostics.ObserveChange(parameter, generation, fullQuality)) {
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

// ---- Memory-pressure purge ------------------------------------------------------------------------

void ProductionRenderer::PurgeProcessingCaches() {
    std::lock_guard<std::mutex> state(stateMutex);
    if (analysisCache) analysisCache->InvalidateAnd([this] { ClearDecodedResults(); });
    if (temporalCache) temporalCache->Invalidate();
    if (faceTracks) faceTracks->InvalidateAll();
    if (lastVisible) lastVisible->Clear();
    if (maskPreviews) maskPreviews->Clear();
    if (warpedMasks) warpedMasks->Clear();
}

InteractiveEditSnapshot ProductionRenderer::EditSnapshot() const {
    return editTracker.Snapshot(800.0);
}

bool ProductionRenderer::RightsApproved() const noexcept {
    return rights::RightsAdmissionApprovedForCurrentSource(rightsAdmission, rightsEpoch);
}

std::chrono::steady_clock::time_point ProductionRenderer::LastRenderActivity() const noexcept {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastRenderActivity.load()));
}

void ProductionRenderer::NoteRenderActivity() noexcept {
    lastRenderActivity.exchange(std::chrono::steady_clock::now().time_since_epoch().count());
}

Status ProductionRenderer::CopySourceToOutput(RenderExchange& exchange, const ProductionRenderArguments& arguments) {
    std::unique_ptr<RenderImage> output = exchange.Image(RenderRequestKind::OutputImage, arguments.time);
    if (!output) {
        return Status::Error(StatusCode::NoFrame, "The host supplied no output image.");
    }
    std::unique_ptr<RenderImage> source = exchange.Image(RenderRequestKind::SourceImage, arguments.time);
    if (!output->floatPixels || output->components <= 0 || (source && !source->floatPixels)) {
        return Status::Error(StatusCode::InvalidLayout, "Velmora renders float images only.");
    }
    const RenderRect& window = arguments.renderWindow;
    const int32_t x1 = std::max(window.x1, output->bounds.x1);
    const int32_t x2 = std::min(window.x2, output->bounds.x2);
    const int32_t y1 = std::max(window.y1, output->bounds.y1);
    const int32_t y2 = std::min(window.y2, output->bounds.y2);
    const int32_t outComponents = output->components;
    const int32_t inComponents = source ? source->components : 0;
    for (int32_t y = y1; y < y2; ++y) {
        for (int32_t x = x1; x < x2; ++x) {
            float* out = output->getPixelAddress(x, y);
            if (out == nullptr) continue;
            const float* in = source ? source->getPixelAddress(x, y) : nullptr;
            if (in == nullptr || inComponents <= 0) {
                std::fill(out, out + outComponents, 0.0f);  // outside the source: transparent black
                continue;
            }
            if (inComponents == outComponents) {
                std::memcpy(out, in, sizeof(float) * static_cast<size_t>(outComponents));
                continue;
            }
            for (int32_t c = 0; c < outComponents; ++c) {
                out[c] = c < inComponents ? in[c] : 1.0f;  // an RGB source is opaque
            }
        }
    }
    return Status::Success();
}

void ProductionRenderer::Execute(RenderExchange& exchange, const ProductionRenderArguments& arguments) noexcept {
    Status status;
    int32_t observed = -1;
    try {
        rights::ScopedRenderApprovalObservation observation;
        NoteRenderActivity();
        rendersInFlight.fetch_add(1);
        try {
            status = CopySourceToOutput(exchange, arguments);
        } catch (...) {
            rendersInFlight.fetch_sub(1);
            throw;
        }
        rendersInFlight.fetch_sub(1);
        NoteRenderActivity();
        // Edits need the render attempt; until then every frame passes through unapproved.
        rights::PublishRenderApprovalDecision(false);
        if (std::optional<bool> decision = observation.observed_approval()) {
            observed = *decision ? 1 : 0;
        }
    } catch (const std::bad_alloc&) {
        status = Status::Error(StatusCode::OutOfMemory, "Velmora ran out of memory.");
    } catch (const std::exception& error) {
        const std::string message = error.what();
        status = Status::Error(StatusCode::InferenceFailed, message.empty() ? "Velmora render failed." : message);
    } catch (...) {
        status = Status::Error(StatusCode::InferenceFailed, "Velmora render failed.");
    }
    if (observed >= 0) exchange.SetObservedApproval(observed);
    exchange.Finish(status);
}

}  // namespace velmora::native
