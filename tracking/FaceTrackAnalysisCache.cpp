/*
 * Keeps frame records, refined landmarks and segment solutions in most-recently-used lists and
 * lets concurrent callers share one computation. Record, Landmarks and Solve search their list
 * under a mutex, wait while the same key is pending, and otherwise mark the key pending, compute
 * unlocked and publish under the lock. Solve gets its window's frames through Record before it
 * calls SolveSegment. Records and landmarks share recordMutex and recordChanged, solutions have
 * their own pair, and Solve holds no lock while it calls Record. The invalidation methods bump
 * generation numbers, so work begun before a purge is not stored.
 */
#include "tracking/FaceTrackAnalysisCache.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "tracking/FaceTrackAnalysisInternal.h"

namespace velmora {
namespace {

// Longest sleep before a waiting caller polls for cancellation again; notifications alone would
// not wake it for that.
constexpr auto kWaitSlice = std::chrono::milliseconds(16);
// Inclusive reach in frames on both sides: with focus 100, entries 90 to 110 are protected.
constexpr double kFocusReach = 10.0;
constexpr uint64_t kLandmarkEntryOverheadBytes = 144;

// Least recently used first, sparing entries near the focused frame; the newest entry always stays.
template <class Entry>
void Evict(std::list<Entry>& list, uint64_t& bytes, uint64_t budget, const std::optional<double>& focus) {
    auto protectedEntry = [&](const Entry& e) {
        return focus.has_value() && std::isfinite(e.frame) && std::fabs(e.frame - *focus) <= kFocusReach;
    };
    while (bytes > budget && list.size() > 1) {
        auto pick = list.end();
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (!protectedEntry(*it)) {
                pick = std::prev(it.base());
                break;
            }
        }
        // With all entries protected, the least recently used one is picked after all; protection
        // is a preference, not a guarantee.
        if (pick == list.end()) pick = std::prev(list.end());
        if (pick == list.begin()) break;
        bytes -= pick->bytes;
        list.erase(pick);
    }
}

template <class T, class Pred>
void RemoveAll(std::vector<T>& items, Pred pred) {
    items.erase(std::remove_if(items.begin(), items.end(), pred), items.end());
}

Status Cancelled(const char* message) { return Status::Error(StatusCode::Cancelled, message); }

// The tracker and crop-smoother settings of every segment solve.
SegmentSolveParameters CacheSolveParameters() {
    // These values are the same for each solve, which is why SolutionKey can identify a solution
    // by layout and segment alone.
    SegmentSolveParameters p;
    TrackerParameters& t = p.tracker;
    t.highScoreThreshold = 0.6;
    t.lowScoreThreshold = 0.3;
    t.maxAssociationCost = 0.65;
    t.maxCentreDistance = 1.0;
    t.lowScoreMinIoU = 0.3;
    t.lowScoreMaxCentreDistance = 0.35;
    t.minHits = 3;
    t.confirmWithinFrames = 5;
    t.maxMisses = 30;
    t.lookaheadAfterMisses = 3;
    t.lookaheadFrames = 3;
    t.velocityDamping = 0.85;
    t.ambiguityMargin = 0.08;
    t.colourWeight = 0.5;
    t.colourDisambiguation = true;
    p.crop = CropTrackParameters{0.003, 0.004, 0.004, 1.1, 1.8, 0.1, 0.05};
    return p;
}

}  // namespace

using tracking_internal::SolutionKey;
using tracking_internal::TrackLandmarks;

FaceTrackAnalysisCache::Impl::Impl(uint64_t recordBudget, uint64_t solutionLimit)
    : recordByteBudget(std::max<uint64_t>(1, recordBudget)), maxSolutions(std::max<uint64_t>(1, solutionLimit)) {}

uint64_t FaceTrackAnalysisCache::Impl::LandmarkByteBudget() const {
    // A quarter of the record budget, but at least 1: a budget of 3 gives 0 + 1, a budget of 8
    // gives 2.
    return recordByteBudget / 4 + (recordByteBudget < 4 ? 1 : 0);
}

