#pragma once

// Process-wide objects of the runtime's admission and lifecycle that only the runtime sources
// touch: the load lifecycle mutex with the coordinator holder it guards, and the idle arena-trim
// worker's state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/RuntimeLoadCoordinator.h"

namespace velmora::native::runtime::detail {

// Guards the coordinator holder against admission closing. Held only briefly, and never while
// waiting for RuntimeActivityMutex.
std::mutex& RuntimeLoadLifecycleMutex();
// The process-wide coordinator; read and written under RuntimeLoadLifecycleMutex.
std::shared_ptr<inference::RuntimeLoadCoordinator>& RuntimeLoadCoordinatorPointer();

struct ArenaTrimWorkerState {
    std::mutex mutex;  // guards every field below
    std::condition_variable wake;
    std::thread thread;
    std::chrono::steady_clock::duration idleDelay = std::chrono::nanoseconds(10000000000);
    bool pending = false;
    std::chrono::steady_clock::time_point deadline{};
    uint64_t generation = 0;
    bool stopping = false;

    // Test support: a manual clock replacing the steady clock, the pass the worker runs instead of
    // the real one, and what lets a test know that the worker has acted on a clock step.
    std::optional<std::chrono::steady_clock::time_point> manualNow;
    std::function<uint64_t()> passOverride;
    std::condition_variable workerWaiting;
    uint64_t waitEntries = 0;
    bool workerRunning = false;
};

ArenaTrimWorkerState& ArenaTrimWorker();

}  // namespace velmora::native::runtime::detail
