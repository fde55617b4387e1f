/*
 * Turns plain facts passed in by the caller into decisions: whether a failed CUDA attempt moves to
 * the CPU, which interactive previews may be computed or presented, and how much memory the caches
 * may hold. A gate struct bundles the facts for one decision, and a default-constructed gate
 * refuses it. Cache budgets come in two steps, first a total from the machine's memory and then
 * one instance's share of it. Clock readings and generations are arguments too, so an answer is
 * only as current as the values the caller read.
 */
#pragma once

// Thresholds and decision rules of the render path. Every function here is pure, total over its
// inputs and free of locks; the renderer and its stages are the callers.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/Status.h"
#include "render/InteractiveCadence.h"

namespace velmora {

// Index of the "cuda_failure_policy" choice.
enum class CudaFailurePolicy : int32_t {
    // The numbers are the choice indices themselves, because ValidateCudaFailurePolicy casts the
    // index straight to this type; renumbering them would change what a stored index selects.
    FailRender = 0,
    FallBackToCpu = 1,
};

// The defaults equal the lowest tier of RuntimeMemoryBudgetForPhysicalMemory.
struct RuntimeMemoryBudget {
    uint64_t maxEntries = 2;
    uint64_t maxBytes = 201326592;  // 192 MiB
};

// Facts gathered before a provisional frame may stand in while the model runtime loads.
struct RuntimeLoadingPreviewGate {
    bool sequentialRender = false;
    bool enabled = false;
    bool backgroundLoadingAvailable = false;
    bool firstAttempt = false;
    bool faceControlChange = false;
    bool currentGenerationWithTime = false;
    bool sameTime = false;
    // The negative default stands for an unknown time and is refused by the range check in
    // SelectRuntimeLoadingPreviewPath.
    double millisecondsSinceChange = -1.0;
    InteractiveChangeCadence cadence = InteractiveChangeCadence::None;
    bool fullFrameOutput = false;
};

struct RuntimeLoadingFrameCommitGate {
    bool requested = false;
    bool frameReady = false;
    bool alreadyCommitted = false;
    bool runtimeLoaded = false;
};

struct InteractiveQualityGateDecision {
    bool movingAllowed = false;
    const char* label = "";  // always a static text
};

struct InteractiveGenerationRefresh {
    uint64_t generation = 0;  // the larger of the two generations
    bool advanced = false;    // the latest generation was newer than the known one
};

// ---- Failure policy ------------------------------------------------------------------------

inline Status ValidateCudaFailurePolicy(int index, CudaFailurePolicy& out) {
    // The unsigned cast lets one comparison reject both ends: -1 becomes a huge value and fails
    // like 2 does. On failure out is left unwritten.
    if (static_cast<unsigned>(index) > 1u) {
        return Status(StatusCode::InvalidArgument, "CUDA failure policy index must be 0 or 1");
    }
    out = static_cast<CudaFailurePolicy>(index);
    return Status();
}

// OutOfMemory is not in the list, so exhausting host memory does not lead to a CPU attempt, while
// GpuOutOfMemory does.
inline bool IsHardwareFallbackEligible(StatusCode code) noexcept {
    return code == StatusCode::OptionalUnavailable || code == StatusCode::GpuOutOfMemory ||
           code == StatusCode::InferenceFailed;
}

inline bool ShouldFallbackToCpu(CudaFailurePolicy policy, StatusCode code, bool cudaRequested, int attempt) noexcept {
    // Attempts count from 0, so only a failure of the first one can fall back; a failure at
    // attempt 1 stands.
    return policy == CudaFailurePolicy::FallBackToCpu && cudaRequested && attempt == 0 &&
           IsHardwareFallbackEligible(code);
}

// ---- Interactive gates and names -----------------------------------------------------------

inline InteractiveQualityGateDecision SelectInteractiveQualityGate(bool pointerDown, bool quiet) noexcept {
    // Release is tested first, so a pointer that is both up and quiet is labelled "mouse-release".
    if (!pointerDown) return {false, "mouse-release"};
    if (quiet) return {false, "800ms-pause"};
    return {true, "moving"};
}

inline std::string_view ToString(InteractiveChangeCadence cadence) noexcept {
    switch (cadence) {
        case InteractiveChangeCadence::None: return "none";
        case InteractiveChangeCadence::Rapid: return "rapid";
        case InteractiveChangeCadence::Settled: return "settled";
        case InteractiveChangeCadence::Released: return "released";
        case InteractiveChangeCadence::Cancelled: return "cancelled";
        case InteractiveChangeCadence::TimelineTimeChange: return "timeline-time-change";
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new enumerator has no case.
    return "unknown";
}

// The pupil controls are judged by fine detail that a reduced preview tier would blur.
inline bool RequiresFullQualityInteractivePreview(std::string_view parameterName) noexcept {
    return parameterName == "pupil_x" || parameterName == "pupil_y";
}

inline bool IsMovingPreviewQualityCompatible(bool fullQualityRequired, bool previewIsFullQuality) noexcept {
    // Fails in one case only: full quality is required and the preview is a reduced one.
    return !fullQualityRequired || previewIsFullQuality;
}

// ---- Provisional frame while the runtime loads ---------------------------------------------

inline int32_t SelectRuntimeLoadingPreviewPath(const RuntimeLoadingPreviewGate& gate) noexcept {
    if (!gate.enabled || !gate.backgroundLoadingAvailable || !gate.firstAttempt || !gate.fullFrameOutput ||
        gate.sequentialRender) {
        return 0;
    }
    if (!gate.faceControlChange || !gate.currentGenerationWithTime || !gate.sameTime) return 0;
    const double ms = gate.millisecondsSinceChange;
    // Both ends are inclusive: 0 and 2000 ms pass, 2000.5 does not. The isfinite test is needed
    // because NaN would slip through both comparisons.
    if (!std::isfinite(ms) || ms < 0.0 || ms > 2000.0) return 0;
    if (gate.cadence != InteractiveChangeCadence::Rapid && gate.cadence != InteractiveChangeCadence::Released) {
        return 0;
    }
    return 1;
}

inline bool ShouldUseRuntimeLoadingPreview(const RuntimeLoadingPreviewGate& gate) noexcept {
    return SelectRuntimeLoadingPreviewPath(gate) == 1;
}

inline bool ShouldCommitRuntimeLoadingFrame(const RuntimeLoadingFrameCommitGate& gate) noexcept {
    // Once the runtime has loaded, the provisional frame is refused even if it is ready and was
    // never committed.
    return gate.requested && gate.frameReady && !gate.alreadyCommitted && !gate.runtimeLoaded;
}

// ---- Memory budgets ------------------------------------------------------------------------

namespace render_policy_detail {
inline constexpr uint64_t kMiB = 1024ull * 1024ull;
inline constexpr uint64_t kGiB = 1024ull * kMiB;
}  // namespace render_policy_detail

// Each upper bound belongs to its tier: exactly 16 GiB gives 3 entries and 384 MiB, one byte more
// gives 6 and 768 MiB. Above 64 GiB only the entry count grows.
inline RuntimeMemoryBudget RuntimeMemoryBudgetForPhysicalMemory(uint64_t physicalBytes) noexcept {
    using namespace render_policy_detail;
    if (physicalBytes <= 8 * kGiB) return {2, 192 * kMiB};
    if (physicalBytes <= 16 * kGiB) return {3, 384 * kMiB};
    if (physicalBytes <= 32 * kGiB) return {6, 768 * kMiB};
    if (physicalBytes <= 64 * kGiB) return {8, 2 * kGiB};
    return {24, 2 * kGiB};
}

inline bool RuntimeCacheExceedsBudget(uint64_t entries, uint64_t bytes, const RuntimeMemoryBudget& budget) noexcept {
    // Either limit alone is enough to exceed the budget; sitting exactly on both is still within
    // it.
    return entries > budget.maxEntries || bytes > budget.maxBytes;
}

inline uint64_t ReferenceCacheBytesForMemory(uint64_t physicalBytes, uint64_t availableBytes) noexcept {
    using namespace render_policy_detail;
    // Installed and available memory must both qualify for a tier. With 64 GiB installed and 8 GiB
    // available, the first test passes but 8 is below 12, so the result is 256 MiB.
    if (physicalBytes < 24 * kGiB || availableBytes < 6 * kGiB) return 0;
    if (physicalBytes < 48 * kGiB || availableBytes < 12 * kGiB) return 256 * kMiB;
    return 512 * kMiB;
}

// One instance's share of the runtime cache budget. The floors keep a crowded session from
// starving every instance down to nothing.
inline RuntimeMemoryBudget SharedRuntimeMemoryBudget(const RuntimeMemoryBudget& budget,
                                                     uint64_t instanceCount) noexcept {
    using namespace render_policy_detail;
    // Zero instances count as one, which also avoids a division by zero below.
    const uint64_t n = instanceCount == 0 ? 1 : instanceCount;
    const uint64_t e = budget.maxEntries;
    const uint64_t b = budget.maxBytes;
    // Large budgets keep an eighth, so 24 entries give a floor of 3. Smaller ones keep 1, and a
    // budget of 0 stays 0, so the floor never exceeds the budget.
    const uint64_t entryFloor = e >= 16 ? e / 8 : (e < 1 ? e : 1);
    // 512 MiB + 8 bytes is the first size whose eighth is above 64 MiB, so the floor does not jump
    // at the switch. A budget under 64 MiB is its own floor.
    const uint64_t byteFloor = b >= 512 * kMiB + 8 ? b / 8 : (b < 64 * kMiB ? b : 64 * kMiB);
    RuntimeMemoryBudget share;
    // With 24 entries, 2 GiB and ten instances, the plain shares are 2 entries and about 205 MiB,
    // so the floors of 3 and 256 MiB apply. The shares together may therefore exceed the total
    // budget.
    share.maxEntries = e / n > entryFloor ? e / n : entryFloor;
    share.maxBytes = b / n > byteFloor ? b / n : byteFloor;
    return share;
}

inline uint64_t SharedReferenceCacheBytes(uint64_t bytes, uint64_t instanceCount) noexcept {
    using namespace render_policy_detail;
    if (bytes == 0) return 0;
    const uint64_t n = instanceCount == 0 ? 1 : instanceCount;
    // Same scheme with a 32 MiB floor: 512 MiB over twenty instances would be under 26 MiB each,
    // so each gets an eighth, 64 MiB.
    const uint64_t floor = bytes >= 256 * kMiB + 8 ? bytes / 8 : (bytes < 32 * kMiB ? bytes : 32 * kMiB);
    return bytes / n > floor ? bytes / n : floor;
}

// The caches count as in use for 30 s after the last render activity.
inline bool RuntimeCacheUserActive(std::chrono::steady_clock::time_point lastActivity,
                                   std::chrono::steady_clock::time_point now) noexcept {
    // A zero time point, as a default-constructed one is, means no activity was ever recorded.
    if (lastActivity.time_since_epoch().count() == 0) return false;
    // Activity noted after the caller read the clock makes now the earlier of the two; that counts
    // as active.
    if (now < lastActivity) return true;
    return now - lastActivity < std::chrono::nanoseconds(30'000'000'000LL);
}

// ---- Generation predicates -----------------------------------------------------------------

inline InteractiveGenerationRefresh RefreshInteractiveGeneration(uint64_t known, uint64_t latest) noexcept {
    // The generation never moves backwards: known 7 with latest 5 gives 7 and not advanced, known
    // 5 with latest 7 gives 7 and advanced.
    return {latest > known ? latest : known, latest > known};
}

inline bool CanCommitInteractiveGeneration(uint64_t generation, bool requireCurrent, uint64_t latest) noexcept {
    // Using >= also accepts a generation newer than the latest value the caller had read.
    return !requireCurrent || generation >= latest;
}

inline bool CanPresentCompletedMovingPreview(uint64_t previewGeneration, uint64_t latestGeneration,
                                             uint64_t shownGeneration, bool a, bool b, bool c, bool d) noexcept {
    // The preview must be newer than what is shown yet older than the latest edit: with 3 shown
    // and 7 latest, only 4 to 6 qualify. Generation 0 never does, and a true d vetoes the rest.
    return previewGeneration != 0 && previewGeneration < latestGeneration && previewGeneration > shownGeneration && a &&
           b && c && !d;
}

inline bool ShouldRetainAdmittedMovingPreview(bool movingRender, bool approvedMovingDescriptor) noexcept {
    return movingRender && approvedMovingDescriptor;
}

inline bool ShouldDispatchAdmittedInteractiveDecode(bool current, bool reducedTier, bool movingAllowed,
                                                    bool retained) noexcept {
    // A current decode at full tier runs even when moving work is not allowed; a reduced one needs
    // that permission. An outdated decode needs the permission and must also be retained, whatever
    // its tier.
    if (current) return !reducedTier || movingAllowed;
    return movingAllowed && retained;
}

}  // namespace velmora