// Returns the stored record for a key, or analyses the frame once for the callers that ask
// together. If the analysing caller fails, its key leaves the pending list, and a waiter that
// finds neither record nor pending key takes over the work. out is set only on success.
Status FaceTrackAnalysisCache::Impl::Record(int64_t frame, const FrameRecordKey& key, TrackFrameSource& source,
                                            std::shared_ptr<const FrameAnalysisRecord>& out) {
    std::unique_lock<std::mutex> lock(recordMutex);
    // Taken once, before any wait, so a later purge is noticed both after a wait and before the
    // result is stored.
    const uint64_t generation = recordGeneration;
    for (;;) {
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (it->key == key) {
                records.splice(records.begin(), records, it);
                out = records.front().record;
                ++recordHits;
                return Status::Success();
            }
        }
        // The loop ends with the lock still held, so no other caller can claim the key before
        // push_back does.
        if (std::find(pendingRecords.begin(), pendingRecords.end(), key) == pendingRecords.end()) break;
        ++recordWaits;
        lock.unlock();
        if (source.Cancelled()) return Cancelled("Tracking analysis was cancelled.");
        lock.lock();
        recordChanged.wait_for(lock, kWaitSlice);
        if (recordGeneration != generation) return Cancelled("Tracking records were purged.");
    }
    pendingRecords.push_back(key);
    lock.unlock();

    // Without this after an exception, the key would stay pending and callers waiting for it would
    // loop until cancelled or purged.
    auto withdraw = [&] {
        {
            std::lock_guard<std::mutex> relock(recordMutex);
            RemoveAll(pendingRecords, [&](const FrameRecordKey& k) { return k == key; });
        }
        recordChanged.notify_all();
    };
    std::shared_ptr<FrameAnalysisRecord> record;
    Status analysed;
    try {
        record = std::make_shared<FrameAnalysisRecord>();
        analysed = source.Analyze(frame, *record);
    } catch (...) {
        withdraw();
        throw;
    }

    Status result;
    lock.lock();
    try {
        RemoveAll(pendingRecords, [&](const FrameRecordKey& k) { return k == key; });
        if (!analysed.ok()) {
            result = analysed;
        } else if (recordGeneration == generation) {
            ++recordsAnalysed;
            const uint64_t bytes = record->Bytes();
            // Added at the front before trimming, because Evict spares the front entry;
            // recordBytes must already include it by then.
            records.push_front(RecordEntry{key, static_cast<double>(frame), record, bytes});
            recordBytes += bytes;
            Evict(records, recordBytes, recordByteBudget, focusedFrame);
            out = std::move(record);
        } else {
            result = Cancelled("Tracking records were purged during analysis.");
        }
    } catch (...) {
        lock.unlock();
        recordChanged.notify_all();
        throw;
    }
    lock.unlock();
    recordChanged.notify_all();
    return result;
}

// Works as Record does, with the detection index and the filled flag added to the key, so plain
// and filled landmarks of one face are separate entries.
Status FaceTrackAnalysisCache::Impl::Landmarks(int64_t frame, const FrameRecordKey& key, size_t detection,
                                               const FaceDetection& detectionRecord, bool filled,
                                               TrackFrameSource& source, std::shared_ptr<const TrackLandmarks>& out) {
    const uint64_t index = detection;
    auto same = [&](const FrameRecordKey& k, uint64_t d, bool f) { return d == index && f == filled && k == key; };
    std::unique_lock<std::mutex> lock(recordMutex);
    const uint64_t generation = recordGeneration;
    for (;;) {
        for (auto it = landmarkEntries.begin(); it != landmarkEntries.end(); ++it) {
            if (same(it->key, it->detection, it->filled)) {
                landmarkEntries.splice(landmarkEntries.begin(), landmarkEntries, it);
                out = landmarkEntries.front().landmarks;
                ++landmarkHits;
                return Status::Success();
            }
        }
        const bool pending = std::any_of(pendingLandmarks.begin(), pendingLandmarks.end(),
                                         [&](const PendingLandmarks& p) { return same(p.key, p.detection, p.filled); });
        if (!pending) break;
        lock.unlock();
        if (source.Cancelled()) return Cancelled("Tracking analysis was cancelled.");
        lock.lock();
        recordChanged.wait_for(lock, kWaitSlice);
        if (recordGeneration != generation) return Cancelled("Tracking records were purged.");
    }
    pendingLandmarks.push_back(PendingLandmarks{key, index, filled});
    lock.unlock();

    // Takes no lock itself; the caller must hold recordMutex.
    auto removePending = [&] {
        RemoveAll(pendingLandmarks, [&](const PendingLandmarks& p) { return same(p.key, p.detection, p.filled); });
    };
    std::shared_ptr<const TrackLandmarks> resultObject;
    Status status;
    try {
        auto refined = std::make_shared<TrackLandmarks>();
        if (!filled) {
            status = source.Refine(frame, key, detectionRecord, refined->points);
            resultObject = refined;
        } else {
            std::shared_ptr<const TrackLandmarks> plain;
            // The nested call runs with no lock held and under a different key, since filled is
            // false there, so it cannot wait for the entry this call marked pending. It also
            // leaves the plain landmarks cached for later callers.
            status = Landmarks(frame, key, detection, detectionRecord, false, source, plain);
            if (status.ok()) {
                status =
                    source.RefineFilled(frame, key, detectionRecord, plain->points, refined->points, refined->plan);
                // Without a fill the filled landmarks are the plain ones: share that very object.
                if (status.ok() && !refined->plan) {
                    resultObject = plain;
                } else {
                    resultObject = refined;
                }
            }
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> relock(recordMutex);
            removePending();
        }
        recordChanged.notify_all();
        throw;
    }

    Status result;
    lock.lock();
    try {
        removePending();
        if (!status.ok()) {
            result = status;
        } else if (recordGeneration == generation) {
            ++landmarksRefined;
            const uint64_t bytes = resultObject->points.capacity() * sizeof(Point2d) + kLandmarkEntryOverheadBytes;
            landmarkEntries.push_front(
                LandmarkEntry{key, index, filled, static_cast<double>(frame), resultObject, bytes});
            landmarkBytes += bytes;
            // Landmarks are trimmed against their own quarter budget, so they do not push out
            // frame records.
            Evict(landmarkEntries, landmarkBytes, LandmarkByteBudget(), focusedFrame);
            out = std::move(resultObject);
        } else {
            result = Cancelled("Tracking records were purged during refinement.");
        }
    } catch (...) {
        lock.unlock();
        recordChanged.notify_all();
        throw;
    }
    lock.unlock();
    recordChanged.notify_all();
    return result;
}

