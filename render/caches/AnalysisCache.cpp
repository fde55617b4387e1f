// The analysis cache: the prepared analysis of a frame (its face, landmarks, neutral decode and UHD
// detail source) under the key that decides whether a later render may reuse it, with its byte
// accounting, budget trim and focused-time preference; and the key of the per-frame temporal cache.
#include "render/ProductionRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "diagnostics/DiagnosticLog.h"

namespace velmora::native {

namespace {

// Compares against the remaining room, so the test itself cannot overflow. A wrapped sum would
// look tiny and let the cache grow far past its byte limit.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) noexcept {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool SameInsets(const NormalizedDetectionInsets& a, const NormalizedDetectionInsets& b) noexcept {
    return a.left == b.left && a.right == b.right && a.top == b.top && a.bottom == b.bottom;
}

}  // namespace

// A difference in any one field makes a miss. Times and scales are compared without tolerance, so
// a render at a slightly different time does not reuse the entry. A new field that affects the
// analysis has to be added here, or results made under different settings would be mixed up.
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

// Returns (0, 0) both when there is no neutral decode and when its registration was not accepted,
// so a caller cannot tell these from a true zero shift. SettledRegistrationAtOtherScale reports
// the same cases as empty instead.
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
    // A text of 22 characters is charged 23 bytes; a longer one is charged its capacity, so 40
    // characters in a buffer with room for 47 count as 47.
    return text.size() <= 22 ? 23 : static_cast<uint64_t>(text.capacity());
}

template <class T>
uint64_t VectorBytes(const std::vector<T>& values) noexcept {
    // Counts capacity, not size, since reserved room is held too: 100 floats in a vector with room
    // for 128 cost 512 bytes.
    return static_cast<uint64_t>(values.capacity()) * sizeof(T);
}

}  // namespace

// Size and version come from the same snapshot, so the version tells which state was measured.
// RefreshSize relies on this to put concurrent measurements in order.
std::pair<uint64_t, uint64_t> ProductionRenderer::Cache::MeasureBytes(const Key& key, const Value& value) {
    const Value::Readiness::Snapshot snapshot = value.readiness.LoadBoth();
    // The fixed start means that an entry with empty buffers still weighs on the byte budget.
    uint64_t bytes = 1543;
    bytes = SaturatingAdd(bytes, TextStorageBytes(key.sourceContentIdentity));
    bytes = SaturatingAdd(bytes, VectorBytes(value.prepared.feature));
    bytes = SaturatingAdd(bytes, VectorBytes(value.landmarks));
    // Either readiness part may be absent and then adds nothing. When one arrives after insertion
    // the entry has grown, and its recorded size stays too low until RefreshSize runs.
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

// True only for the step from no valid landmarks to valid ones, so an equal or poorer candidate
// does not count as a gain.
bool ProductionRenderer::Cache::Value::NeutralReadinessGainsFeatures(const NeutralReadiness& present,
                                                                     const NeutralReadiness& candidate) {
    return !present.featureLandmarksValid && candidate.featureLandmarksValid;
}

// A candidate made with other settings supersedes even when its source is not valid, because the
// present one answers a different request. With equal settings only the step from invalid to valid
// counts, so a finished source is not replaced by a repeat.
bool ProductionRenderer::Cache::Value::UhdDetailReadinessSupersedes(const UhdDetailReadiness& present,
                                                                    const UhdDetailReadiness& candidate) {
    const bool sameRequest = present.denoiseSetting == candidate.denoiseSetting &&
                             present.denoiseRadius == candidate.denoiseRadius &&
                             present.windowFingerprint == candidate.windowFingerprint &&
                             present.detailConsistencyActive == candidate.detailConsistencyActive &&
                             present.flowDenoise == candidate.flowDenoise && present.plateGrain == candidate.plateGrain;
    return !sameRequest || (!present.source.valid() && candidate.source.valid());
}

// Works from the copied numbers in the result and takes no lock, which lets Insert and RefreshSize
// write the log after releasing the mutex.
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
    // The list order is the record of use, most recent first, and TrimLocked evicts from the back.
    // Splicing relinks the node without copying the key or value. The caller's shared pointer
    // keeps the value alive even if the entry is evicted right afterwards.
    entries_.splice(entries_.begin(), entries_, found);
    return found->value;
}

