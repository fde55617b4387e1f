#include "runtime/RuntimeAdmission.h"

#include "runtime/RuntimeAdmissionInternal.h"

namespace velmora::native::runtime {

// Every static below is allocated once and never freed: render threads and the host's exit path
// may still reach them after static destruction has begun.

std::atomic<bool>& RuntimeShutdownRequested() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

std::atomic<bool>& RuntimeNativeAdmissionOpen() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

std::atomic<uint64_t>& RuntimeAdmissionEpoch() {
    static auto* epoch = new std::atomic<uint64_t>(1);
    return *epoch;
}

std::shared_mutex& RuntimeActivityMutex() {
    static auto* mutex = new std::shared_mutex();
    return *mutex;
}

std::mutex& RuntimePressureOperationMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

namespace detail {

std::mutex& RuntimeLoadLifecycleMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::shared_ptr<inference::RuntimeLoadCoordinator>& RuntimeLoadCoordinatorPointer() {
    static auto* holder = new std::shared_ptr<inference::RuntimeLoadCoordinator>();
    return *holder;
}

}  // namespace detail

std::shared_ptr<inference::RuntimeLoadCoordinator> RuntimeLoadCoordinatorInstance() {
    std::lock_guard<std::mutex> lock(detail::RuntimeLoadLifecycleMutex());
    if (RuntimeShutdownRequested().load() || !RuntimeNativeAdmissionOpen().load()) return nullptr;
    std::shared_ptr<inference::RuntimeLoadCoordinator>& holder = detail::RuntimeLoadCoordinatorPointer();
    // A coordinator detached by a purge or a shutdown is never reused: the first request after
    // admission reopens gets a fresh one.
    if (!holder) holder = std::make_shared<inference::RuntimeLoadCoordinator>();
    return holder;
}

void ReopenRuntimeNativeAdmissionAfterPressure() {
    if (RuntimeShutdownRequested().load()) return;
    RuntimeAdmissionEpoch().fetch_add(1);
    RuntimeNativeAdmissionOpen().store(true);
}

}  // namespace velmora::native::runtime