// Pure lookup: it neither waits nor computes, leaves the order of use and the hit count alone, and
// gives null when nothing is stored.
std::shared_ptr<const TrackLandmarks> FaceTrackAnalysisCache::Impl::StoredLandmarks(const FrameRecordKey& key,
                                                                                    uint64_t detection, bool filled) {
    std::lock_guard<std::mutex> lock(recordMutex);
    for (const LandmarkEntry& e : landmarkEntries) {
        if (e.detection == detection && e.filled == filled && e.key == key) return e.landmarks;
    }
    return nullptr;
}

// Returns a segment's solution, stored or newly solved. frameKey, when given, is compared with the
// key that the stored solve used for that frame, and a mismatch discards the stored solution.
Status FaceTrackAnalysisCache::Impl::Solve(int64_t segment, const SegmentLayout& layout, TrackFrameSource& source,
                                           bool analysisAllowed, const FrameRecordKey* frameKey, int64_t frame,
                                           std::shared_ptr<const SegmentSolution>& out) {
    const SolutionKey key{layout.first, layout.last, layout.segmentLength, layout.overlap, segment};
    std::unique_lock<std::mutex> lock(solutionMutex);
    uint64_t generation = 0;
    for (;;) {
        // Read again on each pass under the lock: unlike in Record, a purge during the wait does
        // not itself cancel the call, which can go on under the new generation.
        generation = solutionGeneration.load();
        for (auto it = solutions.begin(); it != solutions.end(); ++it) {
            if (!(it->key == key)) continue;
            solutions.splice(solutions.begin(), solutions, it);
            std::shared_ptr<const SegmentSolution> stored = solutions.front().solution;
            // keys starts one frame before the window: with windowStart 10, keys[0] belongs to
            // frame 9, and frame 12 has i = 12 + 1 - 10 = 3. A frame outside that span cannot be
            // checked, so the solution is accepted.
            const int64_t i = frame + 1 - stored->windowStart;
            const bool accepted = frameKey == nullptr || i < 0 || i >= static_cast<int64_t>(stored->keys.size()) ||
                                  stored->keys[static_cast<size_t>(i)] == *frameKey;
            if (accepted) {
                ++solutionHits;
                out = std::move(stored);
                return Status::Success();
            }
            // The rendered frame's content or settings changed since this solve.
            ++staleSolutions;
            solutions.remove_if([&](const SolutionEntry& e) { return e.key == key; });
            break;
        }
        // Success with out untouched: the caller must test out to learn that no usable solution is
        // stored.
        if (!analysisAllowed) return Status::Success();
        if (std::find(pendingSolutions.begin(), pendingSolutions.end(), key) == pendingSolutions.end()) break;
        ++solutionWaits;
        lock.unlock();
        if (source.Cancelled()) return Cancelled("Tracking solve was cancelled.");
        lock.lock();
        solutionChanged.wait_for(lock, kWaitSlice);
    }
    pendingSolutions.push_back(key);
    lock.unlock();

    auto withdraw = [&] {
        {
            std::lock_guard<std::mutex> relock(solutionMutex);
            RemoveAll(pendingSolutions, [&](const SolutionKey& k) { return k == key; });
        }
        solutionChanged.notify_all();
    };
    std::shared_ptr<const SegmentSolution> solution;
    try {
        const auto [windowStart, windowEnd] = layout.Window(segment);
        std::vector<std::shared_ptr<const FrameAnalysisRecord>> frameRecords;
        std::vector<FrameRecordKey> keys;
        // Covers one frame beyond the window on each side. Frames outside the layout get an empty
        // record and a default key, so position n in both vectors still stands for frame
        // windowStart - 1 + n.
        for (int64_t i = windowStart - 1; i <= windowEnd; ++i) {
            if (i < layout.first || i > layout.last) {
                frameRecords.emplace_back();
                keys.emplace_back();
                continue;
            }
            if (source.Cancelled()) {
                // The early returns must withdraw the key first; otherwise waiters would keep
                // polling for a solve that has ended.
                withdraw();
                return Cancelled("Tracking solve was cancelled.");
            }
            FrameRecordKey frameRecordKey;
            Status keyed = source.Key(i, frameRecordKey);
            if (!keyed.ok()) {
                withdraw();
                return keyed;
            }
            std::shared_ptr<const FrameAnalysisRecord> record;
            Status recorded = Record(i, frameRecordKey, source, record);
            if (!recorded.ok()) {
                withdraw();
                return recorded;
            }
            frameRecords.push_back(std::move(record));
            keys.push_back(std::move(frameRecordKey));
        }
        solution = std::make_shared<const SegmentSolution>(
            SolveSegment(segment, layout, std::move(frameRecords), std::move(keys), CacheSolveParameters()));
        ++segmentsSolved;
        {
            std::lock_guard<std::mutex> relock(solutionMutex);
            RemoveAll(pendingSolutions, [&](const SolutionKey& k) { return k == key; });
            // A purge since the key was claimed keeps the result out of the list, yet this caller
            // still receives it below.
            if (solutionGeneration.load() == generation) {
                solutions.remove_if([&](const SolutionEntry& e) { return e.key == key; });
                solutions.push_front(SolutionEntry{key, solution});
                while (solutions.size() > maxSolutions) solutions.pop_back();
            }
        }
    } catch (...) {
        withdraw();
        throw;
    }
    solutionChanged.notify_all();
    out = std::move(solution);
    return Status::Success();
}

