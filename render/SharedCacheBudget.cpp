// The process-wide division of the renderers' cache budgets. Each renderer computes its machine
// budget from physical memory, but that budget is meant for the whole process: the renderers that
// are rendering (a render in flight, or activity within the last 30 seconds) share it equally with
// floors, and idle ones are trimmed to nothing until they render again.
//
// Lock order: the registry mutex, then a renderer's budgetMutex, then its analysis cache's mutex,
// then its reference sources' mutex. A rebalance applies budgets to other renderers while it holds
// the registry mutex, so their destructors, which unregister first, cannot run meanwhile.

#include <algorithm>
#include <set>

#include "diagnostics/DiagnosticLog.h"
#include "render/ProductionRenderer.h"

namespace velmora::native {

namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed: renderers of instances that outlive static destruction still unregister.
struct SharedCacheBudgetRegistry {
    std::mutex mutex;
    std::set<ProductionRenderer*> renderers;  // ordered by address
};

SharedCacheBudgetRegistry& SharedBudgets() {
    static SharedCacheBudgetRegistry* registry = new SharedCacheBudgetRegistry();
    return *registry;
}

Clock::time_point FromRep(Clock::rep rep) { return Clock::time_point(Clock::duration(rep)); }

}  // namespace

void ProductionRenderer::RegisterSharedCacheBudget() noexcept {
    try {
        SharedCacheBudgetRegistry& registry = SharedBudgets();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.renderers.insert(this);
        registeredWithSharedBudget_ = true;
    } catch (...) {
        // an unregistered renderer keeps its whole budget
    }
}

void ProductionRenderer::UnregisterSharedCacheBudget() noexcept {
    if (!registeredWithSharedBudget_) return;
    try {
        SharedCacheBudgetRegistry& registry = SharedBudgets();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.renderers.erase(this);
        registeredWithSharedBudget_ = false;
    } catch (...) {
    }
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

bool ProductionRenderer::SharedCacheBudgetActive(Clock::time_point now) const noexcept {
    return rendersInFlight.load() > 0 || RuntimeCacheUserActive(FromRep(lastRenderActivity.load()), now);
}

bool ProductionRenderer::ApplySharedCacheBudget(uint64_t activeInstances) noexcept {
    try {
        std::lock_guard<std::mutex> budgetLock(budgetMutex);
        if (activeInstances == budgetShare) return false;
        RuntimeMemoryBudget shared{0, 0};
        uint64_t referenceBytes = 0;
        if (activeInstances > 0) {
            shared = SharedRuntimeMemoryBudget(runtimeBudget, activeInstances);
            referenceBytes = SharedReferenceCacheBytes(referenceTierBytes, activeInstances);
        }
        referenceMaxBytes = referenceBytes;
        if (referenceResults) referenceResults->SetMaxBytes(decodedResultBudget != 0 ? referenceBytes : 0);
        if (analysisCache) {
            const Cache::TrimResult trimmed = analysisCache->SetBudget(shared);
            if (trimmed.evicted > 0) Cache::LogTrim("share", trimmed);
        }
        if (referenceSources) {
            std::lock_guard<std::mutex> lock(referenceSources->mutex);
            referenceSources->limit = std::min<uint64_t>(2 * shared.maxEntries, 12);
            referenceSources->Trim();
        }
        budgetShare = activeInstances;
        return true;
    } catch (...) {
        return false;
    }
}

void ProductionRenderer::RebalanceSharedCacheBudget() noexcept {
    try {
        SharedCacheBudgetRegistry& registry = SharedBudgets();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const Clock::time_point now = Clock::now();
        uint64_t active = 0;
        for (const ProductionRenderer* renderer : registry.renderers) {
            if (renderer->SharedCacheBudgetActive(now)) ++active;
        }
        if (active == 0) active = 1;

        idleTrimmed.store(false);
        const bool changed = ApplySharedCacheBudget(active);
        uint64_t trimmed = 0;
        for (ProductionRenderer* other : registry.renderers) {
            if (other == this || other->SharedCacheBudgetActive(now)) continue;
            if (other->idleTrimmed.exchange(true)) continue;  // trimmed before and idle since
            if (other->ApplySharedCacheBudget(0)) ++trimmed;
        }
        if (!changed && trimmed == 0) return;

        const RuntimeMemoryBudget shared = SharedRuntimeMemoryBudget(runtimeBudget, active);
        WriteDiagnosticLogLine(
            "runtime cache share active_instances=" + std::to_string(active) +
            " live_instances=" + std::to_string(registry.renderers.size()) +
            " entry_limit=" + std::to_string(shared.maxEntries) + " byte_limit=" + std::to_string(shared.maxBytes) +
            " reference_max_bytes=" + std::to_string(SharedReferenceCacheBytes(referenceTierBytes, active)) +
            " idle_trimmed=" + std::to_string(trimmed));
    } catch (...) {
        // the budgets stay as they were; the next activity tries again
    }
}

void ProductionRenderer::NoteRenderActivity() noexcept {
    const Clock::time_point now = Clock::now();
    const Clock::time_point previous = FromRep(lastRenderActivity.exchange(now.time_since_epoch().count()));
    const Clock::rep nextSecond = (now + std::chrono::seconds(1)).time_since_epoch().count();
    if (!RuntimeCacheUserActive(previous, now) || idleTrimmed.load()) {
        nextRebalance.exchange(nextSecond);
        RebalanceSharedCacheBudget();
        return;
    }
    Clock::rep due = nextRebalance.load();
    if (now.time_since_epoch().count() >= due && nextRebalance.compare_exchange_strong(due, nextSecond)) {
        RebalanceSharedCacheBudget();
    }
}

}  // namespace velmora::native
