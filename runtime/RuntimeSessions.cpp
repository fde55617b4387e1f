/*
 * Holds the process-wide binding through which the libraries above supply session sets, and
 * forwards creation and release to it. Each operation works on a copy taken under the mutex.
 */
#include "runtime/RuntimeSessions.h"

#include <mutex>
#include <stdexcept>

namespace velmora::native::runtime {

namespace {

std::mutex& BindingMutex() {
    static auto* mutex = new std::mutex();  // never destroyed
    return *mutex;
}

RuntimeSessionBinding& InstalledBinding() {
    static auto* binding = new RuntimeSessionBinding();
    return *binding;
}

// Returning a copy lets the bound functions run without the mutex, so a slow create does not block
// others.
RuntimeSessionBinding CurrentBinding() {
    std::lock_guard<std::mutex> lock(BindingMutex());
    return InstalledBinding();
}

}  // namespace

void BindRuntimeSessions(RuntimeSessionBinding binding) {
    std::lock_guard<std::mutex> lock(BindingMutex());
    InstalledBinding() = binding;
}

std::unique_ptr<RuntimeSessions> CreateRuntimeSessions() {
    const RuntimeSessionBinding binding = CurrentBinding();
    if (binding.create == nullptr) throw std::logic_error("No runtime sessions are bound");
    std::unique_ptr<RuntimeSessions> sessions = binding.create();
    // A null set becomes an exception because NativeState's constructor dereferences the result at
    // once.
    if (!sessions) throw std::logic_error("The bound runtime sessions could not be created");
    return sessions;
}

void ReleaseResidentRuntimeSessions() noexcept {
    RuntimeSessionBinding binding;
    try {
        binding = CurrentBinding();
    } catch (...) {
        return;  // the mutex could not be taken: nothing was released
    }
    if (binding.releaseResidentSessions != nullptr) binding.releaseResidentSessions();
}

}  // namespace velmora::native::runtime