FaceTrackAnalysisCache::FaceTrackAnalysisCache(size_t recordByteBudget, size_t maximumSolutions)
    : impl_(std::make_unique<Impl>(recordByteBudget, maximumSolutions)) {}

FaceTrackAnalysisCache::~FaceTrackAnalysisCache() = default;

void FaceTrackAnalysisCache::InvalidateSelection() {
    std::lock_guard<std::mutex> lock(impl_->selectionMutex);
    ++impl_->selectionGeneration;
    impl_->selections.clear();
}

void FaceTrackAnalysisCache::InvalidateSolutions() {
    {
        std::lock_guard<std::mutex> lock(impl_->solutionMutex);
        ++impl_->solutionGeneration;
        impl_->solutions.clear();
        // Clearing the pending keys lets woken waiters claim the segment at once instead of
        // waiting for a solve whose result will not be stored.
        impl_->pendingSolutions.clear();
    }
    impl_->solutionChanged.notify_all();
    InvalidateSelection();
}

// Purges from the bottom up: records and landmarks first, then the solutions built from them, then
// the selections. In the opposite order, a solve started between the two steps could read old
// records and still be stored under the new solution generation.
void FaceTrackAnalysisCache::InvalidateAll() {
    {
        std::lock_guard<std::mutex> lock(impl_->recordMutex);
        ++impl_->recordGeneration;
        impl_->records.clear();
        impl_->pendingRecords.clear();
        impl_->recordBytes = 0;
        impl_->landmarkEntries.clear();
        impl_->pendingLandmarks.clear();
        impl_->landmarkBytes = 0;
    }
    impl_->recordChanged.notify_all();
    InvalidateSolutions();
}

void FaceTrackAnalysisCache::SetFocusedFrame(std::optional<double> frame) {
    // Evict reads the focus under this same mutex. A non-finite frame is stored as no focus, which
    // turns protection off.
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    impl_->focusedFrame = frame.has_value() && std::isfinite(*frame) ? frame : std::nullopt;
}

FaceTrackAnalysisStatistics FaceTrackAnalysisCache::Statistics() const {
    FaceTrackAnalysisStatistics s;
    // The counters are loaded one by one, so while work is running they may come from slightly
    // different moments; the lock below only makes the two byte totals agree.
    s.recordsAnalysed = impl_->recordsAnalysed.load();
    s.recordHits = impl_->recordHits.load();
    s.recordWaits = impl_->recordWaits.load();
    s.landmarksRefined = impl_->landmarksRefined.load();
    s.landmarkHits = impl_->landmarkHits.load();
    s.segmentsSolved = impl_->segmentsSolved.load();
    s.solutionHits = impl_->solutionHits.load();
    s.solutionWaits = impl_->solutionWaits.load();
    s.staleSolutions = impl_->staleSolutions.load();
    std::lock_guard<std::mutex> lock(impl_->recordMutex);
    s.residentBytes = impl_->recordBytes + impl_->landmarkBytes;
    return s;
}

}  // namespace velmora
