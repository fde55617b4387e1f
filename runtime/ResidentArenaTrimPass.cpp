#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "runtime/InferenceTermination.h"
#include "runtime/ResidentArenaTrim.h"
#include "runtime/RuntimeAdmission.h"
#include "runtime/RuntimeRegistryInternal.h"

namespace velmora::native::runtime {

namespace {

std::atomic<uint64_t>& RenderArrivalEpoch() {
    static auto* epoch = new std::atomic<uint64_t>(0);  // never destroyed
    return *epoch;
}

}  // namespace

// The arrivals are the pass's stop signal, so they live with the pass.
void NoteRuntimeRenderArrival() noexcept { RenderArrivalEpoch().fetch_add(1); }

uint64_t RuntimeRenderArrivalEpoch() noexcept { return RenderArrivalEpoch().load(); }

uint64_t TrimResidentDeviceArenas() {
    // Alongside renders, never alongside the admission open, the memory-pressure release or the
    // shutdown.
    std::shared_lock<std::shared_mutex> activity(RuntimeActivityMutex());
    if (RuntimeShutdownRequested().load()) return 0;

    std::vector<std::shared_ptr<NativeState>> states;  // keeps them alive if they leave the registry
    {
        std::lock_guard<std::mutex> pointerLock(detail::StatePointerMutex());
        detail::RuntimeRegistry* registry = detail::StatePointer();
        if (registry == nullptr) return 0;
        std::lock_guard<std::mutex> registryLock(registry->mutex);
        for (const auto& [key, entry] : registry->entries) {
            if (entry.state) states.push_back(entry.state);
        }
    }

    const uint64_t arrivals = RuntimeRenderArrivalEpoch();
    // A render that arrives stops the arena shrink in progress at once.
    inference::ScopedInferenceTermination termination([arrivals] { return RuntimeRenderArrivalEpoch() != arrivals; });
    uint64_t trimmed = 0;
    for (const std::shared_ptr<NativeState>& state : states) {
        if (RuntimeRenderArrivalEpoch() != arrivals) break;
        // Never waits for a state: one that a render holds or waits for is skipped.
        if (!state->semaphore.TryAcquire()) continue;
        if (state->mutex.try_lock()) {
            if (state->loaded && state->selection.accelerated) {
                state->sessions->TrimDeviceArenas();
                ++trimmed;
            }
            state->mutex.unlock();
        }
        state->semaphore.Release();
    }
    return trimmed;
}

}  // namespace velmora::native::runtime