namespace {

// Reduces a key to the fields compared in the fast lookup. Provider backend and device, model
// manifest, face selection and detection insets are left out. Stored keys and the request both
// pass through here, so a field added on one side is filled on the other.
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
    // Fields the caller does not supply, such as the provider, the manifest and the temporal
    // settings, keep their defaults in this key. It therefore serves only to build the probe and
    // must not be used for Lookup or Insert.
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
    // Built before locking, so the string copy does not lengthen the time the mutex is held.
    const inference::PreparedResultFastLookupIdentity probe = FastLookupIdentityOf(request);

    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        // The reduced identity lacks these two, so they are checked here; otherwise the analysis
        // of another face or detection area could be returned.
        if (entry->key.faceSelection != faceSelection || !SameInsets(entry->key.detectionInsets, insets)) continue;
        if (!inference::PreparedResultFastLookupMatches(FastLookupIdentityOf(entry->key), probe)) continue;
        entries_.splice(entries_.begin(), entries_, entry);
        // Returns the stored key, which is complete, rather than the partial request. Entries are
        // searched from the most recently used, so the latest of several matches wins.
        return {entries_.front().key, entries_.front().value};
    }
    // The null value marks the miss; the key beside it is only a default and means nothing.
    return {Key{}, nullptr};
}

void ProductionRenderer::Cache::Insert(const Key& key, std::shared_ptr<const Value> value) {
    if (!value) return;
    // Measured before locking, and before the value is moved into the entry below, after which the
    // pointer would be null.
    const auto [bytes, version] = MeasureBytes(key, *value);
    TrimResult trimmed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (key.epoch != epoch_) return;  // made before the last invalidation
        auto existing =
            std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
        if (existing != entries_.end()) {
            // The old size has to go before the new one is added, or the entry would count twice.
            // With 1000 bytes held, replacing a 300-byte entry by one of 400 gives 700 and then
            // 1100.
            bytes_ -= existing->bytes;
            entries_.erase(existing);
        }
        entries_.push_front(Entry{key, std::move(value), bytes, version});
        bytes_ = SaturatingAdd(bytes_, bytes);
        // The trim may evict the entry just added: when the budget cannot hold even that one, or
        // when it lies outside the focused time and all the others lie inside.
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
        // The key alone is not enough: another value may have been inserted under it since, and
        // this measurement does not describe that one.
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.key == key && entry.value == value; });
        if (found == entries_.end()) return;
        // If version 6 was recorded first, a slower thread arriving with version 5 is dropped. An
        // equal version passes and also renews the entry's place.
        if (version < found->readinessVersion) return;  // an older measurement never replaces a newer one
        bytes_ = bytes_ - found->bytes;
        bytes_ = SaturatingAdd(bytes_, bytes);
        found->bytes = bytes;
        found->readinessVersion = version;
        // Growth counts as use, so the entry just completed is not the first to go in the trim
        // that its own growth may cause.
        entries_.splice(entries_.begin(), entries_, found);
        trimmed = TrimLocked();
    }
    LogTrim(cause, trimmed);
}

// Finds an accepted registration for the same moment, face and insets at another render scale. It
// leaves the order of use alone, so asking does not protect an entry from eviction. The most
// recently used match wins, and empty means that none has been accepted.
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
        // Only an entry equal in both scales is skipped; a difference in one axis is enough to
        // qualify.
        if (k.renderScaleX == scaleX && k.renderScaleY == scaleY) continue;
        if (!entry.value) continue;
        const Value::Readiness::Snapshot snapshot = entry.value->readiness.LoadBoth();
        if (snapshot.first && snapshot.first->registration.accepted) {
            return std::make_pair(snapshot.first->registration.dx, snapshot.first->registration.dy);
        }
    }
    return std::nullopt;
}

// The caller must already hold the mutex, which is not recursive. Each path that adds entries or
// bytes, or changes the budget, ends here, so the limits hold again before the mutex is released.
ProductionRenderer::Cache::TrimResult ProductionRenderer::Cache::TrimLocked() {
    TrimResult result;
    // Taken before evicting, so the peaks show how far the cache rose above its budget, not what
    // remained afterwards.
    highWaterEntries_ = std::max<uint64_t>(highWaterEntries_, entries_.size());
    highWaterBytes_ = std::max(highWaterBytes_, bytes_);
    const auto spared = [this](const Entry& entry) {
        // Both ends are included: with the focus at 100, times from 90 to 110 are spared. An entry
        // whose time is not finite gets no preference.
        return focusedTime_ && std::isfinite(entry.key.time) && std::fabs(entry.key.time - *focusedTime_) <= 10.0;
    };
    // The emptiness test comes first because std::prev on an empty list is undefined; it also ends
    // the loop under a budget of zero.
    while (!entries_.empty() && RuntimeCacheExceedsBudget(entries_.size(), bytes_, budget_)) {
        // The least recently used entry outside the focused neighbourhood goes first; when every
        // entry lies inside it, the least recently used one goes anyway.
        auto victim = std::prev(entries_.end());
        for (auto candidate = entries_.rbegin(); candidate != entries_.rend(); ++candidate) {
            if (!spared(*candidate)) {
                // The base of a reverse iterator points one element past the one it refers to,
                // hence the step back.
                victim = std::prev(candidate.base());
                break;
            }
        }
        // Must precede the erase, which destroys the entry that holds the size.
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

// Raising the epoch turns away work still under way: a result keyed with epoch 4 is refused by
// Insert once the epoch is 5. The budget and the focused time survive, whereas the peaks start
// again from zero.
void ProductionRenderer::Cache::InvalidateLocked() {
    ++epoch_;
    entries_.clear();
    bytes_ = 0;
    highWaterEntries_ = 0;
    highWaterBytes_ = 0;
}

// The callback runs under the mutex, so no other thread can look up or insert between the clearing
// and its work. It must not call this cache's locking methods, or it would deadlock.
void ProductionRenderer::Cache::InvalidateAnd(const std::function<void()>& whileLocked) {
    std::lock_guard<std::mutex> lock(mutex_);
    InvalidateLocked();
    // Calling an empty std::function would throw, so passing none simply invalidates.
    if (whileLocked) whileLocked();
}

// The value may be out of date as soon as it is returned; Insert compares the epoch again under
// the lock for that reason.
uint64_t ProductionRenderer::Cache::Epoch() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return epoch_;
}

// Copies, most recently used first, so the caller can walk them without holding the lock.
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

// A smaller budget evicts at once rather than at the next insert. Logging is left to the caller,
// which gets the counts.
ProductionRenderer::Cache::TrimResult ProductionRenderer::Cache::SetBudget(RuntimeMemoryBudget budget) {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = budget;
    return TrimLocked();
}

// A time that is not finite clears the focus. Nothing is evicted here; the new focus takes effect
// at the next trim.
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
    // Unlike the analysis key, no render scale is compared, though the bounds still have to match.
    // The analysis kind keeps different analyses of the same frame apart.
    return generation == other.generation && time == other.time && sourceIdentity == other.sourceIdentity &&
           bounds == other.bounds && pixelAspectRatio == other.pixelAspectRatio &&
           inputEncoding == other.inputEncoding && providerBackend == other.providerBackend &&
           providerDevice == other.providerDevice && manifestFingerprint == other.manifestFingerprint &&
           faceSelection == other.faceSelection && SameInsets(detectionInsets, other.detectionInsets) &&
           analysisKind == other.analysisKind;
}

}  // namespace velmora::native
